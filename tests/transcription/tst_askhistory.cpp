// The question history codec and the hook-up commands.
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/askhistory.h"
#include "Vintrel/transcription/mcphookup.h"
#include "support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace vintrel;

// Each test that needs a store uses its own file name inside m_dir, so no test sees the history
// another one wrote.
class TestAskHistory : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        // Some tests write real settings, so the home is replaced before any of them runs.
        test::useFreshHome();
        QVERIFY(m_dir.isValid());
    }

    // Decoding is all or nothing. In the row with one damaged entry of two, the first entry is
    // fine but the second has the number 3 as its question, and the result is 0 entries, not 1.
    // Unknown keys do no harm.
    void decode_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("count");
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("not JSON") << QByteArray("[{") << 0;
        QTest::newRow("object, not array") << QByteArray(R"({"q":"a","a":"b","at":1})") << 0;
        QTest::newRow("two entries") << QByteArray(R"([{"q":"a","a":"b","at":1},{"q":"c","a":"d","at":2.5}])") << 2;
        QTest::newRow("missing at") << QByteArray(R"([{"q":"a","a":"b"}])") << 0;
        QTest::newRow("at as text") << QByteArray(R"([{"q":"a","a":"b","at":"1"}])") << 0;
        QTest::newRow("one damaged entry of two") << QByteArray(R"([{"q":"a","a":"b","at":1},{"q":3,"a":"d","at":2}])") << 0;
        QTest::newRow("extra keys are ignored") << QByteArray(R"([{"q":"a","a":"b","at":1,"x":true}])") << 1;
    }
    void decode()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, count);
        QCOMPARE(decodeAskHistory(json).size(), count);
    }

    void encodesCompactWithSecondsSince2001()
    {
        // The half second is exact both as a double and in the milliseconds of a QDateTime, so the
        // round trip can be compared for equality.
        const QDateTime at = dateFromReferenceSeconds(700000000.5);
        const QByteArray json = encodeAskHistory({{QStringLiteral("質問"), QStringLiteral("答え"), at}});
        QVERIFY(!json.contains('\n'));
        const QJsonObject entry = QJsonDocument::fromJson(json).array().first().toObject();
        // QJsonObject returns its keys sorted, so this checks which keys exist, not the order they
        // were written in.
        QCOMPARE(entry.keys(), (QStringList{"a", "at", "q"}));
        QCOMPARE(entry.value("at").toDouble(), 700000000.5);
        QCOMPARE(decodeAskHistory(json).first(), (AskQA{QStringLiteral("質問"), QStringLiteral("答え"), at}));
    }

    void keepsTheNewestFifty()
    {
        const QString path = m_dir.filePath(QStringLiteral("fifty.json"));
        QList<AskQA> history;
        // Fills the history exactly to its limit. Position decides what counts as new, not the
        // date: entry 0 stands first although its date is the earliest.
        for (int i = 0; i < 50; ++i)
            history.append({QString::number(i), QStringLiteral("a"), dateFromReferenceSeconds(i)});
        QVERIFY(writeFileAtomically(path, encodeAskHistory(history)));
        AskHistoryStore store(path);
        // The file is read in the background, so the event loop has to turn until the store
        // reports it has loaded.
        QTRY_VERIFY(store.loaded());
        QCOMPARE(store.history(), history);
        store.record({QStringLiteral("new"), QStringLiteral("answer"), QDateTime::currentDateTime()});
        QCOMPARE(store.history().size(), 50);
        QCOMPARE(store.history().first().q, QStringLiteral("new"));
        // The new answer takes the front and pushes out "49", which was last, leaving "48" at the
        // end and the size at 50.
        QCOMPARE(store.history().last().q, QStringLiteral("48"));
        // record() does not wait for the disk, so pending writes must finish before the file is
        // compared with the list in memory.
        store.waitForWrites();
        QCOMPARE(decodeAskHistory(readUtf8File(path).value_or(QString()).toUtf8()), store.history());
    }

    void damagedStoredHistoryIsReplaced()
    {
        const QString path = m_dir.filePath(QStringLiteral("damaged.json"));
        QVERIFY(writeFileAtomically(path, "garbage"));
        AskHistoryStore store(path);
        // Unreadable content still counts as loaded, with an empty history; otherwise the store
        // would never become ready.
        QTRY_VERIFY(store.loaded());
        QVERIFY(store.history().isEmpty());
        store.record({QStringLiteral("q"), QStringLiteral("a"), QDateTime::currentDateTime()});
        store.waitForWrites();
        QCOMPARE(decodeAskHistory(readUtf8File(path).value_or(QString()).toUtf8()).size(), 1);
    }

    // A history left in the settings by an earlier version moves to the file
    // once; afterwards the file alone holds it.
    void historyMovesOutOfTheSettings()
    {
        const QString path = m_dir.filePath(QStringLiteral("moved.json"));
        const QList<AskQA> old{{QStringLiteral("前"), QStringLiteral("答え"), dateFromReferenceSeconds(5)},
                               {QStringLiteral("前の前"), QStringLiteral("答え"), dateFromReferenceSeconds(4)}};
        Settings::setValue(QStringLiteral("askHistory"), encodeAskHistory(old));
        {
            // The inner scope destroys this store before the next one opens the same file, as a
            // restart of the app would.
            AskHistoryStore store(path, true);
            QTRY_VERIFY(store.loaded());
            QCOMPARE(store.history(), old);
            QVERIFY(!Settings::contains(QStringLiteral("askHistory")));
            // There is no waitForWrites() before this read: once loaded() is true and the setting
            // is gone, the entries must already be in the file, or a crash in between would lose
            // them.
            QCOMPARE(decodeAskHistory(readUtf8File(path).value_or(QString()).toUtf8()), old);
        }
        // The next start reads the file; a new setting value would not come back in.
        Settings::setValue(QStringLiteral("askHistory"), QByteArray("[]"));
        AskHistoryStore again(path, true);
        QTRY_VERIFY(again.loaded());
        // The planted empty list neither replaces nor clears what the file holds, and the leftover
        // setting is removed all the same.
        QCOMPARE(again.history(), old);
        QVERIFY(!Settings::contains(QStringLiteral("askHistory")));
    }

    // Answers that come before the file has been read are not lost over it.
    void answersBeforeTheFileIsRead()
    {
        const QString path = m_dir.filePath(QStringLiteral("early.json"));
        const QList<AskQA> old{{QStringLiteral("古い"), QStringLiteral("答え"), dateFromReferenceSeconds(1)}};
        QVERIFY(writeFileAtomically(path, encodeAskHistory(old)));
        AskHistoryStore store(path);
        // The spy is connected before the first record() so that no early signal is missed.
        QSignalSpy changed(&store, &AskHistoryStore::changed);
        // No events have been processed since the store was built, so this answer arrives before
        // loading is reported. The file's entries must then join behind it, not overwrite it.
        store.record({QStringLiteral("早い"), QStringLiteral("答え"), dateFromReferenceSeconds(2)});
        QTRY_VERIFY(store.loaded());
        QCOMPARE(store.history().size(), 2);
        QCOMPARE(store.history().first().q, QStringLiteral("早い"));
        QCOMPARE(store.history().last().q, QStringLiteral("古い"));
        QVERIFY(changed.size() >= 2);
        store.waitForWrites();
        QCOMPARE(decodeAskHistory(readUtf8File(path).value_or(QString()).toUtf8()), store.history());
    }

    // Many answers in a row all reach the file, in order; long answers stay
    // out of the settings, which every setting rewrites.
    void longAnswersStayOutOfTheSettings()
    {
        const QString path = m_dir.filePath(QStringLiteral("long.json"));
        AskHistoryStore store(path);
        // Five characters repeated 20000 times make 100000 characters, or 300000 bytes in UTF-8. A
        // single answer in the settings would already break the limit of 100000 bytes checked at
        // the end.
        const QString answer = QStringLiteral("長い答え。").repeated(20000);
        for (int i = 0; i < 50; ++i)
            store.record({QString::number(i), answer, dateFromReferenceSeconds(i)});
        // An unrelated setting is written after the answers, so the settings file is saved while
        // the long history exists.
        Settings::setValue(QStringLiteral("askEngine"), QStringLiteral("codex"));
        QTRY_VERIFY(store.loaded());
        store.waitForWrites();
        // Fifty answers come to about 15 MB, hence the explicit size of 1 GiB for this read.
        const QList<AskQA> onDisk =
            decodeAskHistory(readUtf8File(path, qint64(1) << 30).value_or(QString()).toUtf8());
        QCOMPARE(onDisk.size(), 50);
        QCOMPARE(onDisk.first().q, QStringLiteral("49"));
        QCOMPARE(onDisk.last().q, QStringLiteral("0"));
        // This QSettings object serves only to find out where the settings file lies.
        const QString settingsFile = QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TamselWard"),
                                               QStringLiteral("Vintrel")).fileName();
        QVERIFY2(QFileInfo(settingsFile).size() < 100000, qPrintable(QString::number(QFileInfo(settingsFile).size())));
    }

    // The stored choice matters only when both tools are installed. With one installed, that one
    // wins over the stored name; with neither, the result is codex even though claude was stored.
    void resolvedEngine_data()
    {
        QTest::addColumn<bool>("claude");
        QTest::addColumn<bool>("codex");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("engine");
        QTest::newRow("only codex") << false << true << "claude" << "codex";
        QTest::newRow("only claude") << true << false << "codex" << "claude";
        QTest::newRow("both, stored codex") << true << true << "codex" << "codex";
        QTest::newRow("both, stored claude") << true << true << "claude" << "claude";
        QTest::newRow("neither") << false << false << "claude" << "codex";
    }
    void resolvedEngine()
    {
        QFETCH(bool, claude);
        QFETCH(bool, codex);
        QFETCH(QString, stored);
        QFETCH(QString, engine);
        QCOMPARE(resolvedAskEngine(claude, codex, stored), engine);
    }

    void hookUpTextsForAnOrdinaryPath()
    {
        const QString path = QStringLiteral("/opt/Vintrel/bin/tamsel-mcp");
        // The remove comes first because claude refuses to add a name it already has. It is joined
        // with ";" and silenced, since on a first run it fails and the add must still follow. The
        // exit status is therefore that of the add. Codex replaces an entry, so its add is enough.
        QCOMPARE(claudeCodeCommand(path),
                 QStringLiteral("claude mcp remove --scope user tamsel-ward >/dev/null 2>&1; "
                                "claude mcp add --scope user tamsel-ward -- \"/opt/Vintrel/bin/tamsel-mcp\""));
        QCOMPARE(codexCommand(path), QStringLiteral("codex mcp add tamsel-ward -- \"/opt/Vintrel/bin/tamsel-mcp\""));
    }

    // The copied commands, pasted into a shell, reach stand-ins for claude and
    // codex that keep their servers as the real tools do (claude refuses a name
    // it has, and says so when asked to remove one it lacks; codex replaces).
    // Run once, then again after the app moved: both runs succeed and the one
    // entry names the new place, whatever the path holds.
    void hookUpCommandsRunTwice_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("ordinary") << QStringLiteral("/opt/Vintrel/bin/tamsel-mcp");
        // Inside double quotes a bare quote would end the string and $HOME would be expanded, so
        // both need escaping.
        QTest::newRow("quote and dollar") << QStringLiteral("/home/a\"b/$HOME/tamsel-mcp");
        // Unescaped, the backticks would run id and put its output into the path.
        QTest::newRow("backslash and backtick") << QStringLiteral("/tmp/x\\y/`id`/tamsel-mcp");
        QTest::newRow("Japanese and spaces") << QStringLiteral("/home/太郎/My Apps/tamsel-mcp");
        // History expansion also acts inside double quotes, and a backslash before "!" stays in
        // the text there, so plain escaping is not enough. Only the interactive bash run below can
        // show this.
        QTest::newRow("exclamation mark") << QStringLiteral("/home/a!b/x!/tamsel-mcp");
    }
    void hookUpCommandsRunTwice()
    {
        QFETCH(QString, path);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        // One script plays both tools and tells them apart by the file name it was started under.
        // It logs each call before acting, so refused calls are logged too, and keeps the servers
        // in a JSON file per tool. All words after "--" are stored as a list, so a path split by
        // the shell would show up as several elements. A refused call exits before the save and
        // leaves the stored servers untouched.
        const char *standIn = R"PY(#!/usr/bin/python3
import json, os, sys
tool = os.path.basename(sys.argv[0])
here = os.path.dirname(os.path.abspath(sys.argv[0]))
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps([tool] + args, ensure_ascii=False) + "\n")
store = os.path.join(here, tool + ".json")
servers = json.load(open(store, encoding="utf-8")) if os.path.exists(store) else {}
if args[:2] == ["mcp", "remove"]:
    name = args[-1]
    if name not in servers:
        print('No MCP server named "%s" in user scope' % name, file=sys.stderr)
        sys.exit(1)
    del servers[name]
elif args[:2] == ["mcp", "add"] and "--" in args:
    cut = args.index("--")
    name = args[cut - 1]
    if tool == "claude" and name in servers:
        print("MCP server %s already exists in user config" % name, file=sys.stderr)
        sys.exit(1)
    servers[name] = args[cut + 1:]
else:
    sys.exit(2)
json.dump(servers, open(store, "w", encoding="utf-8"), ensure_ascii=False)
)PY";
        for (const QString &tool : {QStringLiteral("claude"), QStringLiteral("codex")}) {
            QFile file(bin.filePath(tool));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(standIn);
            // Closing flushes the script and releases it; Linux refuses to execute a file that is
            // still open for writing.
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), bin.path() + QStringLiteral(":/usr/bin:/bin"));
        // Keeps the interactive bash below from reading or writing the user's command history.
        env.insert(QStringLiteral("HISTFILE"), QStringLiteral("/dev/null"));
        // A missing or unreadable file gives an empty object, which then fails the comparison with
        // the expected entry.
        auto servers = [&bin](const QString &tool) {
            QFile file(bin.filePath(tool + QStringLiteral(".json")));
            if (!file.open(QIODevice::ReadOnly))
                return QJsonObject();
            return QJsonDocument::fromJson(file.readAll()).object();
        };
        const QString moved = path + QStringLiteral("-moved/tamsel-mcp");
        for (const QString &where : {path, moved}) {
            for (const QString &command : {claudeCodeCommand(where), codexCommand(where)}) {
                QProcess sh;
                sh.setProcessEnvironment(env);
                // The command is passed as a single argument, so sh alone interprets its quoting.
                sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
                QVERIFY(sh.waitForFinished(30000));
                QCOMPARE(sh.exitCode(), 0);
                // Nothing alarming shows in the terminal on either run.
                QCOMPARE(QString::fromUtf8(sh.readAllStandardError()), QString());
            }
            // The list must hold exactly one element equal to the path, which proves that the
            // quoting survived the shell unchanged.
            const QJsonObject expected{{QStringLiteral("tamsel-ward"), QJsonArray{where}}};
            QCOMPARE(servers(QStringLiteral("claude")), expected);
            QCOMPARE(servers(QStringLiteral("codex")), expected);
        }
        QFile calls(bin.filePath(QStringLiteral("calls.jsonl")));
        QVERIFY(calls.open(QIODevice::ReadOnly));
        QStringList tools;
        // A logged line looks like ["claude","mcp","remove",...], so index 0 is the tool and index
        // 2 the action. The log ends with a line break, which leaves one empty piece to skip.
        for (const QByteArray &line : calls.readAll().split('\n'))
            if (!line.isEmpty())
                tools << QJsonDocument::fromJson(line).array().at(0).toString() + u' '
                        + QJsonDocument::fromJson(line).array().at(2).toString();
        QCOMPARE(tools, (QStringList{"claude remove", "claude add", "codex add", "claude remove", "claude add",
                                     "codex add"}));

        // Pasted into an interactive bash, where history expansion is on.
        for (const QString &command : {claudeCodeCommand(path), codexCommand(path)}) {
            QProcess bash;
            bash.setProcessEnvironment(env);
            // Input comes from a pipe, so -i is needed to make bash interactive, and --norc keeps
            // personal startup files out of the result.
            bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-i")});
            QVERIFY(bash.waitForStarted(30000));
            // The echo prints the status of the pasted command before exit ends the shell.
            bash.write((command + QStringLiteral("\necho \"rc=$?\"\nexit\n")).toUtf8());
            // End of input lets bash finish even if a quote were left open; otherwise it would
            // wait for more until the timeout.
            bash.closeWriteChannel();
            QVERIFY(bash.waitForFinished(30000));
            // An interactive bash writes its prompts to standard error, so standard output holds
            // only the status line.
            QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()), QStringLiteral("rc=0\n"));
        }
        // The loop above left the moved path in both stores, so finding the first path again shows
        // that the bash runs really took effect.
        const QJsonObject back{{QStringLiteral("tamsel-ward"), QJsonArray{path}}};
        QCOMPARE(servers(QStringLiteral("claude")), back);
        QCOMPARE(servers(QStringLiteral("codex")), back);
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include has to follow
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestAskHistory)
#include "tst_askhistory.moc"
