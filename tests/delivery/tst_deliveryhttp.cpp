/*
 * Runs the Slack, Notion and generic webhook deliveries against a local HTTPS server and checks
 * both what goes over the wire and the text the user gets back. A test queues replies or sets a
 * handler on the server, stores a destination in the keychain or settings, waits for the
 * delivery's future, then reads the requests the server recorded. The server, the service
 * endpoints, the keychain and the settings are shared state, which init() resets before every test
 * and data row. A refusal must also leave the request count at zero, so those tests pause before
 * counting.
 */
#include "Vintrel/delivery/deliverynet.h"
#include "Vintrel/delivery/notion.h"
#include "Vintrel/delivery/serviceendpoints_testing.h"
#include "Vintrel/delivery/slackdelivery.h"
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/delivery/webhook.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/httprequest.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "delivery/deliverytestkit.h"
#include "support/hostilelibrary.h"
#include "support/httpsserver.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace vintrel;
using test::HttpsReply;
using test::awaitFuture;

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

// The bare 32-digit form, which is also what must appear in the request path and in the page's
// parent. notionPage() configures the same id with dashes and expects this form back.
const QString kDatabaseId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Shared sample whose fractions expose rounding: 02:30:00.750Z must be sent as 02:30:00Z, and
// 3599.9 seconds must become 3599, where rounding would give 3600. The id also decides the
// recording's folder, so files that one test writes there would be picked up by others that use
// this sample.
Recording recording()
{
    Recording r;
    r.id = QStringLiteral("2025-06-01-113000");
    r.title = QStringLiteral("週次定例");
    r.setDateTime(QDateTime::fromString(QStringLiteral("2025-06-01T02:30:00.750Z"), Qt::ISODate));
    r.duration = 3599.9;
    return r;
}

// A body that does not parse, or is not an object, gives an empty object. A wrong request then
// shows up as a failed comparison of its members, not as a crash.
QJsonObject json(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// Builds a database description with a title and a rich_text property, plus the optional date and
// multi_select ones. The rich_text property is there to be ignored: no expected page fills it in.
QByteArray databaseBody(bool withDate, bool withTags)
{
    QJsonObject props{{QStringLiteral("名前"), QJsonObject{{"id", "title"}, {"type", "title"}}},
                      {QStringLiteral("メモ"), QJsonObject{{"type", "rich_text"}}}};
    if (withDate)
        props.insert(QStringLiteral("日付"), QJsonObject{{"type", "date"}});
    if (withTags)
        props.insert(QStringLiteral("タグ"), QJsonObject{{"type", "multi_select"}});
    return QJsonDocument(QJsonObject{{"object", "database"}, {"properties", props}}).toJson();
}
} // namespace

// Qt Test runs the private slots in order of declaration, feeds each test from its _data function
// of the same name, and calls init() before every row. A failed check returns from the current
// function only, so state that must be restored has to be restored before the checks or by the
// next init().
class TestDeliveryHttp : public QObject {
    Q_OBJECT

    std::unique_ptr<test::HttpsServer> m_server;
    QString m_home;

    // Points Slack and Notion at the current server. The address belongs to one server instance,
    // so this has to run again whenever m_server is replaced. The Slack prefix ends in a slash,
    // which makes any path on this server pass as a webhook URL.
    void useServerAsServices()
    {
        ServiceEndpoints e;
        e.slackWebhookPrefix = m_server->url(QStringLiteral("/")).toString();
        e.notionApi = m_server->url();
        testing::setServiceEndpoints(e);
    }

    // Waits a moment so that a request that should not come has had its chance.
    int requestsAfterPause(int ms = 300)
    {
        QTest::qWait(ms);
        return m_server->requestCount();
    }

private slots:
    // The fresh home comes first, before anything reads or writes settings and recordings. The
    // test CA is installed once from this first server, although init() replaces the server before
    // the first test; the later servers rely on the same CA being trusted.
    void initTestCase()
    {
        m_home = test::useFreshHome();
        m_server = std::make_unique<test::HttpsServer>();
        QVERIFY(m_server->start());
        test::installTestCa(*m_server);
    }

    // A new server starts with no queued replies, no handler and a request count of zero, so one
    // row's traffic cannot leak into the next.
    void init()
    {
        m_server = std::make_unique<test::HttpsServer>();
        QVERIFY(m_server->start());
        useServerAsServices();
        // Keychain entries and settings outlive the server, so they are cleared by hand.
        // slackOldSettingMoves(), for example, ends with its URL in the keychain, and without this
        // the next Slack test would start with a destination already configured.
        keychainWrite(kSlackWebhookAccount, std::nullopt);
        keychainWrite(kNotionTokenAccount, std::nullopt);
        Settings::remove(QStringLiteral("slackWebhook"));
        Settings::remove(QStringLiteral("slackChannel"));
        Settings::remove(QStringLiteral("notionDatabase"));
    }

    // Most refused rows change one thing in a good URL. The look-alike host starts with the same
    // characters up to ".com", so a comparison that stopped there would accept it. "blank inside"
    // and "bad escape" have the right beginning and must fail on form: %zz is not a hexadecimal
    // escape.
    void slackWebhookCheck_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("usable");
        QTest::newRow("slack") << "https://hooks.slack.com/services/T0/B0/xyz" << true;
        QTest::newRow("plain http") << "http://hooks.slack.com/services/T0/B0/xyz" << false;
        QTest::newRow("upper-case scheme") << "HTTPS://hooks.slack.com/services/x" << false;
        QTest::newRow("look-alike host") << "https://hooks.slack.com.example.net/x" << false;
        QTest::newRow("user info") << "https://me@hooks.slack.com/x" << false;
        QTest::newRow("blank inside") << "https://hooks.slack.com/services/a b" << false;
        QTest::newRow("bad escape") << "https://hooks.slack.com/%zz" << false;
        QTest::newRow("empty") << "" << false;
    }
    void slackWebhookCheck()
    {
        QFETCH(QString, url);
        QFETCH(bool, usable);
        // Default endpoints bring back the real Slack prefix, since with the test server's prefix
        // even the good row would be refused. If the comparison below fails, the last line is
        // skipped, but init() sets the test endpoints again before the next row.
        testing::setServiceEndpoints(ServiceEndpoints());
        QCOMPARE(usableSlackWebhook(url).has_value(), usable);
        useServerAsServices();
    }

    // Success for Slack means exactly 200. The 201 row would pass under a general 2xx test, which
    // is the rule webhookStatus_data() expects for the generic webhook. The domain column is
    // compared for failures only.
    void slackWebhook_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("domain");
        QTest::newRow("200") << 200 << "Slackに送りました" << "";
        QTest::newRow("500") << 500 << "Slackに送れませんでした（Webhook）" << "Outbound";
        QTest::newRow("201 is not 200") << 201 << "Slackに送れませんでした（Webhook）" << "Outbound";
    }
    void slackWebhook()
    {
        QFETCH(int, status);
        QFETCH(QString, expected);
        QFETCH(QString, domain);
        m_server->enqueue(reply(status, "ok"));
        keychainWrite(kSlackWebhookAccount, m_server->url(QStringLiteral("/services/T0/B0/xyz")).toString());
        // Holds a line break, quotes, an ampersand and a tag, so that escaping shows. The expected
        // body is the plain compact JSON of this text, so it must get JSON escaping and nothing
        // more, such as HTML entities.
        const QString text = QStringLiteral("*【議事録】*\n\"引用\" & <b>");
        const Result<QString> result = awaitFuture(sendToSlack(text));
        QCOMPARE(result ? *result : result.error().message, expected);
        if (!result)
            QCOMPARE(result.error().domain, domain);
        QCOMPARE(m_server->requestCount(), 1);
        const test::HttpsRequest request = m_server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/services/T0/B0/xyz"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.body, QJsonDocument(QJsonObject{{"text", text}}).toJson(QJsonDocument::Compact));
        // The message must be the only member, so an added field such as a user name or channel
        // would fail here.
        QCOMPARE(json(request.body).keys(), QStringList{"text"});
    }

    void slackWebhookClosedPort()
    {
        // Listening without a port number lets the system choose a free one; closing the probe
        // leaves a port where nothing answers, and the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        ServiceEndpoints e;
        // The prefix has to name the closed port as well. Otherwise the URL would be turned down
        // by the prefix check, and the test would see a configuration error in place of a
        // connection error.
        e.slackWebhookPrefix = QStringLiteral("https://127.0.0.1:%1/").arg(port);
        testing::setServiceEndpoints(e);
        keychainWrite(kSlackWebhookAccount, e.slackWebhookPrefix + QStringLiteral("services/x"));
        const Result<QString> result = awaitFuture(sendToSlack(QStringLiteral("x")));
        QVERIFY(!result);
        // "Outbound" marks errors the delivery code words itself, such as a missing setting or an
        // unwelcome status. A connection that fails must keep a different domain, along with some
        // text to show.
        QVERIFY(result.error().domain != QStringLiteral("Outbound"));
        QVERIFY(!result.error().message.isEmpty());
    }

    void slackNotConfigured()
    {
        // A plain-http URL is passed over; with no channel either, nothing is configured.
        keychainWrite(kSlackWebhookAccount, m_server->url(QStringLiteral("/x")).toString().replace("https:", "http:"));
        const Result<QString> result = awaitFuture(sendToSlack(QStringLiteral("x")));
        QVERIFY(!result);
        QCOMPARE(result.error().message,
                 QStringLiteral("送り先が未設定です（設定で Slack の Webhook かチャンネルIDを入れてください）"));
        QCOMPARE(result.error().domain, QStringLiteral("Outbound"));
        // The label must agree with sending: when nothing usable is configured there is no
        // destination to name either.
        QCOMPARE(awaitFuture(slackDestinationLabelAsync()), std::nullopt);
        QCOMPARE(requestsAfterPause(), 0);
    }

    // A webhook URL in the old plain setting must still work, and must end up in the keychain with
    // the setting gone. init() has emptied the keychain, so the URL can come from the setting
    // only. The move is checked after both the label and the send, so either of them may have done
    // it.
    void slackOldSettingMoves()
    {
        m_server->enqueue(reply(200));
        const QString url = m_server->url(QStringLiteral("/services/old")).toString();
        Settings::setValue(QStringLiteral("slackWebhook"), url);
        QCOMPARE(awaitFuture(slackDestinationLabelAsync()), std::optional<QString>(QStringLiteral("Slack（Webhook）")));
        const Result<QString> result = awaitFuture(sendToSlack(QStringLiteral("x")));
        QVERIFY(result);
        QCOMPARE(m_server->requests().first().path, QByteArray("/services/old"));
        QCOMPARE(keychainRead(kSlackWebhookAccount), std::optional<QString>(url));
        QVERIFY(!Settings::contains(QStringLiteral("slackWebhook")));
    }

    // The token is checked before the id: "neither" and "id only" both expect the token message.
    // Dashes and blanks are dropped before the id is judged, so " -- " counts as missing, not
    // malformed. Without its dashes the "31" row has 8+4+4+4+11 = 31 digits. The "hostile id" row
    // ends in 32 valid digits, so the whole value must match, not just a part of it.
    void notionUnconfigured_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("expected");
        const QString noToken = QStringLiteral("Notion のトークンが未設定です（設定で入れてください）");
        const QString noId = QStringLiteral("Notion のデータベースIDが未設定です");
        const QString badId = QStringLiteral("Notion のデータベースIDの形が違います（32桁の0〜9とa〜fで入れてください）");
        QTest::newRow("neither") << "" << "" << noToken;
        QTest::newRow("token only") << "secret_tok" << "" << noId;
        QTest::newRow("only dashes and blanks") << "secret_tok" << " -- " << noId;
        QTest::newRow("id only") << "" << kDatabaseId << noToken;
        QTest::newRow("31 after dashes") << "secret_tok" << "01234567-89ab-cdef-0123-456789abcde" << badId;
        QTest::newRow("33 digits") << "secret_tok" << "0123456789abcdef0123456789abcdef0" << badId;
        QTest::newRow("not hex") << "secret_tok" << "0123456789abcdef0123456789abcdeg" << badId;
        QTest::newRow("hostile id") << "secret_tok" << "../../v1/pages?parent=x#0123456789abcdef0123456789abcdef"
                                    << badId;
        QTest::newRow("encoded hostile id") << "secret_tok" << "%2e%2e%2fv1%2fpages0123456789abcdef0123456789" << badId;
    }
    void notionUnconfigured()
    {
        QFETCH(QString, token);
        QFETCH(QString, database);
        QFETCH(QString, expected);
        keychainWrite(kNotionTokenAccount, token);
        Settings::setValue(QStringLiteral("notionDatabase"), database);
        // A good database reply waits in the queue, so a request that slipped out would be
        // answered normally and be seen in the count below.
        m_server->enqueue(reply(200, databaseBody(true, true)));
        const Result<QString> result = awaitFuture(createNotionPage(recording(), QStringLiteral("x")));
        QVERIFY(!result);
        QCOMPARE(result.error().message, expected);
        QCOMPARE(result.error().domain, QStringLiteral("Outbound"));
        QCOMPARE(requestsAfterPause(), 0);
    }

    // Follows a full delivery: a GET reads the database to learn its properties, then a POST
    // creates the page. Replies are handed out in the order they are queued, so the database
    // description must be queued before the page's answer.
    void notionPage()
    {
        keychainWrite(kNotionTokenAccount, QStringLiteral("secret_tok"));
        Settings::setValue(QStringLiteral("notionDatabase"), QStringLiteral("01234567-89ab-cdef-0123-456789abcdef"));
        m_server->enqueue(reply(200, databaseBody(true, true)));
        m_server->enqueue(reply(200, "{}"));
        Recording r = recording();
        r.tags = QStringList{QStringLiteral("営業"), QStringLiteral("定例")};
        QStringList summary;
        // Makes 150 text lines and, after every fourth from the first on, an empty line and one of
        // blanks including the ideographic space U+3000. With the long line inserted below that is
        // 151 lines of text among 76 blank ones, enough to pass the limit of 100 blocks even after
        // the blanks are dropped.
        for (int i = 0; i < 150; ++i) {
            summary << (i == 0 ? QStringLiteral("# 議事録") : QStringLiteral("- 項目%1").arg(i));
            if (i % 4 == 0 && i < 160)
                summary << QString() << QStringLiteral(" \t\u3000");
        }
        // Index 5 falls right after 項目2: the list begins 議事録, two blank lines, 項目1, 項目2. Without
        // the blanks the long line is block 3, and 項目3 moves to block 4.
        summary.insert(5, QString(2500, u'長'));
        const Result<QString> result = awaitFuture(createNotionPage(r, summary.join(u'\n')));
        QVERIFY2(result, qPrintable(result ? QString() : result.error().message));
        QCOMPARE(*result, QStringLiteral("Notion にページを作りました"));

        QCOMPARE(m_server->requestCount(), 2);
        const test::HttpsRequest get = m_server->requests().at(0);
        QCOMPARE(get.method, QByteArray("GET"));
        QCOMPARE(get.path, QByteArray("/v1/databases/0123456789abcdef0123456789abcdef"));
        QCOMPARE(get.header("Authorization"), QByteArray("Bearer secret_tok"));
        QCOMPARE(get.header("Notion-Version"), QByteArray("2022-06-28"));
        // Reading the database carries no body; the two requests share the token and the version
        // header.
        QVERIFY(get.body.isEmpty());

        const test::HttpsRequest post = m_server->requests().at(1);
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.path, QByteArray("/v1/pages"));
        QCOMPARE(post.header("Authorization"), QByteArray("Bearer secret_tok"));
        QCOMPARE(post.header("Notion-Version"), QByteArray("2022-06-28"));
        QCOMPARE(post.header("Content-Type"), QByteArray("application/json"));
        const QJsonObject page = json(post.body);
        // QJsonObject returns its keys sorted, so the expected list is in alphabetical order
        // whatever order the page was built in.
        QCOMPARE(page.keys(), (QStringList{"children", "parent", "properties"}));
        QCOMPARE(page.value("parent").toObject(), (QJsonObject{{"database_id", kDatabaseId}}));
        // Each value takes the shape of its property type: title is a list of text objects, date
        // has a start, multi_select is a list of names in the recording's order. The start time is
        // in UTC with the .750 cut off. メモ is absent although the database has it.
        const QJsonObject expectedProps{
            {QStringLiteral("名前"),
             QJsonObject{{"title", QJsonArray{QJsonObject{{"text", QJsonObject{{"content", QStringLiteral("週次定例")}}}}}}}},
            {QStringLiteral("日付"), QJsonObject{{"date", QJsonObject{{"start", "2025-06-01T02:30:00Z"}}}}},
            {QStringLiteral("タグ"),
             QJsonObject{{"multi_select", QJsonArray{QJsonObject{{"name", QStringLiteral("営業")}},
                                                     QJsonObject{{"name", QStringLiteral("定例")}}}}}}};
        QCOMPARE(page.value("properties").toObject(), expectedProps);

        const QJsonArray children = page.value("children").toArray();
        // 151 lines of text are cut to 100 blocks, and the page is still created and reported as a
        // success.
        QCOMPARE(children.size(), 100);
        // A block keeps its text under a member named after its own type, as in
        // {"type":"heading_2","heading_2":{"rich_text":[...]}}, so the type is read first and used
        // as the key. A missing level gives an empty string, which fails the comparison.
        const auto content = [&](int i) {
            const QJsonObject b = children.at(i).toObject();
            return b.value(b.value("type").toString()).toObject().value("rich_text").toArray().at(0).toObject()
                .value("text").toObject().value("content").toString();
        };
        QCOMPARE(children.at(0).toObject().value("type").toString(), QStringLiteral("heading_2"));
        QCOMPARE(content(0), QStringLiteral("議事録"));
        // Kept lines in order: the long line is the 4th non-blank one (after 議事録, 項目1, 項目2).
        QCOMPARE(content(3), QString(1900, u'長'));
        // From block 4 on, block n holds 項目(n-1), because the heading and the long line take two
        // places while the items count from 1. Block 99 is therefore 項目98; blanks kept as blocks
        // would give a smaller number. The leading "- " must be gone too.
        QCOMPARE(content(99), QStringLiteral("項目98"));
    }

    // A property is sent only when both sides have it. The first row has tags and a date but a
    // database that takes neither; the second has a database with tags but a recording without,
    // and expects the property to be left out, not sent as an empty list.
    void notionPageShapes_data()
    {
        QTest::addColumn<bool>("dbDate");
        QTest::addColumn<bool>("dbTags");
        QTest::addColumn<bool>("recordingTags");
        QTest::addColumn<QStringList>("expectedKeys");
        QTest::newRow("title only database") << false << false << true << QStringList{QStringLiteral("名前")};
        QTest::newRow("recording without tags") << true << true << false
                                                << QStringList{QStringLiteral("名前"), QStringLiteral("日付")};
    }
    void notionPageShapes()
    {
        QFETCH(bool, dbDate);
        QFETCH(bool, dbTags);
        QFETCH(bool, recordingTags);
        QFETCH(QStringList, expectedKeys);
        keychainWrite(kNotionTokenAccount, QStringLiteral("secret_tok"));
        Settings::setValue(QStringLiteral("notionDatabase"), kDatabaseId);
        m_server->enqueue(reply(200, databaseBody(dbDate, dbTags)));
        m_server->enqueue(reply(200, "{}"));
        Recording r = recording();
        if (recordingTags)
            r.tags = QStringList{QStringLiteral("a")};
        else
            r.tags = QStringList{};
        QVERIFY(awaitFuture(createNotionPage(r, QStringLiteral("本文"))));
        QStringList keys = json(m_server->requests().at(1).body).value("properties").toObject().keys();
        // QJsonObject::keys() comes back sorted, so the expected names need the same order before
        // the lists are compared.
        std::sort(expectedKeys.begin(), expectedKeys.end());
        QCOMPARE(keys, expectedKeys);
    }

    // A postStatus of 0 means that the delivery must stop after reading the database, so no second
    // reply is queued and one request is expected. Valid JSON of the wrong shape, like [1] or {},
    // gets the fixed message, while text that is not JSON gets the parser's error. A 201 fails
    // even with a good body, and one property that is not an object spoils the whole description
    // although the title is there.
    void notionFailures_data()
    {
        QTest::addColumn<int>("getStatus");
        QTest::addColumn<QByteArray>("getBody");
        QTest::addColumn<int>("postStatus");
        QTest::addColumn<QByteArray>("postBody");
        QTest::addColumn<QString>("expected"); // "" = the JSON parse error
        QTest::addColumn<int>("requests");
        const QString unreadable = QStringLiteral("Notion のデータベースを読めませんでした（共有の設定とIDを確かめてください）");
        const QByteArray db = databaseBody(true, true);
        QTest::newRow("database 404") << 404 << QByteArray("{\"object\":\"error\"}") << 0 << QByteArray() << unreadable << 1;
        QTest::newRow("database 201") << 201 << db << 0 << QByteArray() << unreadable << 1;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>hi</html>") << 0 << QByteArray() << QString() << 1;
        QTest::newRow("array") << 200 << QByteArray("[1]") << 0 << QByteArray() << unreadable << 1;
        QTest::newRow("empty object") << 200 << QByteArray("{}") << 0 << QByteArray() << unreadable << 1;
        QTest::newRow("member not an object")
            << 200 << QByteArray("{\"properties\":{\"名前\":{\"type\":\"title\"},\"x\":3}}") << 0 << QByteArray() << unreadable << 1;
        QTest::newRow("no title")
            << 200 << QByteArray("{\"properties\":{\"日付\":{\"type\":\"date\"}}}") << 0 << QByteArray() << unreadable << 1;
        // The opening {"message":" takes 12 characters, so the 160 shown are those and 148 of the
        // 200 誤. The limit counts characters of the decoded text: cutting at 160 bytes would stop
        // far earlier, since each 誤 takes three bytes in UTF-8.
        const QByteArray longBody = "{\"message\":\"" + QString(200, u'誤').toUtf8() + "\"}";
        QTest::newRow("page 201") << 200 << db << 201 << longBody
                                  << QStringLiteral("Notion にページを作れませんでした：")
                                         + QString::fromUtf8(longBody).left(160)
                                  << 2;
        // A body that is not valid UTF-8 adds nothing after the colon; replacement characters in
        // the message would fail the comparison.
        QTest::newRow("page 400 not UTF-8") << 200 << db << 400 << QByteArray("\xff\xfe bad")
                                            << QStringLiteral("Notion にページを作れませんでした：") << 2;
    }
    void notionFailures()
    {
        QFETCH(int, getStatus);
        QFETCH(QByteArray, getBody);
        QFETCH(int, postStatus);
        QFETCH(QByteArray, postBody);
        QFETCH(QString, expected);
        QFETCH(int, requests);
        keychainWrite(kNotionTokenAccount, QStringLiteral("secret_tok"));
        Settings::setValue(QStringLiteral("notionDatabase"), kDatabaseId);
        m_server->enqueue(reply(getStatus, getBody));
        // Queued only when a page request is expected. In the other rows the count at the end
        // shows that the delivery went no further than the database.
        if (postStatus)
            m_server->enqueue(reply(postStatus, postBody));
        const Result<QString> result = awaitFuture(createNotionPage(recording(), QStringLiteral("x")));
        QVERIFY(!result);
        if (expected.isEmpty()) {
            QCOMPARE(result.error().domain, QStringLiteral("JSON"));
            QVERIFY(!result.error().message.isEmpty());
        } else {
            QCOMPARE(result.error().message, expected);
        }
        QCOMPARE(requestsAfterPause(), requests);
    }

    // Compares the entire JSON object, so a missing, renamed or extra member fails. Memo and
    // transcript come from files in the recording's folder, which is why they are written first.
    // The tags stay in the order "b", "a", and the memo keeps its final line break.
    void webhookBodyMembers()
    {
        Recording r = recording();
        r.group = QStringLiteral("営業");
        r.tags = QStringList{QStringLiteral("b"), QStringLiteral("a")};
        r.attendees = QStringList{QStringLiteral("太郎 <t@x.jp>")};
        QVERIFY(QDir().mkpath(r.folderPath()));
        QVERIFY(writeFileAtomically(r.filePath(QStringLiteral("memo.txt")), QStringLiteral("メモ\n").toUtf8()));
        QVERIFY(writeFileAtomically(r.filePath(QStringLiteral("transcript.txt")),
                                    QStringLiteral("[00:01] 自分：こんにちは").toUtf8()));
        // 204 has no body, yet counts as delivered.
        m_server->enqueue(reply(204));
        const QString url = m_server->url(QStringLiteral("/catch/1?k=v")).toString();
        const Result<QString> result = awaitFuture(postRecordingToWebhook(url, r, QStringLiteral("## まとめ")));
        // The message names only the host: port, path and query, where such URLs often carry a
        // key, are left out.
        QCOMPARE(result ? *result : result.error().message, QStringLiteral("Webhook に送りました（127.0.0.1）"));
        const test::HttpsRequest request = m_server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/catch/1?k=v"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QVERIFY(request.header("Authorization").isEmpty());
        const QJsonObject body = json(request.body);
        QCOMPARE(body, (QJsonObject{{"id", r.id},
                                    {"title", QStringLiteral("週次定例")},
                                    {"date", "2025-06-01T02:30:00Z"},
                                    {"duration_sec", 3599},
                                    {"folder", QStringLiteral("営業")},
                                    {"tags", QJsonArray{"b", "a"}},
                                    {"attendees", QJsonArray{QStringLiteral("太郎 <t@x.jp>")}},
                                    {"summary", QStringLiteral("## まとめ")},
                                    {"memo", QStringLiteral("メモ\n")},
                                    {"transcript", QStringLiteral("[00:01] 自分：こんにちは")}}));
        // An integer on the wire, not 3599.0.
        QVERIFY(request.body.contains("\"duration_sec\":3599,") || request.body.contains("\"duration_sec\":3599}"));
        // Other tests post the same sample recording, and the home directory is shared by the
        // whole run, so files left here would end up in their bodies.
        QVERIFY(QDir(r.folderPath()).removeRecursively());
    }

    // With no folder on disk all ten members are still present, as empty strings and arrays, so a
    // receiver need not test for missing ones. An unusable duration (NaN) becomes 0, and -1.5
    // becomes -1 because the fraction is cut towards zero; rounding down would give -2.
    void webhookBareRecording()
    {
        Recording r = recording();
        r.id = QStringLiteral("no-folder-here");
        const QJsonObject body = webhookBody(r, QString());
        QCOMPARE(body.size(), 10);
        QCOMPARE(body.value("folder"), QJsonValue(QString()));
        QCOMPARE(body.value("tags"), QJsonValue(QJsonArray()));
        QCOMPARE(body.value("attendees"), QJsonValue(QJsonArray()));
        QCOMPARE(body.value("memo"), QJsonValue(QString()));
        QCOMPARE(body.value("transcript"), QJsonValue(QString()));
        r.duration = std::numeric_limits<double>::quiet_NaN();
        QCOMPARE(webhookBody(r, QString()).value("duration_sec").toInteger(), 0);
        r.duration = -1.5;
        QCOMPARE(webhookBody(r, QString()).value("duration_sec").toInteger(), -1);
    }

    // Rows 299 and 300 sit on the two sides of the limit: the generic webhook accepts 2xx, and a
    // refused status is shown as a number without the reply's body.
    void webhookStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        QTest::newRow("200") << 200 << "Webhook に送りました（127.0.0.1）";
        QTest::newRow("299") << 299 << "Webhook に送りました（127.0.0.1）";
        QTest::newRow("300") << 300 << "送れませんでした（300）";
        QTest::newRow("404") << 404 << "送れませんでした（404）";
        QTest::newRow("500") << 500 << "送れませんでした（500）";
    }
    void webhookStatus()
    {
        QFETCH(int, status);
        QFETCH(QString, expected);
        m_server->enqueue(reply(status, "whatever"));
        const Result<QString> result =
            awaitFuture(postRecordingToWebhook(m_server->url(QStringLiteral("/h")).toString(), recording(), QString()));
        QCOMPARE(result ? *result : result.error().message, expected);
    }

    void webhookRefused_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("http") << "http://";
        QTest::newRow("upper-case HTTPS") << "HTTPS://";
        QTest::newRow("mixed-case") << "Https://";
        QTest::newRow("no scheme") << "";
    }
    void webhookRefused()
    {
        QFETCH(QString, scheme);
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        m_server->enqueue(reply(200));
        // Two listeners cover both ways a refused URL could still go out: a plain connection would
        // reach the TCP socket, and a URL silently turned into https would reach the TLS server.
        for (const quint16 port : {plain.serverPort(), m_server->port()}) {
            const QString url = scheme + QStringLiteral("127.0.0.1:%1/h").arg(port);
            const Result<QString> result = awaitFuture(postRecordingToWebhook(url, recording(), QString()));
            QVERIFY(!result);
            QCOMPARE(result.error().message, QStringLiteral("Webhook の URL は https で始めてください"));
        }
        // The socket reports a waiting connection even when it carries no data, so this catches a
        // mere connection attempt that a request count would miss.
        QVERIFY(!plain.waitForNewConnection(200));
        QCOMPARE(requestsAfterPause(), 0);
    }

    void webhookUnreachable()
    {
        // Finds a free port and closes it again, as in slackWebhookClosedPort(). The URL itself is
        // acceptable, so the error has to come from the connection and not from the delivery's own
        // checks.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        const Result<QString> result =
            awaitFuture(postRecordingToWebhook(QStringLiteral("https://127.0.0.1:%1/h").arg(port), recording(), QString()));
        QVERIFY(!result);
        QVERIFY(result.error().domain != QStringLiteral("Outbound"));
    }


    // A reply that never ends is cut after a small head: the delivery ends
    // at once with the status it got, and memory stays where it was.
    void endlessReplyBodyIsNotRead()
    {
        test::HttpsReply endless = reply(200);
        // 64 GiB in all. The cast to qint64 is needed because 64 << 30 does not fit in an int.
        endless.streamBytes = qint64(64) << 30;
        endless.announceLength = false;
        // A handler answers every request alike, which suits the two requests made here: the
        // delivery and the direct send.
        m_server->setHandler([endless](const test::HttpsRequest &) { return endless; });
        const qint64 before = test::peakMemoryKb();
        const Result<QString> result =
            awaitFuture(postRecordingToWebhook(m_server->url(QStringLiteral("/h")).toString(), recording(), QString()));
        QCOMPARE(result ? *result : result.error().message, QStringLiteral("Webhook に送りました（127.0.0.1）"));
        // Sends once more below the delivery layer, where the reply itself can be examined: the
        // status is kept, the body is marked as cut, and its size stays within the head limit.
        const HttpReply direct = net::send(QNetworkRequest(m_server->url(QStringLiteral("/h"))), "POST", "{}");
        QCOMPARE(direct.status, std::optional<int>(200));
        QVERIFY(direct.bodyCut);
        QVERIFY(direct.body.size() <= net::kReplyHeadBytes);
        // The figures are in KB, so 64 * 1024 allows 64 MB of growth. Since the peak is measured,
        // a buffer that was filled and freed again would still count.
        QVERIFY2(test::peakMemoryKb() - before < 64 * 1024, qPrintable(QString::number(test::peakMemoryKb() - before)));
    }

    // A failing reply that never ends still ends the delivery at once.
    void errorTextFromTheHead()
    {
        test::HttpsReply failing = reply(400);
        failing.streamBytes = qint64(64) << 30;
        failing.streamPrefix = "{\"message\":\"壊れた要求\"";
        failing.announceLength = false;
        m_server->setHandler([failing](const test::HttpsRequest &) { return failing; });
        keychainWrite(kNotionTokenAccount, QStringLiteral("secret_tok"));
        Settings::setValue(QStringLiteral("notionDatabase"), kDatabaseId);
        const Result<QString> notion = awaitFuture(createNotionPage(recording(), QStringLiteral("x")));
        QVERIFY(!notion);
        // The 400 answers the database lookup, the first request, so the fixed text is expected
        // and the message in the reply's first bytes does not appear in it. The body's text is
        // quoted only when creating the page fails, as in notionFailures_data().
        QCOMPARE(notion.error().message,
                 QStringLiteral("Notion のデータベースを読めませんでした（共有の設定とIDを確かめてください）"));
    }

    // A server that takes the request and never answers: the total limit ends
    // the request even when the idle limit is far away, and says so in Japanese.
    void timeoutsSaySo_data()
    {
        // In each row 800 ms is the limit that has to act. In the first the idle limit is ten
        // minutes, as long as the server's own delay, so it cannot be what ends the request in
        // time.
        QTest::addColumn<int>("idleMs");
        QTest::addColumn<int>("totalMs");
        QTest::newRow("total limit") << 600000 << 800;
        QTest::newRow("idle limit") << 800 << 0;
    }
    void timeoutsSaySo()
    {
        QFETCH(int, idleMs);
        QFETCH(int, totalMs);
        test::HttpsReply silent = reply(200, "late");
        silent.delayMs = 600000;
        m_server->setHandler([silent](const test::HttpsRequest &) { return silent; });
        QElapsedTimer timer;
        timer.start();
        // The reply given up on is not read afterwards (Qt would warn).
        static QStringList warnings;
        warnings.clear();
        static QtMessageHandler previous = nullptr;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            warnings << text;
            previous(type, context, text);
        });
        const HttpReply r = sendBlocking(QNetworkRequest(m_server->url(QStringLiteral("/slow"))), "POST", "{}", idleMs,
                                         false, 1024, totalMs);
        // Put back before the checks, because a failed check returns at once and would leave this
        // handler installed for the tests that follow.
        qInstallMessageHandler(previous);
        QVERIFY2(!warnings.join(u'\n').contains(QStringLiteral("device not open")), qPrintable(warnings.join(u'\n')));
        // With no answer there is no status at all, and the error carries the shared timeout text,
        // the same for both limits.
        QVERIFY(!r.status);
        QVERIFY(r.error);
        QCOMPARE(r.error->message, httpTimeoutText());
        QVERIFY(r.error->message.contains(QStringLiteral("時間内に応答がありませんでした")));
        // Half of the server's ten-minute delay: a request that had waited for the late reply
        // would fail here, while a slow machine has ample room.
        QVERIFY(timer.elapsed() < 300000);
    }


    // What a rule posts is read under the library's rules: a transcript or
    // memo linked out of the root is not sent, a FIFO does not hang the
    // delivery, a huge transcript goes out only up to its cap.
    void webhookSendsOnlyWhatIsInside()
    {
        // Has to outlive the three deliveries, since the directory and its files are deleted when
        // the function returns.
        QTemporaryDir outside;
        test::makeHostileLibrary(recordingsRoot(), outside.path());
        m_server->setHandler([](const test::HttpsRequest &) { return reply(200); });
        // Each delivery is awaited before the next starts, so requests 0, 1 and 2 belong to the
        // plain, FIFO and long recordings in that order. Content that may not be read is no reason
        // to fail: the delivery succeeds and sends an empty text in its place.
        for (const QString &id : {test::kPlainId, test::kFifoId, test::kLongId}) {
            Recording r = recording();
            r.id = id;
            const Result<QString> result =
                awaitFuture(postRecordingToWebhook(m_server->url(QStringLiteral("/h")).toString(), r, QString()));
            QVERIFY2(result, qPrintable(result ? QString() : result.error().message));
        }
        QVERIFY(m_server->waitForRequests(3));
        const QList<test::HttpsRequest> requests = m_server->requests();
        for (const test::HttpsRequest &request : requests)
            QVERIFY(!request.body.contains(test::kSecret));
        QCOMPARE(json(requests.at(0).body).value("transcript").toString(), QString());
        QCOMPARE(json(requests.at(0).body).value("memo").toString(), QString());
        QCOMPARE(json(requests.at(1).body).value("transcript").toString(), QString());
        const QString sent = json(requests.at(2).body).value("transcript").toString();
        // The start is present and the marker at the tail is not, so the text was cut at the end
        // and not dropped as a whole.
        QVERIFY(sent.startsWith(test::kLongFirstLine));
        QVERIFY(!sent.contains(QStringLiteral("tail-marker")));
    }

    void noRedirectIsFollowed()
    {
        // The redirect leads back to the same server, so a client that followed it would be
        // noticed both in the count and by its path. 307 is the strict case: it asks for the same
        // method and body again, which would hand the message to the new address.
        const QByteArray elsewhere = m_server->url(QStringLiteral("/elsewhere")).toEncoded();
        m_server->setHandler([elsewhere](const test::HttpsRequest &) {
            return reply(307, "moved", {{"Location", elsewhere}});
        });
        keychainWrite(kSlackWebhookAccount, m_server->url(QStringLiteral("/services/a")).toString());
        keychainWrite(kNotionTokenAccount, QStringLiteral("secret_tok"));
        Settings::setValue(QStringLiteral("notionDatabase"), kDatabaseId);

        Result<QString> slack = awaitFuture(sendToSlack(QStringLiteral("x")));
        QCOMPARE(slack ? *slack : slack.error().message, QStringLiteral("Slackに送れませんでした（Webhook）"));
        // The counts add up over the test: one request per delivery, so 1, 2 and 3. Notion adds
        // just one because its database lookup fails on the 307 and no page request follows.
        QCOMPARE(requestsAfterPause(), 1);

        Result<QString> notion = awaitFuture(createNotionPage(recording(), QStringLiteral("x")));
        QCOMPARE(notion ? *notion : notion.error().message,
                 QStringLiteral("Notion のデータベースを読めませんでした（共有の設定とIDを確かめてください）"));
        QCOMPARE(requestsAfterPause(), 2);

        Result<QString> hook =
            awaitFuture(postRecordingToWebhook(m_server->url(QStringLiteral("/h")).toString(), recording(), QString()));
        QCOMPARE(hook ? *hook : hook.error().message, QStringLiteral("送れませんでした（307）"));
        QCOMPARE(requestsAfterPause(), 3);
        for (const test::HttpsRequest &r : m_server->requests())
            QVERIFY(r.path != "/elsewhere");
    }
};

// The tests need an event loop for the network but no GUI, so a core application is enough. The
// class is declared in this .cpp with Q_OBJECT, so moc's output has to be included after it.
QTEST_GUILESS_MAIN(TestDeliveryHttp)
#include "tst_deliveryhttp.moc"
