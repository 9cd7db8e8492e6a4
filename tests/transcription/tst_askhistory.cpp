// The question history codec and the hook-up texts.
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/askhistory.h"
#include "Vintrel/transcription/mcphookup.h"
#include "support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace vintrel;

class TestAskHistory : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_dir.isValid());
    }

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
        const QDateTime at = dateFromReferenceSeconds(700000000.5);
        const QByteArray json = encodeAskHistory({{QStringLiteral("質問"), QStringLiteral("答え"), at}});
        QVERIFY(!json.contains('\n'));
        const QJsonObject entry = QJsonDocument::fromJson(json).array().first().toObject();
        QCOMPARE(entry.keys(), (QStringList{"a", "at", "q"}));
        QCOMPARE(entry.value("at").toDouble(), 700000000.5);
        QCOMPARE(decodeAskHistory(json).first(), (AskQA{QStringLiteral("質問"), QStringLiteral("答え"), at}));
    }

    void keepsTheNewestFifty()
    {
        const QString path = m_dir.filePath(QStringLiteral("fifty.json"));
        QList<AskQA> history;
        for (int i = 0; i < 50; ++i)
            history.append({QString::number(i), QStringLiteral("a"), dateFromReferenceSeconds(i)});
        QVERIFY(writeFileAtomically(path, encodeAskHistory(history)));
        AskHistoryStore store(path);
        QTRY_VERIFY(store.loaded());
        QCOMPARE(store.history(), history);
        store.record({QStringLiteral("new"), QStringLiteral("answer"), QDateTime::currentDateTime()});
        QCOMPARE(store.history().size(), 50);
        QCOMPARE(store.history().first().q, QStringLiteral("new"));
        QCOMPARE(store.history().last().q, QStringLiteral("48"));
        store.waitForWrites();
        QCOMPARE(decodeAskHistory(readUtf8File(path).value_or(QString()).toUtf8()), store.history());
    }

    void damagedStoredHistoryIsReplaced()
    {
        const QString path = m_dir.filePath(QStringLiteral("damaged.json"));
        QVERIFY(writeFileAtomically(path, "garbage"));
        AskHistoryStore store(path);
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
            AskHistoryStore store(path, true);
            QTRY_VERIFY(store.loaded());
            QCOMPARE(store.history(), old);
            QVERIFY(!Settings::contains(QStringLiteral("askHistory")));
            QCOMPARE(decodeAskHistory(readUtf8File(path).value_or(QString()).toUtf8()), old);
        }
        // The next start reads the file; a new setting value would not come back in.
        Settings::setValue(QStringLiteral("askHistory"), QByteArray("[]"));
        AskHistoryStore again(path, true);
        QTRY_VERIFY(again.loaded());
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
        QSignalSpy changed(&store, &AskHistoryStore::changed);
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
        const QString answer = QStringLiteral("長い答え。").repeated(20000);
        for (int i = 0; i < 50; ++i)
            store.record({QString::number(i), answer, dateFromReferenceSeconds(i)});
        Settings::setValue(QStringLiteral("askEngine"), QStringLiteral("codex"));
        QTRY_VERIFY(store.loaded());
        store.waitForWrites();
        const QList<AskQA> onDisk = decodeAskHistory(readUtf8File(path).value_or(QString()).toUtf8());
        QCOMPARE(onDisk.size(), 50);
        QCOMPARE(onDisk.first().q, QStringLiteral("49"));
        QCOMPARE(onDisk.last().q, QStringLiteral("0"));
        const QString settingsFile = QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TamselWard"),
                                               QStringLiteral("Vintrel")).fileName();
        QVERIFY2(QFileInfo(settingsFile).size() < 100000, qPrintable(QString::number(QFileInfo(settingsFile).size())));
    }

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
        QCOMPARE(claudeDesktopConfig(path),
                 QStringLiteral("{\n  \"mcpServers\": {\n    \"tamsel-ward\": {\n      \"command\": \"/opt/Vintrel/bin/tamsel-mcp\"\n    }\n  }\n}"));
        QCOMPARE(claudeCodeCommand(path),
                 QStringLiteral("claude mcp add --scope user tamsel-ward -- \"/opt/Vintrel/bin/tamsel-mcp\""));
    }

    void hookUpTextsSurviveQuotesAndDollars_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("quote and dollar") << QStringLiteral("/home/a\"b/$HOME/tamsel-mcp");
        QTest::newRow("backslash and backtick") << QStringLiteral("/tmp/x\\y/`id`/tamsel-mcp");
        QTest::newRow("Japanese and spaces") << QStringLiteral("/home/太郎/My Apps/tamsel-mcp");
        QTest::newRow("exclamation mark") << QStringLiteral("/home/a!b/x!/tamsel-mcp");
    }
    void hookUpTextsSurviveQuotesAndDollars()
    {
        QFETCH(QString, path);
        QJsonParseError error{};
        const QJsonDocument config = QJsonDocument::fromJson(claudeDesktopConfig(path).toUtf8(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(config.object()["mcpServers"].toObject()["tamsel-ward"].toObject()["command"].toString(), path);

        // The command, with printf standing in for claude, prints the path back unchanged.
        QString command = claudeCodeCommand(path);
        const QString head = QStringLiteral("claude mcp add --scope user tamsel-ward -- ");
        QVERIFY(command.startsWith(head));
        command = QStringLiteral("printf %s ") + command.mid(head.size());
        QProcess sh;
        sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
        QVERIFY(sh.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(sh.readAllStandardOutput()), path);

        // Pasted into an interactive bash, where history expansion is on.
        QProcess bash;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HISTFILE"), QStringLiteral("/dev/null"));
        bash.setProcessEnvironment(env);
        bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-i")});
        QVERIFY(bash.waitForStarted(30000));
        bash.write((command + QStringLiteral("\nexit\n")).toUtf8());
        bash.closeWriteChannel();
        QVERIFY(bash.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()), path);
    }
};

QTEST_GUILESS_MAIN(TestAskHistory)
#include "tst_askhistory.moc"
