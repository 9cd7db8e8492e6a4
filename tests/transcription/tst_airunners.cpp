/*
 * Tests the code that runs the claude and codex command-line tools: where a tool is looked for,
 * which arguments, environment and files it gets, how its answer or failure is told, and how a run
 * and its processes end. A typical test installs a scripted tool under a fresh home, sets a
 * scenario, starts a run and then reads back the call that the tool recorded. The environment and
 * the tool limits belong to the whole process, so init puts the limits back and the tests that
 * change PATH or TZ restore them. Two tests need a program that quits or is killed; they start
 * this same executable again, and main picks that role from an environment variable.
 */
#include "support/aitoolstandin.h"

#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/mcpserverpath.h"
#include "support/testenv.h"

#include "Vintrel/transcription/airunners_testing.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <QRegularExpression>
#include <QTest>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vintrel;

namespace {
// Arguments a claude run starts with. claudeArguments appends the tail of its row and compares the
// whole list, so a changed order fails as well as a changed value. The model is part of it: only a
// run asked for "sonnet" can match.
const QStringList kHead{"-p", "--model", "sonnet", "--output-format", "text", "--no-session-persistence",
                        "--setting-sources", "project", "--disable-slash-commands"};
// One argument with commas inside, not a list. Every row of claudeArguments expects it at the very
// end, whether tools are allowed or not.
const QString kDisallowed = QStringLiteral("Bash,Edit,Write,Read,WebFetch,WebSearch,NotebookEdit");
// Failure messages are compared whole: this prefix, then the reason, then perhaps a login hint.
// When there is no reason to tell, the message ends right at the colon.
const QString kClaudeFailed = QStringLiteral("Claudeでまとめられませんでした：");
const QString kClaudeLoginHint = QStringLiteral("（ログインが必要です。ターミナルで claude を実行してログインしてください）");
const QString kCodexLoginHint = QStringLiteral("（ログインが必要です。ターミナルで codex login を実行してください）");
const QString kCodexFailed = QStringLiteral("Codexでできませんでした：");

// Blocks the calling thread without turning its event loop, so a run has to finish without help
// from that loop or the test hangs here. The future is a shared handle; the caller's copy stays
// usable afterwards.
Result<QString> wait(QFuture<Result<QString>> future)
{
    future.waitForFinished();
    return future.result();
}

// Five user-perceived characters a group: kana, a family emoji, a flag.
QString groups(int n)
{
    QString text;
    // A group is 5 characters to the user but 15 UTF-16 units (1 + 8 + 1 + 4 + 1). A cut at 200
    // units would land after 13 groups and 5 units, inside a surrogate pair of the family emoji; a
    // cut at 200 characters gives exactly groups(40).
    for (int i = 0; i < n; ++i)
        text += QStringLiteral("あ👨‍👩‍👧か🇯🇵x");
    return text;
}
QString longText()
{
    // 250 user-perceived characters, more than the 200 a message may quote. As the text repeats
    // every 5 characters, its first 200 and its last 200 are the same string, groups(40), which
    // both the claude and the codex rows expect.
    return groups(50);
}

// One row for each tool.
void bothTools()
{
    QTest::addColumn<bool>("codex");
    QTest::newRow("claude") << false;
    QTest::newRow("codex") << true;
}

// The process has ended (and was reaped).
bool gone(int pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists,
    // so ESRCH means it was reaped too. The test for pid > 0 matters: a number missing from a
    // recorded call reads as 0, which kill takes as the caller's own process group.
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The parent of a process, from /proc.
qint64 parentOf(int pid)
{
    // An unreadable entry gives -1, which equals no real process id, so a comparison with a living
    // parent fails.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The last ')' is searched because the name may contain one itself. From "812 (a (b) c) S 640
    // 812" the text two places after it is "S 640 812", and field 1 of that is the parent, 640.
    const QByteArray text = stat.readAll();
    // "pid (name) state ppid …": the name may hold spaces and parentheses.
    return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// None of the run's files is left in the private folder.
void verifyRunFilesGone(const QJsonObject &call)
{
    // All the files of a run share one stem, so the input path leads to the others. The ending is
    // checked first: with an empty or odd path the stem would be wrong and the files would seem to
    // be gone. A failed check here returns from this helper only; the calling test goes on, though
    // it counts as failed.
    const QString in = standin::inputPath(call);
    QVERIFY(in.endsWith(".in"));
    const QString stem = in.left(in.size() - 3);
    for (const char *ext : {".in", ".err", ".out", ".log"})
        QVERIFY2(!QFileInfo::exists(stem + QLatin1String(ext)), qPrintable(stem + QLatin1String(ext)));
}
} // namespace

// Qt Test calls the private slots in the order they are declared: initTestCase once, init before
// each test and again before each data row, and a slot ending in _data to fill the table for the
// test of that name. Each row therefore starts without the scripted tools and with the limits init
// sets.
class TestAiRunners : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Comes first, since the paths below and those of the scripted tools are built from the
        // home folder.
        const QString home = test::useFreshHome();
        // A runtime folder of this test's own: apps started by other tests
        // clean up what dead runs left there, as they should.
        QDir().mkpath(home + "/run");
        // mkpath leaves the permissions to the umask, while the XDG rules want a runtime folder
        // that only its owner can enter.
        QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home + "/run"));
        // Both keys are set here so that their absence from a tool's environment proves something:
        // claudeEnvironmentAndFiles compares the complete list of names, codexArguments asks for
        // each key.
        qputenv("ANTHROPIC_API_KEY", "sk-secret");
        qputenv("OPENAI_API_KEY", "sk-secret");
        qputenv("USER", "tester");
        // With LOGNAME unset, that exact list of names cannot vary with the account that runs the
        // tests.
        qunsetenv("LOGNAME");
        // These two folders are install places that a fresh home does not move. A real tool there
        // would be found by notFound and could be started by other tests. A skip from initTestCase
        // skips the whole class.
        for (const char *folder : {"/usr/local/bin", "/usr/bin"}) {
            for (const char *tool : {"claude", "codex"}) {
                if (QFileInfo::exists(QString("%1/%2").arg(folder, tool)))
                    QSKIP("a real claude or codex is installed on this machine");
            }
        }
        // Only the system folders on the user's PATH: the tests add their own.
        qputenv("PATH", "/usr/bin:/bin");
    }
    void init()
    {
        standin::removeTools();
        // answerTooLarge and runTooLong lower these limits for the whole process; without this
        // line the tests after them would run with 1 MB or two seconds.
        testing::setAiToolLimits(std::chrono::minutes(30), 16 * 1024 * 1024);
    }

    void notFound()
    {
        QVERIFY(!findClaude());
        QVERIFY(!findCodex());
        // The run functions do not need a check for the tool beforehand: a missing one comes back
        // through the future as an ordinary error, with a message that names the tool.
        const Result<QString> claude = wait(runClaude("p", {}, "sonnet"));
        QVERIFY(!claude);
        QCOMPARE(claude.error(), outboundError("このPCに Claude Code（claude コマンド）が見つかりません"));
        QCOMPARE(claude.error().domain, QStringLiteral("Outbound"));
        const Result<QString> codex = wait(runCodex("p", true));
        QCOMPARE(codex.error().message, QStringLiteral("このPCに Codex（codex コマンド）が見つかりません"));
    }

    void searchOrder()
    {
        const QString home = QDir::homePath();
        // Not executable, and a folder: neither counts.
        QDir().mkpath(home + "/.local/bin");
        // Opening for writing creates the file without an execute bit, so the path exists but
        // cannot be run.
        QFile plain(standin::claudePath());
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Folders do carry execute bits, so looking at those alone would take this one for a tool.
        QDir().mkpath(standin::codexPath());
        QVERIFY(!findClaude());
        QVERIFY(!findCodex());
        // The folder has to go before install can put a file at the same path.
        QDir(standin::codexPath()).removeRecursively();

        // The less preferred copy is installed first and found while it is alone. Once the better
        // place is filled too, that one wins, so the order of places decides and not the time of
        // installing.
        standin::install(home + "/.local/bin/codex");
        QCOMPARE(findCodex(), std::optional<QString>(home + "/.local/bin/codex"));
        standin::install(standin::codexPath());
        QCOMPARE(findCodex(), std::optional<QString>(standin::codexPath()));
        standin::install(standin::claudePath());
        QCOMPARE(findClaude(), std::optional<QString>(standin::claudePath()));
    }

    // The documented places in their order, then the Linux ones.
    void installPlaces_data()
    {
        // searchPlaces installs under HOME only, so the rank of /usr/local/bin and /usr/bin is
        // checked here, on the list itself.
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("places");
        const QString home = QDir::homePath();
        QTest::newRow("claude") << "claude"
                                << QStringList{home + "/.local/bin", "/usr/local/bin", home + "/.claude/local",
                                               home + "/.npm-global/bin", "/usr/bin"};
        QTest::newRow("codex") << "codex"
                               << QStringList{home + "/.npm-global/bin", "/usr/local/bin", home + "/.local/bin", "/usr/bin"};
    }
    void installPlaces()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, places);
        QCOMPARE(testing::installPlaces(tool), places);
    }

    // The install places in a fixed order, then the user's PATH in its order.
    void searchPlaces_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("places"); // under HOME, best first
        QTest::newRow("claude") << "claude"
                                << QStringList{".local/bin", ".claude/local", ".npm-global/bin", "path-a", "path-b"};
        QTest::newRow("codex") << "codex" << QStringList{".npm-global/bin", ".local/bin", "path-a", "path-b"};
    }
    void searchPlaces()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, places);
        const QString home = QDir::homePath();
        const QByteArray oldPath = qgetenv("PATH");
        // A relative PATH entry would depend on the working folder: never searched.
        QDir().mkpath(home + "/rel");
        standin::install(home + "/rel/" + tool);
        // Between the two good folders stands an empty entry (the double colon), which by Unix
        // custom means the current folder. The old PATH stays at the end so that system programs
        // can still be started.
        qputenv("PATH", QFile::encodeName("rel:" + home + "/path-a::" + home + "/path-b:" + oldPath));
        // With HOME as the working folder, "rel" really leads to an installed tool. Otherwise the
        // last check of this test would pass simply because nothing was there.
        QDir::setCurrent(home);
        for (const QString &place : places)
            standin::install(home + "/" + place + "/" + tool);
        // Every place holds a copy at first. Each round expects the best one left and then deletes
        // it: for codex that is .npm-global/bin, then .local/bin, path-a and path-b. A wrong order
        // fails at the first place that is out of turn.
        for (const QString &place : places) {
            const QString path = home + "/" + place + "/" + tool;
            QCOMPARE(tool == u"claude" ? findClaude() : findCodex(), std::optional<QString>(path));
            QFile::remove(path);
        }
        // Only the copy in the relative folder is left now, and it must not be found.
        QVERIFY(!(tool == u"claude" ? findClaude() : findCodex()));
        qputenv("PATH", oldPath);
        QDir(home + "/rel").removeRecursively();
        QDir(home + "/path-a").removeRecursively();
        QDir(home + "/path-b").removeRecursively();
    }

    // A tool found on PATH runs with its own folder first on the PATH it gets
    // (an npm-installed tool runs the `node` beside it).
    void toolFolderOnItsPath_data()
    {
        bothTools();
    }
    void toolFolderOnItsPath()
    {
        QFETCH(bool, codex);
        const QString home = QDir::homePath();
        const QString folder = home + "/nvm/versions/node/v20/bin";
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(folder) + ":" + oldPath);
        standin::install(folder + (codex ? "/codex" : "/claude"));
        // Claude answers on standard output, codex through its last-message file. Filling both
        // lets one scenario serve both rows.
        standin::scenario({{"stdout", "答え"}, {"out", "答え"}});
        QVERIFY(wait(codex ? runCodex("p", false) : runClaude("p", {}, "sonnet")));
        // Restored before the comparison below, because a failing QCOMPARE leaves the test at once
        // and later tests would then inherit the changed PATH.
        qputenv("PATH", oldPath);
        QDir(home + "/nvm").removeRecursively();
        // value(0) yields an empty object when no call was recorded, so the comparison fails
        // instead of reading past the end of the list.
        const QString path = standin::calls().value(0)["env"].toObject()["PATH"].toString();
        // After the tool's own folder comes a fixed list, not the user's PATH: the order differs
        // from the "/usr/bin:/bin" set in initTestCase. Codex gets .npm-global/bin in addition.
        const QString rest = codex ? "/usr/local/bin:/usr/bin:/bin:" + home + "/.npm-global/bin:" + home + "/.local/bin"
                                   : "/usr/local/bin:/usr/bin:/bin:" + home + "/.local/bin";
        QCOMPARE(path, folder + ":" + rest);
    }

    void claudeArguments_data()
    {
        QTest::addColumn<QStringList>("tools");
        QTest::addColumn<QString>("mcp");
        QTest::addColumn<QStringList>("tail");
        const QString config = R"({"mcpServers":{"tamsel-ward":{"command":"/x/tamsel-mcp"}}})";
        QTest::newRow("no tools: empty server list, given config not passed")
            << QStringList() << config
            << QStringList{"--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "--disallowedTools", kDisallowed};
        // Without a config the strict flag must be missing too: it limits claude to the servers
        // named on the command line, and the servers of these tools are not named there.
        QTest::newRow("tools without config")
            << QStringList{"mcp__claude_ai_Gmail__search_threads", "mcp__claude_ai_Gmail__get_thread"} << QString()
            << QStringList{"--permission-mode", "dontAsk", "--allowedTools",
                           "mcp__claude_ai_Gmail__search_threads,mcp__claude_ai_Gmail__get_thread", "--disallowedTools",
                           kDisallowed};
        QTest::newRow("tools with config")
            << QStringList{"mcp__tamsel-ward__list_recordings", "mcp__tamsel-ward__get_transcript"} << config
            << QStringList{"--strict-mcp-config", "--mcp-config", config, "--permission-mode", "dontAsk", "--allowedTools",
                           "mcp__tamsel-ward__list_recordings,mcp__tamsel-ward__get_transcript", "--disallowedTools",
                           kDisallowed};
    }
    void claudeArguments()
    {
        QFETCH(QStringList, tools);
        QFETCH(QString, mcp);
        QFETCH(QStringList, tail);
        standin::install(standin::claudePath());
        standin::scenario({{"stdout", "答え"}});
        // An empty mcp column is passed as no config at all, not as a config that is an empty
        // string.
        const Result<QString> answer
            = wait(runClaude("質問です", tools, "sonnet", mcp.isEmpty() ? std::nullopt : std::optional<QString>(mcp)));
        QVERIFY(answer);
        const QList<QJsonObject> calls = standin::calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(standin::strings(calls[0]["argv"]), kHead + tail);
        QCOMPARE(calls[0]["stdin"].toString(), QStringLiteral("質問です")); // never an argument
    }

    // The user's time zone reaches the tools (and the recordings server they
    // start), so dates there match the window's.
    void timeZonePassedOn()
    {
        const QByteArray old = qgetenv("TZ");
        // qgetenv returns an empty value both for an unset TZ and for an empty one, and the two
        // mean different zones to the C library. Remembering which it was lets the test put back
        // exactly what it found.
        const bool had = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Asia/Tokyo");
        standin::install(standin::claudePath());
        standin::scenario({{"stdout", "答え"}});
        QVERIFY(wait(runClaude("p", {}, "haiku")));
        if (had)
            qputenv("TZ", old);
        else
            qunsetenv("TZ");
        QCOMPARE(standin::calls().value(0)["env"].toObject()["TZ"].toString(), QStringLiteral("Asia/Tokyo"));
    }

    void claudeEnvironmentAndFiles()
    {
        standin::install(standin::claudePath());
        standin::scenario({{"stdout", "答え"}});
        QVERIFY(wait(runClaude("p", {}, "haiku")));
        const QJsonObject call = standin::calls().value(0);
        const QJsonObject env = call["env"].toObject();
        const QString home = QDir::homePath();
        // The list is complete on purpose: a variable that is not on it, such as the API keys from
        // initTestCase, fails the test if it gets through. TMPDIR and TZ are expected just when
        // this process has them.
        QStringList expectedKeys{"HOME", "LANG", "PATH", "USER", "XDG_DATA_HOME"};
        if (qEnvironmentVariableIsSet("TMPDIR"))
            expectedKeys << "TMPDIR";
        if (qEnvironmentVariableIsSet("TZ"))
            expectedKeys << "TZ";
        QStringList keys = env.keys();
        keys.sort();
        // TMPDIR and TZ were appended behind XDG_DATA_HOME, so the list needs sorting before it
        // can equal the sorted keys.
        expectedKeys.sort();
        QCOMPARE(keys, expectedKeys);
        QCOMPARE(env["HOME"].toString(), home);
        QCOMPARE(env["LANG"].toString(), QStringLiteral("ja_JP.UTF-8"));
        QCOMPARE(env["PATH"].toString(), "/usr/local/bin:/usr/bin:/bin:" + home + "/.local/bin");
        // The recordings server the tool starts reads the library this program writes.
        QCOMPARE(env["XDG_DATA_HOME"].toString(), home + "/.local/share");
        QCOMPARE(env["USER"].toString(), QStringLiteral("tester"));
        if (qEnvironmentVariableIsSet("TMPDIR"))
            QCOMPARE(env["TMPDIR"].toString(), qEnvironmentVariable("TMPDIR"));

        // Working folder: an empty one of the run's own in the user's private
        // folder, gone after the run; files only the user can read.
        const QString folder = privateRunFolder();
        // The system reports a working folder with symbolic links resolved, so the private folder
        // is resolved as well before the two are compared.
        QVERIFY(call["cwd"].toString().startsWith(QFileInfo(folder).canonicalFilePath() + "/"));
        QVERIFY(call["cwdEntries"].toArray().isEmpty());
        // The entries above were recorded while the tool ran; this looks at the disk now, after
        // the run.
        QVERIFY(!QFileInfo::exists(call["cwd"].toString()));
        QCOMPARE(call["cwdMode"].toInt(), 0700);
        // The tool's name and an upper-case UUID without braces, for example
        // /claude-0A1B2C3D-0123-4567-89AB-0123456789AB.in. The error file has the same stem, which
        // verifyRunFilesGone relies on.
        const QRegularExpression name("/claude-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.(in|err)$");
        const QString in = standin::inputPath(call);
        QVERIFY2(name.match(in).hasMatch(), qPrintable(in));
        QVERIFY(in.startsWith(QFileInfo(folder).canonicalFilePath() + "/"));
        QCOMPARE(call["stderrPath"].toString(), QString(in).replace(".in", ".err"));
        QCOMPARE(call["stdinMode"].toInt(), 0600);
        QCOMPARE(call["stderrMode"].toInt(), 0600);
        // Linux names an open pipe like "pipe:[81234]". Claude's answer thus reaches the program
        // without a file, unlike the output of codex, which goes to a log.
        QVERIFY(call["stdoutPath"].toString().startsWith("pipe:"));
        verifyRunFilesGone(call);
    }

    void claudeOutcomes_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        // Only the ends are trimmed; the line break inside the answer stays.
        QTest::newRow("answer trimmed") << QJsonObject{{"stdout", "\n\n 要点です\n- a \n\n"}} << true << "要点です\n- a";
        // Trimming leaves nothing, and an empty answer is a failure even with exit status 0. The
        // error stream is then told as it came, with its leading space and its line break.
        QTest::newRow("only white space") << QJsonObject{{"stdout", " \n\t\n"}, {"stderr", " 上限に達しました\n"}} << false
                                          << kClaudeFailed + " 上限に達しました\n";
        QTest::newRow("empty error stream ends at the colon") << QJsonObject{{"stdout", "\n"}} << false << kClaudeFailed;
        // The real tool says this on standard output only: the error stream
        // is told as it is, and how to log in is added.
        QTest::newRow("reason only on standard output, with how to log in")
            << QJsonObject{{"stdout", "Not logged in · Please run /login\n"}, {"stderr", " \n"}, {"exit", 1}} << false
            << kClaudeFailed + kClaudeLoginHint;
        // When the login hint follows, the reason loses its outer white space, here the final line
        // break, so that the hint joins on directly. In the row above only white space was there,
        // and the hint follows the colon.
        QTest::newRow("invalid key: how to log in")
            << QJsonObject{{"stderr", "Invalid API key · Please run /login\n"}, {"exit", 1}} << false
            << kClaudeFailed + "Invalid API key · Please run /login" + kClaudeLoginHint;
        // Standard output is told only when the error stream is not UTF-8.
        QTest::newRow("standard output with an empty error stream")
            << QJsonObject{{"stdout", "始" + longText() + "終"}, {"exit", 1}} << false << kClaudeFailed;
        // The 3,000,000 filler characters come before the long text, so the first 200 characters
        // are all 'a'. Codex is treated the other way round and tells the end of its log.
        QTest::newRow("huge error stream: its head")
            << QJsonObject{{"stderr", longText()}, {"bigstderr", 3000000}, {"exit", 2}} << false
            << kClaudeFailed + QString(200, u'a');
        // The exit status outweighs the output: a usable answer is dropped when the tool reports
        // failure.
        QTest::newRow("exit 1 with an answer") << QJsonObject{{"stdout", "答え"}, {"stderr", "失敗"}, {"exit", 1}} << false
                                               << kClaudeFailed + "失敗";
        // 200 characters as the user sees them, which are 600 UTF-16 units here; no emoji or flag
        // is cut apart.
        QTest::newRow("first 200 characters") << QJsonObject{{"stderr", longText()}, {"exit", 2}} << false
                                              << kClaudeFailed + groups(40);
        // "ab" + an invalid byte: not UTF-8, so the trimmed answer is told.
        QTest::newRow("error stream not UTF-8") << QJsonObject{{"stdout", " 途中まで \n"}, {"stderrHex", "6162ff"}, {"exit", 1}}
                                                << false << kClaudeFailed + "途中まで";
        // The bytes e3 81 open a three-byte character that ff cannot complete. The run fails
        // although the tool ended with status 0, and the reason comes from the error stream.
        QTest::newRow("answer not UTF-8") << QJsonObject{{"stdoutHex", "e381ff"}, {"stderr", "e"}} << false
                                          << kClaudeFailed + "e";
    }
    void claudeOutcomes()
    {
        QFETCH(QJsonObject, scenario);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        standin::install(standin::claudePath());
        standin::scenario(scenario);
        const Result<QString> result = wait(runClaude("p", {}, "sonnet"));
        // Checked first, so that below value() is read only from a success and error() only from a
        // failure.
        QCOMPARE(result.ok(), ok);
        if (ok) {
            QCOMPARE(result.value(), text);
        } else {
            QCOMPARE(result.error().domain, QStringLiteral("Outbound"));
            QCOMPARE(result.error().message, text);
        }
        // Holds for the failing rows as well: a run cleans up however it ended.
        verifyRunFilesGone(standin::calls().value(0));
    }

    void codexArguments_data()
    {
        QTest::addColumn<bool>("withRecorder");
        QTest::newRow("plain") << false;
        QTest::newRow("with the recordings server") << true;
    }
    void codexArguments()
    {
        QFETCH(bool, withRecorder);
        standin::install(standin::codexPath());
        standin::scenario({{"out", "答え"}});
        QCOMPARE(wait(runCodex("まとめて", withRecorder)).valueOr(QString()), QStringLiteral("答え"));
        const QJsonObject call = standin::calls().value(0);
        const QStringList argv = standin::strings(call["argv"]);
        const QString in = standin::inputPath(call);
        QVERIFY(QRegularExpression("/codex-[0-9A-F-]{36}\\.in$").match(in).hasMatch());
        // The path holds a fresh UUID in each run, so the expected argument can be built only from
        // the call that was recorded.
        const QString out = in.left(in.size() - 3) + ".out";
        QStringList expected{"exec", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config", "--ignore-rules",
                             "-s", "read-only", "--color", "never", "-o", out};
        // Each -c value is read as TOML, so the quotation marks belong to the argument. The
        // expected text is joined without escaping and therefore fits only paths that need none;
        // tomlEscaping covers the others.
        if (withRecorder) {
            expected << "-c" << "mcp_servers.tamsel-ward.command=\"" + mcpServerPath() + "\""
                     << "-c" << "mcp_servers.tamsel-ward.default_tools_approval_mode=\"approve\""
                     // Codex passes its servers few variables: the data folder is named to the server.
                     << "-c" << "mcp_servers.tamsel-ward.env={XDG_DATA_HOME=\"" + QDir::homePath() + "/.local/share\"}";
        }
        // A lone dash tells codex to read its prompt from standard input, so the prompt does not
        // show up among the arguments.
        expected << "-";
        QCOMPARE(argv, expected);
        QCOMPARE(call["stdin"].toString(), QStringLiteral("まとめて"));

        const QJsonObject env = call["env"].toObject();
        const QString home = QDir::homePath();
        QCOMPARE(env["PATH"].toString(),
                 "/usr/local/bin:/usr/bin:/bin:" + home + "/.npm-global/bin:" + home + "/.local/bin");
        QCOMPARE(env["XDG_DATA_HOME"].toString(), home + "/.local/share");
        QVERIFY(!env.contains("OPENAI_API_KEY"));
        QVERIFY(!env.contains("ANTHROPIC_API_KEY"));
        QVERIFY(call["cwd"].toString().startsWith(QFileInfo(privateRunFolder()).canonicalFilePath() + "/"));
        QVERIFY(call["cwdEntries"].toArray().isEmpty());
        // Output and error stream share the log file.
        QVERIFY(call["stdoutPath"].toString().endsWith(".log"));
        // With one file for both streams, the text of a failure holds them in the order they were
        // written, as the rows of codexOutcomes expect.
        QCOMPARE(call["stderrPath"].toString(), call["stdoutPath"].toString());
        QCOMPARE(call["stdinMode"].toInt(), 0600);
        verifyRunFilesGone(call);
    }

    void tomlEscaping_data()
    {
        // The expected text includes the enclosing quotation marks: the result is a complete TOML
        // value that can follow an equals sign as it is.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toml");
        QTest::newRow("plain") << "/opt/vintrel/bin/tamsel-mcp" << "\"/opt/vintrel/bin/tamsel-mcp\"";
        QTest::newRow("quote") << "/a\"b/tamsel-mcp" << "\"/a\\\"b/tamsel-mcp\"";
        QTest::newRow("backslash") << "/a\\b" << "\"/a\\\\b\"";
        QTest::newRow("line break and tab") << "/a\nb\tc" << "\"/a\\nb\\tc\"";
        QTest::newRow("other control") << QString("/a") + QChar(0x1b) + QChar(0x7f) << "\"/a\\u001b\\u007f\"";
        QTest::newRow("japanese stays") << "/録音/tamsel-mcp" << "\"/録音/tamsel-mcp\"";
    }
    void tomlEscaping()
    {
        QFETCH(QString, text);
        QFETCH(QString, toml);
        QCOMPARE(tomlBasicString(text), toml);
    }

    void codexOutcomes_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        // On success the progress on standard output is ignored; only the last-message file
        // counts.
        QTest::newRow("last message trimmed") << QJsonObject{{"out", "\n 答えです \n"}, {"stdout", "進行中"}} << true
                                              << "答えです";
        // Without that file there is no answer, even with exit status 0, and the log with both
        // streams becomes the reason.
        QTest::newRow("no last message file")
            << QJsonObject{{"writeOut", false}, {"stdout", "進行中\n"}, {"stderr", "止まりました"}} << false
            << kCodexFailed + "進行中\n止まりました";
        QTest::newRow("not logged in: how to log in")
            << QJsonObject{{"writeOut", false}, {"stderr", "Error: Not logged in. Run `codex login`.\n"}, {"exit", 1}}
            << false << kCodexFailed + "Error: Not logged in. Run `codex login`." + kCodexLoginHint;
        QTest::newRow("exit 1 with a last message") << QJsonObject{{"out", "答え"}, {"stderr", "だめ"}, {"exit", 1}}
                                                    << false << kCodexFailed + "だめ";
        // A last message of white space counts as none. The log is one character plus 250; its
        // last 200 are told, so "頭" and the first ten groups drop out.
        QTest::newRow("last 200 characters") << QJsonObject{{"out", " "}, {"stdout", "頭" + longText()}} << false
                                             << kCodexFailed + groups(40);
        // Here the filler comes before the long text, so a message taken from the head of the log
        // would show filler only.
        QTest::newRow("huge log: its tail")
            << QJsonObject{{"out", " "}, {"bigstdout", 3000000}, {"stdout", longText()}} << false << kCodexFailed + groups(40);
    }
    void codexOutcomes()
    {
        QFETCH(QJsonObject, scenario);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        standin::install(standin::codexPath());
        standin::scenario(scenario);
        const Result<QString> result = wait(runCodex("p", false));
        QCOMPARE(result.ok(), ok);
        if (ok)
            QCOMPARE(result.value(), text);
        else
            QCOMPARE(result.error().message, text);
        verifyRunFilesGone(standin::calls().value(0));
    }

    void launchFailure()
    {
        QDir().mkpath(QDir::homePath() + "/.local/bin");
        QFile bad(standin::claudePath());
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // The file is executable, so the search accepts it, but starting it fails with ENOENT
        // because the interpreter named in its first line does not exist. This reaches the launch
        // error and not the "not found" one.
        bad.write("#!/nonexistent/interpreter\n");
        bad.close();
        QVERIFY(bad.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Compared with the list after the run: a failed launch must remove the files it had
        // already made, while anything that was there earlier does not disturb the test.
        const QStringList before = QDir(privateRunFolder()).entryList({"claude-*"});
        const Result<QString> result = wait(runClaude("p", {}, "sonnet"));
        QVERIFY(!result);
        QCOMPARE(result.error().message, QStringLiteral("コマンドを起動できませんでした：") + QString::fromLocal8Bit(strerror(ENOENT)));
        QCOMPARE(QDir(privateRunFolder()).entryList({"claude-*"}), before);
    }

    void twoRunsAtOnce()
    {
        standin::install(standin::claudePath());
        standin::install(standin::codexPath());
        // With echo each answer contains its own prompt, so a mix-up between the runs shows in the
        // three comparisons below.
        standin::scenario({{"echo", true}, {"together", 3}});
        QFuture<Result<QString>> a = runClaude("一つ目", {}, "sonnet");
        QFuture<Result<QString>> b = runClaude("二つ目", {}, "sonnet");
        QFuture<Result<QString>> c = runCodex("三つ目", false);
        QCOMPARE(wait(a).valueOr(QString()), QStringLiteral("ECHO:一つ目"));
        QCOMPARE(wait(b).valueOr(QString()), QStringLiteral("ECHO:二つ目"));
        QCOMPARE(wait(c).valueOr(QString()), QStringLiteral("ECHO:三つ目"));
        const QList<QJsonObject> calls = standin::calls();
        QCOMPARE(calls.size(), 3);
        QSet<QString> inputs;
        // Start values that the first call replaces in any case: the latest start begins at 0, the
        // earliest end far beyond any clock time.
        double lastStart = 0;
        double firstEnd = 1e300;
        for (const QJsonObject &call : calls) {
            inputs << standin::inputPath(call);
            lastStart = std::max(lastStart, call["started"].toDouble());
            firstEnd = std::min(firstEnd, call["ended"].toDouble());
            verifyRunFilesGone(call);
        }
        QCOMPARE(inputs.size(), 3);
        // If the last one started before the first one ended, there was a moment when all three
        // ran. Starts at 1.0, 1.1 and 1.2 with a first end at 1.5 pass; a third start at 1.6 would
        // not.
        QVERIFY2(lastStart < firstEnd, "the three children were never alive together");
    }

    void answerTooLarge_data()
    {
        bothTools();
    }
    void answerTooLarge()
    {
        QFETCH(bool, codex);
        // Set before the run starts, to 1,048,576 bytes, which the message tells as 1 MB.
        testing::setAiToolLimits(std::chrono::minutes(30), 1024 * 1024);
        standin::install(codex ? standin::codexPath() : standin::claudePath());
        // Three times the limit, on standard output for claude and in the last-message file for
        // codex.
        standin::scenario({{"bigstdout", 3 * 1024 * 1024}, {"bigout", 3 * 1024 * 1024}});
        const Result<QString> result = wait(codex ? runCodex("p", false) : runClaude("p", {}, "sonnet"));
        QVERIFY(!result);
        QCOMPARE(result.error().message, (codex ? kCodexFailed : kClaudeFailed) + "答えが大きすぎます（1 MB を超えました）");
        verifyRunFilesGone(standin::calls().value(0));
    }

    // A tool that never ends is ended, with what it started, after the limit.
    void runTooLong_data()
    {
        bothTools();
    }
    void runTooLong()
    {
        QFETCH(bool, codex);
        standin::install(codex ? standin::codexPath() : standin::claudePath());
        standin::scenario({{"hangIf", "p"}, {"spawn", true}});
        QFuture<Result<QString>> run = codex ? runCodex("p", false) : runClaude("p", {}, "sonnet");
        // The limit is shortened once the tool is surely running and has started its own child.
        QTRY_COMPARE_WITH_TIMEOUT(standin::calls().size(), 1, 60000);
        // The run is already going, so this works only because a run obeys a limit that changes
        // under way. The "2秒" in the expected message comes from the new value.
        testing::setAiToolLimits(std::chrono::seconds(2), 16 * 1024 * 1024);
        const Result<QString> result = wait(run);
        QVERIFY(!result);
        QCOMPARE(result.error().message, (codex ? kCodexFailed : kClaudeFailed) + "2秒たっても終わらないため止めました");
        const QJsonObject call = standin::calls().value(0);
        verifyRunFilesGone(call);
        // Polled, because a killed process disappears from the process table only once its parent,
        // or whoever inherited it, has reaped it.
        QTRY_VERIFY_WITH_TIMEOUT(gone(call["spawned"].toInt()), 30000);
    }

    // A child takes nothing of ours along but its three streams, however
    // the program opened its files and sockets; and runs side by side never
    // share a working folder.
    void childrenGetOnlyTheirStreams_data() { bothTools(); }
    void childrenGetOnlyTheirStreams()
    {
        QFETCH(bool, codex);
        standin::install(codex ? standin::codexPath() : standin::claudePath());
        standin::scenario({{"stdout", "答え"}, {"out", "答え"}, {"sleep", 1}});
        // Descriptors opened without close-on-exec, as libraries do.
        const int null = ::open("/dev/null", O_RDONLY);
        int pair[2] = {-1, -1};
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        QVERIFY(null >= 0);
        // Both runs have to start between the opening and the closing of the descriptors, or there
        // would be nothing a child could wrongly inherit.
        auto one = codex ? runCodex("一つ目", false) : runClaude("一つ目", {}, "sonnet");
        auto two = codex ? runCodex("二つ目", false) : runClaude("二つ目", {}, "sonnet");
        QVERIFY(wait(one));
        QVERIFY(wait(two));
        ::close(null);
        ::close(pair[0]);
        ::close(pair[1]);
        const QList<QJsonObject> calls = standin::calls();
        QCOMPARE(calls.size(), 2);
        for (const QJsonObject &call : calls) {
            // The keys are the descriptor numbers the tool found open in itself; any fourth one
            // came from this process.
            QStringList fds = call["fds"].toObject().keys();
            fds.sort();
            QCOMPARE(fds, QStringList({"0", "1", "2"}));
            QVERIFY(call["cwdEntries"].toArray().isEmpty());
        }
        QVERIFY(calls[0]["cwd"].toString() != calls[1]["cwd"].toString());
    }

    // The program is killed (SIGKILL) while a tool runs: neither the tool nor
    // what it started outlives it, and the next start removes what the run
    // left behind, but never the files of a run still going on.
    void toolsEndWithAKilledProgram_data() { bothTools(); }
    void toolsEndWithAKilledProgram()
    {
        QFETCH(bool, codex);
        standin::install(standin::codexPath());
        standin::install(standin::claudePath());
        standin::scenario({{"hangIf", "待つ"}, {"spawn", true}});
        // The kill must not hit the process that runs the tests, so a second copy of this
        // executable plays the program. It inherits HOME, and its tool therefore records into the
        // calls read here.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VINTREL_KILLED_CHILD", codex ? "codex" : "claude");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForStarted(30000));
        QTRY_COMPARE_WITH_TIMEOUT(standin::calls().size(), 1, 60000);
        const QJsonObject call = standin::calls().value(0);
        // The tool runs under the helper, which the program started.
        const int helper = call["ppid"].toInt();
        // The tool's group number is the helper's process id: the helper leads the group, and one
        // signal to that group can reach the tool as well.
        QCOMPARE(call["pgid"].toInt(), helper);
        QCOMPARE(parentOf(helper), child.processId());
        // Makes sure the spawned process lives before the kill; if it had ended by itself, the
        // checks after the kill would prove nothing.
        QVERIFY(!gone(call["spawned"].toInt()));
        // The .err file for claude, the .log file for codex: for either tool a file that exists
        // while the run goes on and shows whether its leftovers were removed.
        const QString leftFile = call["stderrPath"].toString();
        QVERIFY(QFileInfo::exists(leftFile));
        child.kill();
        QVERIFY(child.waitForFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(gone(call["pid"].toInt()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(gone(call["spawned"].toInt()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(gone(helper), 30000);
        // What the dead run left stays until the next start cleans up.
        QVERIFY(QFileInfo::exists(leftFile));

        // A run of this (living) process, going on meanwhile.
        standin::scenario({{"hangIf", "まだ"}});
        // Waiting for one call works again because setting a scenario also empties the list of
        // calls; value(0) below is this run, not the killed one.
        auto running = runClaude("まだ", {}, "sonnet");
        QTRY_COMPARE_WITH_TIMEOUT(standin::calls().size(), 1, 60000);
        const QString liveFile = standin::calls().value(0)["stderrPath"].toString();

        // The files of the dead program and of this living one lie in the same runtime folder.
        // Only the first may go, together with the folder that held them.
        removeLeftAiToolFiles();
        QVERIFY2(!QFileInfo::exists(leftFile), qPrintable(leftFile));
        QVERIFY(!QFileInfo::exists(QFileInfo(leftFile).absolutePath()));
        // (A run that ended meanwhile removed its files itself.)
        if (!running.isFinished())
            QVERIFY2(QFileInfo::exists(liveFile), qPrintable(liveFile));
        else
            qWarning("the live run ended early: %s",
                     qPrintable(running.result() ? running.result().value() : running.result().error().message));
        // The live run hangs by its scenario, so it has to be stopped before waiting for it, and
        // it then counts as failed.
        stopAiToolRuns();
        QVERIFY(!wait(running));
    }

    // A tool that ends as usual takes what it started (a server, a shell's
    // background job) along; its answer and exit status come through.
    void runEndsWhatTheToolStarted_data()
    {
        QTest::addColumn<bool>("codex");
        QTest::addColumn<int>("exit");
        QTest::newRow("claude") << false << 0;
        QTest::newRow("codex") << true << 0;
        QTest::newRow("claude, failing") << false << 3;
        QTest::newRow("codex, failing") << true << 3;
    }
    void runEndsWhatTheToolStarted()
    {
        QFETCH(bool, codex);
        QFETCH(int, exit);
        standin::install(codex ? standin::codexPath() : standin::claudePath());
        standin::scenario({{"spawn", true}, {"stdout", "答え"}, {"out", "答え"}, {"stderr", "だめ"}, {"exit", exit}});
        const Result<QString> result = wait(codex ? runCodex("p", false) : runClaude("p", {}, "sonnet"));
        QCOMPARE(result.ok(), exit == 0);
        // On failure codex tells "答えだめ" because both of its streams share the log, while claude
        // tells the error stream alone.
        if (exit == 0)
            QCOMPARE(result.value(), QStringLiteral("答え"));
        else
            QCOMPARE(result.error().message, codex ? kCodexFailed + "答えだめ" : kClaudeFailed + "だめ");
        const QJsonObject call = standin::calls().value(0);
        // gone answers false for 0, so without this check a missing process id would show up only
        // as a timeout half a minute later.
        QVERIFY(call["spawned"].toInt() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(gone(call["spawned"].toInt()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(gone(call["ppid"].toInt()), 30000);
    }

    // Runs side by side: the second cannot read the first one's prompt, by
    // its name or from around its own working folder; the prompt is off the
    // disk while the first run goes on.
    void runsCannotReadEachOthersInput_data() { bothTools(); }
    void runsCannotReadEachOthersInput()
    {
        QFETCH(bool, codex);
        standin::install(standin::claudePath());
        standin::install(standin::codexPath());
        standin::scenario({{"hangIf", "秘密の議題"}});
        // The first run is claude in both rows; the column chooses the tool that tries to read its
        // prompt.
        auto first = runClaude("秘密の議題", {}, "sonnet");
        QTRY_COMPARE_WITH_TIMEOUT(standin::calls().size(), 1, 60000);
        const QJsonObject firstCall = standin::calls().value(0);
        QCOMPARE(firstCall["stdin"].toString(), QStringLiteral("秘密の議題"));
        const QString input = standin::inputPath(firstCall);
        QVERIFY(input.endsWith(".in"));
        // The tool did receive the whole prompt, as checked above: on Unix a file that was opened
        // stays readable through its descriptor after its name is deleted.
        QVERIFY2(!QFileInfo::exists(input), qPrintable(input));

        standin::scenario({{"peek", input}, {"stdout", "答え"}, {"out", "答え"}});
        QVERIFY(wait(codex ? runCodex("二つ目", false) : runClaude("二つ目", {}, "sonnet")));
        const QJsonObject second = standin::calls().value(0);
        QVERIFY(second["peeked"].isNull());
        // ENOENT and not a refusal. Both tools run as the same user, so file permissions could not
        // keep them apart; the name itself has to be gone.
        QCOMPARE(second["peekError"].toInt(), ENOENT);
        QVERIFY2(!standin::strings(second["inputsAround"]).contains(QFileInfo(input).fileName()),
                 qPrintable(standin::strings(second["inputsAround"]).join(',')));

        // Shows that the prompt was off the disk during the first run, and not merely cleaned up
        // after its end.
        QVERIFY(!first.isFinished());
        stopAiToolRuns();
        QVERIFY(!wait(first));
    }

    // Quitting ends every running tool; hung runs never hold up later ones.
    void stopAtQuit()
    {
        standin::install(standin::claudePath());
        standin::install(standin::codexPath());
        // Prompts containing "待つ" hang, the others are echoed, so one scenario serves the hung
        // runs and the normal ones.
        standin::scenario({{"hangIf", "待つ"}, {"spawn", true}, {"echo", true}});
        QList<QFuture<Result<QString>>> hung;
        for (int i = 0; i < 17; ++i)
            hung << runClaude("待つ" + QString::number(i), {}, "sonnet");
        QTRY_COMPARE_WITH_TIMEOUT(standin::calls().size(), 17, 60000);
        // If runs waited for a free place among a limited number, the 17 hung ones could fill it
        // and this one would not get through.
        QCOMPARE(wait(runCodex("次", false)).valueOr(QString()), QStringLiteral("ECHO:次"));
        for (const auto &f : hung)
            QVERIFY(!f.isFinished());

        // All hung runs end with one call, and each of their futures still finishes with an error,
        // so nobody is left waiting on them.
        stopAiToolRuns();
        for (auto &f : hung) {
            const Result<QString> result = wait(f);
            QVERIFY(!result);
            QCOMPARE(result.error().message, kClaudeFailed + "アプリを終了するため止めました");
        }
        const QList<QJsonObject> calls = standin::calls();
        // The 17 hung runs and the one codex run between them. Only the hung ones are checked for
        // dead processes below, told apart by their prompt.
        QCOMPARE(calls.size(), 18);
        for (const QJsonObject &call : calls) {
            verifyRunFilesGone(call);
            if (call["stdin"].toString().startsWith("待つ")) {
                QTRY_VERIFY_WITH_TIMEOUT(gone(call["pid"].toInt()), 30000);
                QTRY_VERIFY_WITH_TIMEOUT(gone(call["spawned"].toInt()), 30000);
            }
        }
        // Later runs go on as usual.
        QCOMPARE(wait(runClaude("また", {}, "sonnet")).valueOr(QString()), QStringLiteral("ECHO:また"));
    }

    // The program quits with a tool still running: the tool and its files go,
    // and so does the private folder made when there is no XDG_RUNTIME_DIR.
    void quitWithRunningTool()
    {
        standin::install(standin::claudePath());
        standin::scenario({{"hangIf", "待つ"}, {"spawn", true}});
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without this variable the program makes a private folder of its own, which it also has
        // to remove when it quits.
        env.remove("XDG_RUNTIME_DIR");
        env.insert("VINTREL_QUIT_CHILD", "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(120000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        // Status 3 from quitChild means that the run had not ended, or had ended with an answer,
        // when the event loop stopped.
        QVERIFY2(child.exitCode() == 0, qPrintable(out + child.readAllStandardError()));
        // Takes what follows the marker up to the end of that line: "folder=/tmp/vintrel-x" and a
        // line break give "/tmp/vintrel-x". Other output around it does no harm.
        const QString folder = out.section("folder=", 1, 1).section(u'\n', 0, 0);
        QVERIFY2(folder.contains("/vintrel-"), qPrintable(out));
        QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
        const QJsonObject call = standin::calls().value(0);
        QVERIFY(standin::inputPath(call).startsWith(QFileInfo(folder).canonicalFilePath() + "/")
                || standin::inputPath(call).startsWith(folder + "/"));
        QTRY_VERIFY_WITH_TIMEOUT(gone(call["pid"].toInt()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(gone(call["spawned"].toInt()), 30000);
    }
};

// The program of quitWithRunningTool: starts a tool that hangs, quits its
// event loop once the tool runs, and ends as the application would.
static int quitChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QFuture<Result<QString>> run = runClaude(QStringLiteral("待つ"), {}, QStringLiteral("sonnet"));
    // Printed while the folder is in use; the parent test cannot work out the name by itself and
    // needs it to check that the folder is gone.
    printf("folder=%s\n", qPrintable(privateRunFolder()));
    fflush(stdout);
    QTimer poll;
    // Quits only after the tool has recorded its call. An earlier quit could come before any tool
    // ran, and the test would then show nothing about ending one.
    QObject::connect(&poll, &QTimer::timeout, &app, [] {
        if (!standin::calls().isEmpty())
            QCoreApplication::quit();
    });
    poll.start(50);
    const int code = app.exec();
    // The run was ended when the event loop stopped.
    if (!run.isFinished() || run.result().ok())
        return 3;
    return code;
}

// The program of toolsEndWithAKilledProgram: starts a tool that hangs and
// waits to be killed.
static int killedChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The parent test chooses the tool through the variable's value. The prompt must match the
    // hangIf text of its scenario, or the tool would end before the kill.
    const bool codex = qEnvironmentVariable("VINTREL_KILLED_CHILD") == u"codex";
    QFuture<Result<QString>> run = codex ? runCodex(QStringLiteral("待つ"), false)
                                         : runClaude(QStringLiteral("待つ"), {}, QStringLiteral("sonnet"));
    return app.exec();
}

int main(int argc, char **argv)
{
    // Both variables are set only in the environment of the started copies, so the test process
    // itself passes these checks. They come before anything else because a copy that ran the tests
    // would start further copies.
    if (qEnvironmentVariableIsSet("VINTREL_QUIT_CHILD"))
        return quitChild(argc, argv);
    if (qEnvironmentVariableIsSet("VINTREL_KILLED_CHILD"))
        return killedChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestAiRunners test;
    // QTEST_MAIN does this in its own main; as main is written by hand here, the macro has to be
    // named so that Qt Test knows the source folder.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_airunners.moc"
