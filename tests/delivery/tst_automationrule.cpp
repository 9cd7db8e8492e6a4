#include "Vintrel/delivery/automationrule.h"
#include "Vintrel/shared/settings.h"
#include "support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace vintrel;

namespace {
Recording recording(const QString &title = QStringLiteral("週次定例"), std::optional<QStringList> tags = std::nullopt,
                    std::optional<QString> group = std::nullopt, std::optional<QStringList> attendees = std::nullopt)
{
    Recording r;
    r.id = QStringLiteral("2025-06-01-113000");
    r.title = title;
    r.tags = tags;
    r.group = group;
    r.attendees = attendees;
    return r;
}

AutomationRule notionRule()
{
    AutomationRule r;
    r.toNotion = true;
    return r;
}
} // namespace

class TestAutomationRule : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

    void newRule()
    {
        const AutomationRule r;
        QVERIFY(!r.id.isNull());
        QCOMPARE(r.name, QStringLiteral("新しいルール"));
        QVERIFY(r.enabled && r.confirm && !r.toSlackWebhook && !r.toNotion);
        QVERIFY(r.destinationLabels().isEmpty());
    }

    void jsonForm()
    {
        AutomationRule r;
        r.id = QUuid::fromString(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
        r.name = QStringLiteral("営業");
        r.tag = QStringLiteral(" ");
        r.webhookURL = QStringLiteral("https://example.com/h");
        r.toNotion = true;
        r.confirm = false;
        const QJsonObject o = r.toJson();
        QCOMPARE(o.keys(), (QStringList{"confirm", "domain", "enabled", "folder", "id", "name", "slackChannelID",
                                        "tag", "titleContains", "toNotion", "toSlackWebhook", "webhookURL"}));
        QCOMPARE(o.value("id").toString(), QStringLiteral("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
        QVERIFY(o.value("enabled").isBool() && o.value("toSlackWebhook").isBool() && o.value("toNotion").isBool()
                && o.value("confirm").isBool());
        const QByteArray stored = encodeAutomationRules({r, AutomationRule()});
        QVERIFY(!stored.contains('\n') && !stored.contains(": "));
        const auto decoded = decodeAutomationRules(stored);
        QVERIFY(decoded && decoded->size() == 2);
        QCOMPARE(decoded->at(0), r);

        saveAutomationRules({r});
        QCOMPARE(loadAutomationRules(), QList<AutomationRule>{r});
        // A lower-case id reads, and is written back in upper case.
        QByteArray lower = stored;
        lower.replace("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
        QCOMPARE(decodeAutomationRules(lower)->at(0), r);
    }

    void damagedLists_data()
    {
        QTest::addColumn<QByteArray>("mutation"); // applied to the second of three rules
        QTest::newRow("missing confirm") << QByteArray("-confirm");
        QTest::newRow("string for a boolean") << QByteArray("enabled=\"true\"");
        QTest::newRow("number for a string") << QByteArray("tag=1");
        QTest::newRow("null name") << QByteArray("name=null");
        QTest::newRow("id not a uuid") << QByteArray("id=\"rule-2\"");
        QTest::newRow("id with braces") << QByteArray("id=\"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}\"");
    }
    void damagedLists()
    {
        QFETCH(QByteArray, mutation);
        QJsonArray rules;
        for (int i = 0; i < 3; ++i)
            rules.append(notionRule().toJson());
        QJsonObject second = rules.at(1).toObject();
        if (mutation.startsWith('-')) {
            second.remove(QString::fromUtf8(mutation.mid(1)));
        } else {
            const QByteArray key = mutation.left(mutation.indexOf('='));
            const QJsonDocument v = QJsonDocument::fromJson("[" + mutation.mid(mutation.indexOf('=') + 1) + "]");
            second.insert(QString::fromUtf8(key), v.array().at(0));
        }
        rules.replace(1, second);
        Settings::setValue(QStringLiteral("automationRules"),
                           QString::fromUtf8(QJsonDocument(rules).toJson(QJsonDocument::Compact)));
        QVERIFY(loadAutomationRules().isEmpty());
        QVERIFY(matchingAutomationRules(recording()).isEmpty());
        // Left as it was until the next save.
        QVERIFY(Settings::contains(QStringLiteral("automationRules")));
    }

    void unreadableStore()
    {
        Settings::setValue(QStringLiteral("automationRules"), QStringLiteral("{not json"));
        QVERIFY(loadAutomationRules().isEmpty());
        Settings::setValue(QStringLiteral("automationRules"), QStringLiteral("{\"a\":1}"));
        QVERIFY(loadAutomationRules().isEmpty());
        Settings::remove(QStringLiteral("automationRules"));
        QVERIFY(loadAutomationRules().isEmpty());
        // Extra keys are ignored.
        QJsonObject o = notionRule().toJson();
        o.insert(QStringLiteral("later"), 3);
        Settings::setValue(QStringLiteral("automationRules"),
                           QString::fromUtf8(QJsonDocument(QJsonArray{o}).toJson(QJsonDocument::Compact)));
        QCOMPARE(loadAutomationRules().size(), 1);
    }

    void matching_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<Recording>("rec");
        QTest::addColumn<bool>("match");
        const QStringList taro{QStringLiteral("太郎 <Taro@Sales.Example.COM>")};
        QTest::newRow("no conditions") << "" << "" << recording() << true;
        QTest::newRow("folder equal") << "folder" << "営業" << recording({}, {}, QStringLiteral("営業")) << true;
        QTest::newRow("folder longer") << "folder" << "営業" << recording({}, {}, QStringLiteral("営業部")) << false;
        QTest::newRow("folder absent") << "folder" << "営業" << recording() << false;
        QTest::newRow("tag substring") << "tag" << "会議" << recording({}, QStringList{"x", "定例会議"}) << true;
        QTest::newRow("tag case") << "tag" << "Sales" << recording({}, QStringList{"sales"}) << false;
        QTest::newRow("tag absent") << "tag" << "会議" << recording() << false;
        QTest::newRow("tag blank is tested") << "tag" << " " << recording({}, QStringList{"ab"}) << false;
        QTest::newRow("title contains") << "titleContains" << "定例" << recording() << true;
        QTest::newRow("title case") << "titleContains" << "abc" << recording("ABC") << false;
        QTest::newRow("domain other capitals") << "domain" << "sales.EXAMPLE.com"
                                               << recording({}, {}, {}, taro) << true;
        QTest::newRow("domain parent") << "domain" << "example.com" << recording({}, {}, {}, taro) << true;
        QTest::newRow("domain longer look-alike") << "domain" << "ample.com" << recording({}, {}, {}, taro) << false;
        QTest::newRow("domain with @") << "domain" << "@sales.example.com" << recording({}, {}, {}, taro) << false;
        QTest::newRow("domain trailing blank") << "domain" << "example.com " << recording({}, {}, {}, taro) << false;
        QTest::newRow("domain no addresses") << "domain" << "example.com"
                                             << recording({}, {}, {}, QStringList{"佐藤"}) << false;
        QTest::newRow("domain bare address") << "domain" << "x.jp"
                                             << recording({}, {}, {}, QStringList{"a@x.jp"}) << true;
    }
    void matching()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(Recording, rec);
        QFETCH(bool, match);
        AutomationRule rule = notionRule();
        if (field == "folder")
            rule.folder = value;
        else if (field == "tag")
            rule.tag = value;
        else if (field == "titleContains")
            rule.titleContains = value;
        else if (field == "domain")
            rule.domain = value;
        QCOMPARE(rule.matches(rec), match);
        rule.enabled = false;
        QVERIFY(!rule.matches(rec));
    }

    void labels()
    {
        AutomationRule r;
        r.toNotion = true;
        r.webhookURL = QStringLiteral("https://hooks.example.com:8443/catch/1?x=2");
        r.slackChannelID = QStringLiteral("C123");
        r.toSlackWebhook = true;
        QCOMPARE(r.destinationLabels(),
                 (QStringList{QStringLiteral("Slack（設定の Webhook）"), QStringLiteral("Slack のチャンネル C123"),
                              QStringLiteral("Webhook（hooks.example.com）"), QStringLiteral("Notion")}));
        r = AutomationRule();
        r.webhookURL = QStringLiteral("hooks without a scheme");
        QCOMPARE(r.destinationLabels(), QStringList{QStringLiteral("Webhook（hooks without a scheme）")});
    }

    void selection()
    {
        AutomationRule all = notionRule();
        AutomationRule noDestination;
        AutomationRule disabled = notionRule();
        disabled.enabled = false;
        AutomationRule folder = notionRule();
        folder.folder = QStringLiteral("営業");
        AutomationRule last = notionRule();
        last.slackChannelID = QStringLiteral("C1");
        last.toNotion = false;
        saveAutomationRules({all, noDestination, disabled, folder, last});
        QCOMPARE(matchingAutomationRules(recording()), (QList<AutomationRule>{all, last}));
        QCOMPARE(matchingAutomationRules(recording({}, {}, QStringLiteral("営業"))),
                 (QList<AutomationRule>{all, folder, last}));
    }

    void equalityAndHash()
    {
        AutomationRule a;
        AutomationRule b = a;
        QCOMPARE(qHash(a), qHash(b));
        b.confirm = false;
        QVERIFY(!(a == b));
        QVERIFY(qHash(a) != qHash(b));
    }
};

QTEST_GUILESS_MAIN(TestAutomationRule)
#include "tst_automationrule.moc"
