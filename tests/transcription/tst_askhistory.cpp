// The question history codec and the hook-up texts.
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/askhistory.h"
#include "Vintrel/transcription/mcphookup.h"
#include "support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace vintrel;

class TestAskHistory : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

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
        QList<AskQA> history;
        for (int i = 0; i < 50; ++i)
            history.append({QString::number(i), QStringLiteral("a"), dateFromReferenceSeconds(i)});
        Settings::setValue(QStringLiteral("askHistory"), encodeAskHistory(history));
        recordAskAnswer(QStringLiteral("new"), QStringLiteral("answer"), QDateTime::currentDateTime());
        const QList<AskQA> stored = storedAskHistory();
        QCOMPARE(stored.size(), 50);
        QCOMPARE(stored.first().q, QStringLiteral("new"));
        QCOMPARE(stored.last().q, QStringLiteral("48"));
    }

    void damagedStoredHistoryIsReplaced()
    {
        Settings::setValue(QStringLiteral("askHistory"), QByteArray("garbage"));
        QVERIFY(storedAskHistory().isEmpty());
        recordAskAnswer(QStringLiteral("q"), QStringLiteral("a"), QDateTime::currentDateTime());
        QCOMPARE(storedAskHistory().size(), 1);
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
