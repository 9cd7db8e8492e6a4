#include "aitoolstandin.h"

#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/mcpserverpath.h"
#include "support/testenv.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <sys/stat.h>

using namespace vintrel;

namespace {
const QStringList kHead{"-p", "--model", "sonnet", "--output-format", "text", "--no-session-persistence",
                        "--setting-sources", "project", "--disable-slash-commands"};
const QString kDisallowed = QStringLiteral("Bash,Edit,Write,Read,WebFetch,WebSearch,NotebookEdit");
const QString kClaudeFailed = QStringLiteral("Claudeでまとめられませんでした：");
const QString kCodexFailed = QStringLiteral("Codexでできませんでした：");

Result<QString> wait(QFuture<Result<QString>> future)
{
    future.waitForFinished();
    return future.result();
}

// Five user-perceived characters a group: kana, a family emoji, a flag.
QString groups(int n)
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += QStringLiteral("あ👨‍👩‍👧か🇯🇵x");
    return text;
}
QString longText()
{
    return groups(50);
}

// None of the run's files is left in the private folder.
void verifyRunFilesGone(const QJsonObject &call)
{
    const QString in = call.value("stdinPath").toString();
    QVERIFY(in.endsWith(".in"));
    const QString stem = in.left(in.size() - 3);
    for (const char *ext : {".in", ".err", ".out", ".log"})
        QVERIFY2(!QFileInfo::exists(stem + QLatin1String(ext)), qPrintable(stem + QLatin1String(ext)));
}
} // namespace

class TestAiRunners : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        test::useFreshHome();
        qputenv("ANTHROPIC_API_KEY", "sk-secret");
        qputenv("OPENAI_API_KEY", "sk-secret");
        qputenv("USER", "tester");
        qunsetenv("LOGNAME");
        if (QFileInfo::exists("/usr/local/bin/claude") || QFileInfo::exists("/usr/local/bin/codex")
            || QFileInfo::exists("/opt/homebrew/bin/claude") || QFileInfo::exists("/opt/homebrew/bin/codex"))
            QSKIP("a real claude or codex is installed on this machine");
    }
    void init() { standin::removeTools(); }

    void notFound()
    {
        QVERIFY(!findClaude());
        QVERIFY(!findCodex());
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
        QFile plain(standin::claudePath());
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QDir().mkpath(standin::codexPath());
        QVERIFY(!findClaude());
        QVERIFY(!findCodex());
        QDir(standin::codexPath()).removeRecursively();

        standin::install(home + "/.local/bin/codex");
        QCOMPARE(findCodex(), std::optional<QString>(home + "/.local/bin/codex"));
        standin::install(standin::codexPath());
        QCOMPARE(findCodex(), std::optional<QString>(standin::codexPath()));
        standin::install(standin::claudePath());
        QCOMPARE(findClaude(), std::optional<QString>(standin::claudePath()));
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
        const Result<QString> answer
            = wait(runClaude("質問です", tools, "sonnet", mcp.isEmpty() ? std::nullopt : std::optional<QString>(mcp)));
        QVERIFY(answer);
        const QList<QJsonObject> calls = standin::calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(standin::strings(calls[0]["argv"]), kHead + tail);
        QCOMPARE(calls[0]["stdin"].toString(), QStringLiteral("質問です")); // never an argument
    }

    void claudeEnvironmentAndFiles()
    {
        standin::install(standin::claudePath());
        standin::scenario({{"stdout", "答え"}});
        QVERIFY(wait(runClaude("p", {}, "haiku")));
        const QJsonObject call = standin::calls().value(0);
        const QJsonObject env = call["env"].toObject();
        const QString home = QDir::homePath();
        QStringList expectedKeys{"HOME", "LANG", "PATH", "USER"};
        if (qEnvironmentVariableIsSet("TMPDIR"))
            expectedKeys << "TMPDIR";
        QStringList keys = env.keys();
        keys.sort();
        expectedKeys.sort();
        QCOMPARE(keys, expectedKeys);
        QCOMPARE(env["HOME"].toString(), home);
        QCOMPARE(env["LANG"].toString(), QStringLiteral("ja_JP.UTF-8"));
        QCOMPARE(env["PATH"].toString(), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" + home + "/.local/bin");
        QCOMPARE(env["USER"].toString(), QStringLiteral("tester"));
        if (qEnvironmentVariableIsSet("TMPDIR"))
            QCOMPARE(env["TMPDIR"].toString(), qEnvironmentVariable("TMPDIR"));

        // Working folder and files: the user's private folder, files only the user can read.
        const QString folder = privateRunFolder();
        QCOMPARE(call["cwd"].toString(), QFileInfo(folder).canonicalFilePath());
        QCOMPARE(call["cwdMode"].toInt(), 0700);
        const QRegularExpression name("/claude-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.(in|err)$");
        QVERIFY2(name.match(call["stdinPath"].toString()).hasMatch(), qPrintable(call["stdinPath"].toString()));
        QVERIFY(call["stdinPath"].toString().startsWith(QFileInfo(folder).canonicalFilePath() + "/"));
        QCOMPARE(call["stderrPath"].toString(), call["stdinPath"].toString().replace(".in", ".err"));
        QCOMPARE(call["stdinMode"].toInt(), 0600);
        QCOMPARE(call["stderrMode"].toInt(), 0600);
        QVERIFY(call["stdoutPath"].toString().startsWith("pipe:"));
        verifyRunFilesGone(call);
    }

    void claudeOutcomes_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::newRow("answer trimmed") << QJsonObject{{"stdout", "\n\n 要点です\n- a \n\n"}} << true << "要点です\n- a";
        QTest::newRow("only white space") << QJsonObject{{"stdout", " \n\t\n"}, {"stderr", " 上限に達しました\n"}} << false
                                          << kClaudeFailed + " 上限に達しました\n";
        QTest::newRow("empty error stream ends at the colon") << QJsonObject{{"stdout", "\n"}} << false << kClaudeFailed;
        QTest::newRow("exit 1 with an answer") << QJsonObject{{"stdout", "答え"}, {"stderr", "失敗"}, {"exit", 1}} << false
                                               << kClaudeFailed + "失敗";
        QTest::newRow("first 200 characters") << QJsonObject{{"stderr", longText()}, {"exit", 2}} << false
                                              << kClaudeFailed + groups(40);
        // "ab" + an invalid byte: not UTF-8, so the trimmed answer is told.
        QTest::newRow("error stream not UTF-8") << QJsonObject{{"stdout", " 途中まで \n"}, {"stderrHex", "6162ff"}, {"exit", 1}}
                                                << false << kClaudeFailed + "途中まで";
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
        QCOMPARE(result.ok(), ok);
        if (ok) {
            QCOMPARE(result.value(), text);
        } else {
            QCOMPARE(result.error().domain, QStringLiteral("Outbound"));
            QCOMPARE(result.error().message, text);
        }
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
        const QString in = call["stdinPath"].toString();
        QVERIFY(QRegularExpression("/codex-[0-9A-F-]{36}\\.in$").match(in).hasMatch());
        const QString out = in.left(in.size() - 3) + ".out";
        QStringList expected{"exec", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config", "--ignore-rules",
                             "-s", "read-only", "--color", "never", "-o", out};
        if (withRecorder) {
            expected << "-c" << "mcp_servers.tamsel-ward.command=\"" + mcpServerPath() + "\""
                     << "-c" << "mcp_servers.tamsel-ward.default_tools_approval_mode=\"approve\"";
        }
        expected << "-";
        QCOMPARE(argv, expected);
        QCOMPARE(call["stdin"].toString(), QStringLiteral("まとめて"));

        const QJsonObject env = call["env"].toObject();
        const QString home = QDir::homePath();
        QCOMPARE(env["PATH"].toString(),
                 "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" + home + "/.npm-global/bin:" + home + "/.local/bin");
        QVERIFY(!env.contains("OPENAI_API_KEY"));
        QVERIFY(!env.contains("ANTHROPIC_API_KEY"));
        QCOMPARE(call["cwd"].toString(), QFileInfo(privateRunFolder()).canonicalFilePath());
        // Output and error stream share the log file.
        QVERIFY(call["stdoutPath"].toString().endsWith(".log"));
        QCOMPARE(call["stderrPath"].toString(), call["stdoutPath"].toString());
        QCOMPARE(call["stdinMode"].toInt(), 0600);
        verifyRunFilesGone(call);
    }

    void tomlEscaping_data()
    {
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
        QTest::newRow("last message trimmed") << QJsonObject{{"out", "\n 答えです \n"}, {"stdout", "進行中"}} << true
                                              << "答えです";
        QTest::newRow("no last message file")
            << QJsonObject{{"writeOut", false}, {"stdout", "進行中\n"}, {"stderr", "止まりました"}} << false
            << kCodexFailed + "進行中\n止まりました";
        QTest::newRow("exit 1 with a last message") << QJsonObject{{"out", "答え"}, {"stderr", "だめ"}, {"exit", 1}}
                                                    << false << kCodexFailed + "だめ";
        QTest::newRow("last 200 characters") << QJsonObject{{"out", " "}, {"stdout", "頭" + longText()}} << false
                                             << kCodexFailed + groups(40);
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
        bad.write("#!/nonexistent/interpreter\n");
        bad.close();
        QVERIFY(bad.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QStringList before = QDir(privateRunFolder()).entryList({"claude-*"});
        const Result<QString> result = wait(runClaude("p", {}, "sonnet"));
        QVERIFY(!result);
        QVERIFY(!result.error().message.isEmpty());
        QCOMPARE(QDir(privateRunFolder()).entryList({"claude-*"}), before);
    }

    void twoRunsAtOnce()
    {
        standin::install(standin::claudePath());
        standin::install(standin::codexPath());
        standin::scenario({{"echo", true}, {"sleep", 1}});
        QFuture<Result<QString>> a = runClaude("一つ目", {}, "sonnet");
        QFuture<Result<QString>> b = runClaude("二つ目", {}, "sonnet");
        QFuture<Result<QString>> c = runCodex("三つ目", false);
        QCOMPARE(wait(a).valueOr(QString()), QStringLiteral("ECHO:一つ目"));
        QCOMPARE(wait(b).valueOr(QString()), QStringLiteral("ECHO:二つ目"));
        QCOMPARE(wait(c).valueOr(QString()), QStringLiteral("ECHO:三つ目"));
        const QList<QJsonObject> calls = standin::calls();
        QCOMPARE(calls.size(), 3);
        QSet<QString> inputs;
        double lastStart = 0;
        double firstEnd = 1e300;
        for (const QJsonObject &call : calls) {
            inputs << call["stdinPath"].toString();
            lastStart = std::max(lastStart, call["started"].toDouble());
            firstEnd = std::min(firstEnd, call["ended"].toDouble());
            verifyRunFilesGone(call);
        }
        QCOMPARE(inputs.size(), 3);
        QVERIFY2(lastStart < firstEnd, "the three children were never alive together");
    }
};

QTEST_GUILESS_MAIN(TestAiRunners)
#include "tst_airunners.moc"
