#include "Vintrel/delivery/automationrunner.h"
#include "Vintrel/delivery/serviceendpoints_testing.h"
#include "Vintrel/delivery/slackminutes.h"
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/delivery/webhooksecret.h"
#include "Vintrel/platform/secretstore.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "delivery/deliverytestkit.h"
#include "support/hostilelibrary.h"
#include "support/httpsserver.h"
#include "support/testenv.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace vintrel;
using test::awaitFuture;
using test::HttpsReply;

namespace {
// A scripted answer of the test server.
test::HttpsReply reply(int status, const QByteArray &body = {}, const test::HttpHeaders &headers = {})
{
    test::HttpsReply r;
    r.status = status;
    r.body = body;
    r.headers = headers;
    return r;
}

const QString kLink = QStringLiteral("https://acme.slack.com/archives/C9/p1700000000000100");
const QString kSummary = QStringLiteral("# 議事録\n## 決まったこと\n- **A案** で進める\n## 文字起こし全文\n[00:01] 自分：全文");

// A fixed moment, so the text slackMinutesText builds from a second call can be compared with what
// was sent. The id's 11:30 and 02:30Z are the same instant in a zone nine hours ahead of UTC.
Recording recording()
{
    Recording r;
    r.id = QStringLiteral("2025-06-01-113000");
    r.title = QStringLiteral("週次定例");
    r.setDateTime(QDateTime::fromString(QStringLiteral("2025-06-01T02:30:00Z"), Qt::ISODate));
    return r;
}

// Turns on four deliveries at once. The tests expect one result line for each, in the order Slack
// webhook, Slack channel, webhook, Notion.
AutomationRule allDestinations(const QString &webhookURL)
{
    AutomationRule rule;
    rule.toSlackWebhook = true;
    rule.slackChannelID = QStringLiteral("C9");
    rule.webhookURL = webhookURL;
    rule.toNotion = true;
    return rule;
}

// Answers like the services do, by path.
HttpsReply answer(const test::HttpsRequest &request)
{
    // Notion delivery looks the database up before it creates a page; this answer gives it a title
    // property called "Name".
    if (request.path.startsWith("/v1/databases/"))
        return reply(200, "{\"properties\":{\"Name\":{\"type\":\"title\"}}}");
    if (request.path == "/v1/pages")
        return reply(200, "{}");
    if (request.path.startsWith("/services/"))
        return reply(200, "ok");
    // The request path includes the query string, so a URL ending in "?token=..." has to be
    // matched by its prefix. Answering 202 also checks that success is not tied to status 200.
    if (request.path == "/hook" || request.path.startsWith("/hooks/catch/"))
        return reply(202);
    // A post to an unplanned path gets an error, so it shows up as a failed result line.
    return reply(404);
}
} // namespace

class TestAutomationRunner : public QObject {
    Q_OBJECT

    QString m_home;
    std::unique_ptr<test::HttpsServer> m_server;
    std::unique_ptr<test::ClaudeStandIn> m_claude;

private slots:
    void initTestCase()
    {
        m_home = test::useFreshHome();
        m_claude = std::make_unique<test::ClaudeStandIn>(m_home);
        QVERIFY(m_claude->install());
        m_server = std::make_unique<test::HttpsServer>();
        QVERIFY(m_server->start());
        test::installTestCa(*m_server);
        m_server->setHandler(answer);
        ServiceEndpoints e;
        // The prefix is the server's root, so the /services/ URL stored in everyDestinationFails
        // counts as a Slack webhook.
        e.slackWebhookPrefix = m_server->url(QStringLiteral("/")).toString();
        e.notionApi = m_server->url();
        testing::setServiceEndpoints(e);
    }


    // A rule run over recordings whose files are links out of the library,
    // FIFOs or huge: it ends, and posts nothing from outside the root.
    void ruleRunOverAHostileLibrary()
    {
        QTemporaryDir outside;
        const test::HostileLibrary lib = test::makeHostileLibrary(recordingsRoot(), outside.path());
        // Taken before the runs and compared after them, so a run that changes something outside
        // the recordings root is caught.
        const QStringList before = lib.outsideState();
        AutomationRule rule;
        rule.webhookURL = m_server->url(QStringLiteral("/hook")).toString();
        const int first = m_server->requestCount();
        // Each run is awaited before the next starts, so requests arrive in this order and the
        // last one belongs to kLongId. A transcript that cannot be used does not stop the post:
        // every id must report success.
        for (const QString &id : {test::kPlainId, test::kLinkedId, test::kFifoId, test::kLongId}) {
            Recording r = recording();
            r.id = id;
            const QStringList lines = awaitFuture(runAutomationRule(rule, r, kSummary));
            QCOMPARE(lines, QStringList{QStringLiteral("Webhook に送りました（127.0.0.1）")});
        }
        const QList<test::HttpsRequest> requests = m_server->requests().mid(first);
        QCOMPARE(requests.size(), 4);
        for (const test::HttpsRequest &request : requests) {
            QVERIFY(!request.body.contains(test::kSecret));
            QVERIFY(request.body.size() < 5 * 1024 * 1024);
        }
        // The size limit must not be met by dropping the long transcript: its opening line still
        // has to arrive.
        QVERIFY(QJsonDocument::fromJson(requests.last().body).object().value("transcript").toString().startsWith(test::kLongFirstLine));
        QCOMPARE(lib.outsideState(), before);
    }

    // A rule's webhook URL with a token, as an earlier version stored it in
    // the plain settings: it moves into the secret store once, the settings
    // keep only its mask (what the editor shows), and the rule still posts to
    // the whole URL.
    void webhookURLMovesToTheSecretStore()
    {
        // The secret sits in the path as well as in the query, so a mask that cut off the query
        // alone would still leak "s3cr3t".
        const QString url = m_server->url(QStringLiteral("/hooks/catch/42/s3cr3t?token=TOKEN-123")).toString();
        AutomationRule rule;
        rule.webhookURL = url;
        AutomationRule other;
        other.webhookURL = QString();
        saveAutomationRules({rule, other});

        awaitFuture(moveWebhookURLsToSecretStore());
        const QString stored = Settings::value(QStringLiteral("automationRules")).toString();
        QVERIFY2(!stored.contains(QStringLiteral("TOKEN-123")) && !stored.contains(QStringLiteral("s3cr3t")), qPrintable(stored));
        QCOMPARE(keychainRead(webhookAccount(rule.id)), std::optional<QString>(url));
        const QList<AutomationRule> rules = loadAutomationRules();
        QCOMPARE(rules.size(), 2);
        QCOMPARE(rules.first().webhookURL, m_server->url().toString(QUrl::RemovePath) + QStringLiteral("/…"));
        QCOMPARE(rules.first().destinationLabels(), QStringList{QStringLiteral("Webhook（127.0.0.1）")});
        QCOMPARE(rules.last().webhookURL, QString());
        // Once moved, nothing more to move.
        awaitFuture(moveWebhookURLsToSecretStore());
        // The stored rule now holds the mask. A second move that took it for a new URL would
        // overwrite the real one in the secret store, which the post below would reveal.
        QCOMPARE(Settings::value(QStringLiteral("automationRules")).toString(), stored);

        const int before = m_server->requestCount();
        // This rule carries the mask, so the runner has to fetch the whole URL from the secret
        // store by the rule's id.
        const QStringList lines = awaitFuture(runAutomationRule(rules.first(), recording(), kSummary));
        QCOMPARE(lines, QStringList{QStringLiteral("Webhook に送りました（127.0.0.1）")});
        QCOMPARE(m_server->requests().mid(before).first().path, QByteArray("/hooks/catch/42/s3cr3t?token=TOKEN-123"));

        // Without the store's value there is an error, never a post to the mask.
        keychainWrite(webhookAccount(rule.id), std::nullopt);
        const QStringList failed = awaitFuture(runAutomationRule(rules.first(), recording(), kSummary));
        QCOMPARE(failed, QStringList{QStringLiteral("Webhook：Webhook の URL を読めませんでした（自動化のルールで入れ直してください）")});
        QCOMPARE(m_server->requestCount(), before + 1);
        Settings::remove(QStringLiteral("automationRules"));
    }

    // With neither a Slack webhook nor a default channel configured, the first delivery reports
    // that it is not set up. The rule's own channel, its webhook and Notion must still go through.
    void settingsSlackUnconfigured()
    {
        keychainWrite(kSlackWebhookAccount, std::nullopt);
        Settings::remove(QStringLiteral("slackChannel"));
        keychainWrite(kNotionTokenAccount, QStringLiteral("secret_tok"));
        Settings::setValue(QStringLiteral("notionDatabase"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        m_claude->script({{kLink, QString(), 0}});
        const int before = m_server->requestCount();

        const QStringList lines = awaitFuture(
            runAutomationRule(allDestinations(m_server->url(QStringLiteral("/hook")).toString()), recording(), kSummary));
        QCOMPARE(lines, (QStringList{
                            QStringLiteral("Slack（Webhook）：送り先が未設定です（設定で Slack の Webhook かチャンネルIDを入れてください）"),
                            QStringLiteral("Slackに送りました：") + kLink,
                            QStringLiteral("Webhook に送りました（127.0.0.1）"),
                            QStringLiteral("Notion にページを作りました")}));
        // The channel gets the minutes, not the raw summary; the webhook the raw summary.
        const auto calls = m_claude->calls();
        QCOMPARE(calls.size(), 1);
        // The prompt ends with the text to send, so comparing the end checks the whole body
        // without repeating the instructions.
        QVERIFY(calls[0].stdinText.endsWith(QStringLiteral("本文:\n") + slackMinutesText(recording(), kSummary)));
        const QList<test::HttpsRequest> requests = m_server->requests().mid(before);
        // One post to the webhook and two requests to Notion; the unconfigured Slack webhook
        // causes none.
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[0].path, QByteArray("/hook"));
        QCOMPARE(QJsonDocument::fromJson(requests[0].body).object().value("summary").toString(), kSummary);
        QVERIFY(requests[1].path.startsWith("/v1/databases/"));
        QCOMPARE(requests[2].path, QByteArray("/v1/pages"));
    }

    // The Slack webhook works here, while the other three fail for different reasons: a refusal
    // from claude, a URL that is not https and a missing Notion token. One failure must not hide
    // or stop the others.
    void everyDestinationFails()
    {
        keychainWrite(kSlackWebhookAccount, m_server->url(QStringLiteral("/services/T0/B0/x")).toString());
        keychainWrite(kNotionTokenAccount, std::nullopt);
        // The answer contains a message link, yet it opens with "失敗:", and that prefix decides
        // that the send failed.
        m_claude->script({{QStringLiteral("失敗: not in channel ") + kLink, QString(), 0}});
        const int before = m_server->requestCount();

        const QStringList lines =
            awaitFuture(runAutomationRule(allDestinations(QStringLiteral("http://example.invalid/hook")), recording(), kSummary));
        QCOMPARE(lines, (QStringList{
                            QStringLiteral("Slackに送りました"),
                            QStringLiteral("Slack（チャンネル）：Slackに送れませんでした：失敗: not in channel ") + kLink,
                            QStringLiteral("Webhook：Webhook の URL は https で始めてください"),
                            QStringLiteral("Notion：Notion のトークンが未設定です（設定で入れてください）")}));
        const QList<test::HttpsRequest> requests = m_server->requests().mid(before);
        // The one request is the Slack webhook's. Without a token, Notion delivery stops before
        // its database lookup.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(requests[0].body).object().value("text").toString(),
                 slackMinutesText(recording(), kSummary));
        QCOMPARE(m_claude->calls().value(0).stdinText.section(QStringLiteral("本文:\n"), 1),
                 slackMinutesText(recording(), kSummary));
    }

    void secretServiceUnreadable()
    {
        // The store answers nothing: the settings' webhook may exist, so the
        // text must not silently go to the default channel instead.
        struct Unreadable final : SecretStore {
            Error failure{QStringLiteral("SecretStore"), 1, QStringLiteral("キーリングを使えませんでした：ロックされています")};
            // This returns the same value as for a secret that does not exist. Only readChecked
            // lets the caller tell a locked store from an empty one.
            std::optional<QString> read(const QString &, const QString &) override { return std::nullopt; }
            Result<std::optional<QString>> readChecked(const QString &, const QString &) override { return failure; }
            Result<void> write(const QString &, const QString &, const QString &) override { return failure; }
            Result<void> remove(const QString &, const QString &) override { return failure; }
        } unreadable;
        Settings::setValue(QStringLiteral("slackChannel"), QStringLiteral("C7"));
        // script() also starts a new call log; the empty log expected at the end depends on that,
        // since earlier tests made calls.
        m_claude->script({{kLink, QString(), 0}});
        setSecretStore(&unreadable);
        AutomationRule rule;
        rule.toSlackWebhook = true;
        const QStringList lines = awaitFuture(runAutomationRule(rule, recording(), kSummary));
        // The store lives on this function's stack, and a failing QCOMPARE returns at once.
        // Resetting it before the checks keeps later tests from using a dangling pointer.
        setSecretStore(nullptr);
        Settings::remove(QStringLiteral("slackChannel"));
        QCOMPARE(lines, QStringList{QStringLiteral("Slack（Webhook）：Slackに送れませんでした：キーリングを使えませんでした：ロックされています")});
        QVERIFY(m_claude->calls().isEmpty());
    }

    void noDestinations()
    {
        const int before = m_server->requestCount();
        m_claude->script({{kLink, QString(), 0}});
        AutomationRule rule;
        rule.toSlackWebhook = false;
        QVERIFY(awaitFuture(runAutomationRule(rule, recording(), kSummary)).isEmpty());
        // Keeps the event loop running after the result is in, so a late post would still be
        // counted.
        QTest::qWait(200);
        QCOMPARE(m_server->requestCount(), before);
        QVERIFY(m_claude->calls().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestAutomationRunner)
#include "tst_automationrunner.moc"
