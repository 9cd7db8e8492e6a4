#include "Vintrel/delivery/serviceendpoints_testing.h"
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/delivery/views/slackconfirmview.h"
#include "Vintrel/shared/settings.h"
#include "delivery/deliverytestkit.h"
#include "delivery/viewtestkit.h"
#include "support/httpsserver.h"
#include "support/testenv.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <memory>

using namespace vintrel;

namespace {
// Fields are split by tabs and records by newlines. The SELF record becomes the item
// "Acme・自分へのDM（見えるのは自分だけ）" with the data U1, and "CH, C1, general" becomes "#general" with the
// data C1.
const QString kListing = QStringLiteral("SELF\tU1\tAcme\nCH\tC1\tgeneral\nCH\tC2\trandom\n");
// The scripted answer to a good channel send; the success message must end with it.
const QString kLink = QStringLiteral("https://acme.slack.com/archives/C2/p1700000000000100");
// Holds markup, full-width characters, a blank line and a bullet, so comparing it with the text
// view, the webhook body and the prompt shows that nothing on the way changes it.
const QString kText = QStringLiteral("*【議事録】6月1日(日) 11:30｜週次定例*\n（録音から自動で作成・AI生成・未確認）\n\n*決まったこと*\n• A案で進める");

// The widget the sheet is presented on, together with the list of texts its done callback
// received. An empty list means that the callback has not run.
struct Pane {
    std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
    std::shared_ptr<QStringList> results = std::make_shared<QStringList>();
    DoneCallback::Function done()
    {
        // The callback holds its own reference to the list and not a pointer to the Pane, so it
        // can still write there when it runs after the Pane is gone.
        auto r = results;
        return [r](const QString &text) { *r << text; };
    }
};

// Flattens the picker to "text=data" strings such as "#general=C1", so a single comparison covers
// the labels, the ids and their order.
QStringList pickerItems(const SlackConfirmView &sheet)
{
    QStringList out;
    for (int i = 0; i < sheet.picker()->count(); ++i)
        out << sheet.picker()->itemText(i) + u'=' + sheet.picker()->itemData(i).toString();
    return out;
}
} // namespace

class TestSlackConfirmView : public QObject {
    Q_OBJECT

    QString m_home;
    std::unique_ptr<test::HttpsServer> m_server;
    // Gives its scripted answers in order, one for each call, and records the calls. The tests
    // compare the number of calls with a fixed count, so they rely on that record starting over
    // for each of them.
    std::unique_ptr<test::ClaudeStandIn> m_claude;

    // Lies under the prefix set in initTestCase() and does not end in "/slow", so the server
    // answers it without delay.
    QString webhookUrl() const { return m_server->url(QStringLiteral("/services/T0/B0/x")).toString(); }

    // The sheet once its destinations are known.
    QPointer<SlackConfirmView> openSheet(Pane &pane)
    {
        // The pane has to be shown first: a child of a hidden widget is never visible, and the
        // isVisible() checks on the sheet's parts would fail.
        pane.widget->resize(900, 700);
        pane.widget->show();
        QPointer<SlackConfirmView> sheet =
            SlackConfirmView::present(pane.widget.get(), kText, pane.widget.get(), pane.done());
        // Waits for the window only. The listing may still be running afterwards, so the callers
        // wait for isLoading() or selected() themselves. QVERIFY cannot be used in a function that
        // returns a value, so a null pointer carries the failure to the caller's own
        // QVERIFY(sheet).
        if (!QTest::qWaitForWindowExposed(sheet))
            return nullptr;
        return sheet;
    }

private slots:
    void initTestCase()
    {
        m_home = test::useFreshHome();
        m_claude = std::make_unique<test::ClaudeStandIn>(m_home);
        m_server = std::make_unique<test::HttpsServer>();
        // The server has to run before its address is asked for, as the endpoint below is built
        // from url().
        QVERIFY(m_server->start());
        test::installTestCa(*m_server);
        // Every request gets 200 and "ok". Paths ending in "/slow" are held for 1.5 seconds, which
        // gives closedDuringSlowSend() time to close the sheet while its request is still open.
        m_server->setHandler([](const test::HttpsRequest &request) {
            test::HttpsReply reply;
            reply.status = 200;
            reply.body = "ok";
            if (request.path.endsWith("/slow"))
                reply.delayMs = 1500;
            return reply;
        });
        ServiceEndpoints e;
        // Puts the local server in the place of the real webhook service; both webhook URLs used
        // in these tests begin with this prefix.
        e.slackWebhookPrefix = m_server->url(QStringLiteral("/services/")).toString();
        testing::setServiceEndpoints(e);
    }

    // Qt Test runs this before each test function and also before each data row. Without it, the
    // channel stored by one send or the webhook of one row would decide the default destination of
    // the next.
    void init()
    {
        Settings::remove(QStringLiteral("slackChannelsCache"));
        Settings::remove(QStringLiteral("slackChannelsAt"));
        Settings::remove(QStringLiteral("slackLastChannel"));
        Settings::remove(QStringLiteral("slackChannel"));
        keychainWrite(kSlackWebhookAccount, std::nullopt);
    }

    void defaultDestination_data()
    {
        QTest::addColumn<bool>("claude");
        QTest::addColumn<QString>("listing"); // Claude Code's answer to the listing
        QTest::addColumn<bool>("webhook");
        QTest::addColumn<QString>("defaultChannel");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("label");

        // The expected picker content in the form pickerItems() builds: the user's own DM first,
        // then the channels in the order of the listing.
        const QStringList channels = {QStringLiteral("Acme・自分へのDM（見えるのは自分だけ）=U1"),
                                      QStringLiteral("#general=C1"), QStringLiteral("#random=C2")};
        // A stored webhook comes before the channels, under the fixed data "webhook".
        const QStringList withWebhook = QStringList{QStringLiteral("設定の Webhook=webhook")} + channels;
        // An answer without a single SELF or CH record counts as a failed listing, and its text is
        // shown to the user behind a fixed prefix.
        const QString unreadable = QStringLiteral("チャンネルは見つかりませんでした");
        const QString listingError = QStringLiteral("Slackのチャンネルを読めませんでした：") + unreadable;

        // C9 is remembered but missing from the listing, so the choice falls to the webhook at the
        // top.
        QTest::newRow("webhook, last channel not listed") << true << kListing << true << QString() << QStringLiteral("C9")
                                                          << withWebhook << QStringLiteral("webhook") << QString() << QString();
        QTest::newRow("no webhook, last channel second") << true << kListing << false << QString() << QStringLiteral("C1")
                                                         << channels << QStringLiteral("C1") << QString() << QString();
        // A remembered channel that is listed wins over the webhook, although the webhook stands
        // first.
        QTest::newRow("webhook, last channel listed") << true << kListing << true << QString() << QStringLiteral("C2")
                                                      << withWebhook << QStringLiteral("C2") << QString() << QString();
        // With neither a webhook nor a remembered channel, the first item is chosen, here the
        // user's own DM.
        QTest::newRow("no webhook, no last channel") << true << kListing << false << QString() << QString() << channels
                                                     << QStringLiteral("U1") << QString() << QString();
        // The remembered C1 cannot be offered without a listing; the webhook is still there to
        // send to, next to the error.
        QTest::newRow("listing fails, webhook") << true << unreadable << true << QString() << QStringLiteral("C1")
                                                << QStringList{QStringLiteral("設定の Webhook=webhook")}
                                                << QStringLiteral("webhook") << listingError << QString();
        QTest::newRow("listing fails, no webhook") << true << unreadable << false << QString() << QString() << QStringList()
                                                   << QString() << listingError << QString();
        // Without Claude Code there is nothing to list: the picker stays hidden and empty, the
        // choice is the fixed "default", and a label names where the text will go.
        QTest::newRow("no Claude Code, webhook") << false << QString() << true << QString() << QString() << QStringList()
                                                 << QStringLiteral("default") << QString()
                                                 << QStringLiteral("送り先：Slack（Webhook）");
        QTest::newRow("no Claude Code, default channel")
            << false << QString() << false << QStringLiteral("C7") << QString() << QStringList()
            << QStringLiteral("default") << QString()
            << QStringLiteral("送り先：Slack のチャンネル C7（Claude Code の Slack 連携）");
        // No destination at all: the selection is empty, there is no label and no error, and the
        // send button must be disabled.
        QTest::newRow("no Claude Code, nothing set") << false << QString() << false << QString() << QString()
                                                     << QStringList() << QString() << QString() << QString();
    }

    // Sets up one row's state, opens the sheet and checks each part of it against the row, then
    // cancels.
    void defaultDestination()
    {
        QFETCH(bool, claude);
        QFETCH(QString, listing);
        QFETCH(bool, webhook);
        QFETCH(QString, defaultChannel);
        QFETCH(QString, last);
        QFETCH(QStringList, items);
        QFETCH(QString, selected);
        QFETCH(QString, error);
        QFETCH(QString, label);

        if (claude) {
            QVERIFY(m_claude->install());
            m_claude->script({{listing, QString(), 0}});
        } else {
            m_claude->uninstall();
        }
        if (webhook)
            keychainWrite(kSlackWebhookAccount, webhookUrl());
        if (!defaultChannel.isEmpty())
            Settings::setValue(QStringLiteral("slackChannel"), defaultChannel);
        if (!last.isEmpty())
            Settings::setValue(QStringLiteral("slackLastChannel"), last);

        Pane pane;
        QPointer<SlackConfirmView> sheet = openSheet(pane);
        QVERIFY(sheet);
        if (claude) {
            QVERIFY(sheet->picker()->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(!sheet->isLoading(), 30000);
            // Opening the sheet costs exactly one call, the listing.
            QCOMPARE(m_claude->calls().size(), 1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(sheet->selected(), selected, 10000);
            // In the row with nothing set, the expected selection is empty and so matches at once.
            // The extra wait gives a late change time to appear before the checks below.
            QTest::qWait(200);
            QVERIFY(!sheet->picker()->isVisible());
        }
        QCOMPARE(pickerItems(*sheet), items);
        QCOMPARE(sheet->selected(), selected);
        // "default" is no picker item, so without Claude Code the picker has no current data even
        // when selected() is set.
        QCOMPARE(sheet->picker()->currentData().toString(), claude ? selected : QString());
        QCOMPARE(sheet->error(), error);
        QCOMPARE(sheet->errorLabel()->isVisible(), !error.isEmpty());
        QCOMPARE(sheet->destinationLabel()->isVisible(), !label.isEmpty());
        if (!label.isEmpty())
            QCOMPARE(sheet->destinationLabel()->text(), label);
        // Sending is possible exactly when there is a destination.
        QCOMPARE(sheet->sendButton()->isEnabled(), !selected.isEmpty());
        QCOMPARE(sheet->textView()->toPlainText(), kText);
        // The pictures are written only when VINTREL_SCREENSHOTS names a folder, so these calls do
        // nothing in a plain run.
        if (QByteArray(QTest::currentDataTag()) == "webhook, last channel not listed")
            test::saveScreenshot(sheet, QStringLiteral("slack-sheet"));
        if (QByteArray(QTest::currentDataTag()) == "listing fails, webhook")
            test::saveScreenshot(sheet, QStringLiteral("slack-sheet-error"));
        if (QByteArray(QTest::currentDataTag()) == "no Claude Code, default channel")
            test::saveScreenshot(sheet, QStringLiteral("slack-sheet-no-claude"));
        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!sheet);
        // Cancelling closes the sheet without calling back.
        QVERIFY(pane.results->isEmpty());
    }

    void reloadKeepsChoiceAndError()
    {
        QVERIFY(m_claude->install());
        const QString withoutGeneral = QStringLiteral("SELF\tU1\tAcme\nCH\tC2\trandom\n");
        // One answer for the opening and one for each of the two reloads: an unreadable one, the
        // full list, and a list that lacks C1.
        m_claude->script({{QStringLiteral("読めません"), QString(), 0}, {kListing, QString(), 0}, {withoutGeneral, QString(), 0}});
        keychainWrite(kSlackWebhookAccount, webhookUrl());
        Pane pane;
        QPointer<SlackConfirmView> sheet = openSheet(pane);
        QVERIFY(sheet);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isLoading(), 30000);
        QCOMPARE(sheet->selected(), QStringLiteral("webhook"));
        const QString error = QStringLiteral("Slackのチャンネルを読めませんでした：読めません");
        QCOMPARE(sheet->error(), error);

        // A good listing keeps the webhook chosen and leaves the earlier error shown.
        QTest::mouseClick(sheet->reloadButton(), Qt::LeftButton);
        // Loading starts within the click itself, and the button is disabled meanwhile, so a
        // second listing cannot be started on top of the first.
        QVERIFY(sheet->isLoading());
        QVERIFY(!sheet->reloadButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isLoading(), 30000);
        // The webhook, the user's own DM and two channels.
        QCOMPARE(sheet->picker()->count(), 4);
        QCOMPARE(sheet->selected(), QStringLiteral("webhook"));
        QCOMPARE(sheet->error(), error);
        QVERIFY(sheet->errorLabel()->isVisible());

        // A chosen channel that is gone from the new list is chosen again.
        sheet->picker()->setCurrentIndex(sheet->picker()->findData(QStringLiteral("C1")));
        QCOMPARE(sheet->selected(), QStringLiteral("C1"));
        QTest::mouseClick(sheet->reloadButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isLoading(), 30000);
        // C1 is gone and no last channel is stored, so the choice falls back as it does on
        // opening: to the webhook.
        QCOMPARE(sheet->selected(), QStringLiteral("webhook"));
        QCOMPARE(sheet->picker()->currentData().toString(), QStringLiteral("webhook"));
        QCOMPARE(m_claude->calls().size(), 3);
        // Every reload asked Claude Code again (no cached answer).
        for (const auto &call : m_claude->calls())
            QVERIFY(call.argv.contains(QStringLiteral("haiku")));
    }

    void webhookSendKeepsLastChannel()
    {
        QVERIFY(m_claude->install());
        m_claude->script({{kListing, QString(), 0}});
        keychainWrite(kSlackWebhookAccount, webhookUrl());
        Settings::setValue(QStringLiteral("slackLastChannel"), QStringLiteral("C9"));
        Pane pane;
        QPointer<SlackConfirmView> sheet = openSheet(pane);
        QVERIFY(sheet);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isLoading(), 30000);
        QCOMPARE(sheet->selected(), QStringLiteral("webhook"));
        // The server is shared with the other tests, so requests are counted from here and not
        // from zero.
        const int before = m_server->requestCount();
        // Return does not send, even with the send button focused.
        sheet->sendButton()->setFocus();
        QTest::keyClick(sheet->sendButton(), Qt::Key_Return);
        QTest::keyClick(sheet, Qt::Key_Enter);
        QVERIFY(!sheet->isSending());
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(pane.results->size(), 1, 30000);
        QCOMPARE(pane.results->first(), QStringLiteral("Slackに送りました"));
        QTRY_VERIFY(!sheet);
        const QList<test::HttpsRequest> requests = m_server->requests().mid(before);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(requests[0].body).object().value("text").toString(), kText);
        // A webhook send has no channel to remember, so the stored C9 must survive it, even though
        // the listing did not offer it.
        QCOMPARE(Settings::stringValue(QStringLiteral("slackLastChannel")), QStringLiteral("C9"));
        QCOMPARE(m_claude->calls().size(), 1); // the listing only
    }

    void channelSendStoresLastChannel()
    {
        QVERIFY(m_claude->install());
        m_claude->script({{kListing, QString(), 0}, {kLink, QString(), 0}});
        Pane pane;
        QPointer<SlackConfirmView> sheet = openSheet(pane);
        QVERIFY(sheet);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isLoading(), 30000);
        QCOMPARE(sheet->selected(), QStringLiteral("U1"));
        // The user picks "#random" with the keyboard.
        sheet->picker()->setFocus();
        // Two steps down from U1, by way of C1, to C2.
        QTest::keyClick(sheet->picker(), Qt::Key_Down);
        QTest::keyClick(sheet->picker(), Qt::Key_Down);
        QCOMPARE(sheet->selected(), QStringLiteral("C2"));
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(pane.results->size(), 1, 30000);
        QCOMPARE(pane.results->first(), QStringLiteral("Slackに送りました：") + kLink);
        QCOMPARE(Settings::stringValue(QStringLiteral("slackLastChannel")), QStringLiteral("C2"));
        const auto calls = m_claude->calls();
        QCOMPARE(calls.size(), 2);
        // The prompt goes to Claude Code on standard input. It names the channel by its id, and
        // the text stands last and unchanged, so nothing can follow it.
        QVERIFY(calls[1].stdinText.contains(QStringLiteral("channel_id「C2」")));
        QVERIFY(calls[1].stdinText.endsWith(QStringLiteral("本文:\n") + kText));
    }

    void failedSendStaysOpen()
    {
        QVERIFY(m_claude->install());
        // The listing, then a refusal that begins with 失敗, then a link for the second try.
        m_claude->script({{kListing, QString(), 0}, {QStringLiteral("失敗: not_in_channel"), QString(), 0}, {kLink, QString(), 0}});
        Pane pane;
        QPointer<SlackConfirmView> sheet = openSheet(pane);
        QVERIFY(sheet);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isLoading(), 30000);
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isSending(), 30000);
        QCOMPARE(sheet->error(), QStringLiteral("Slackに送れませんでした：失敗: not_in_channel"));
        QVERIFY(sheet->errorLabel()->isVisible());
        QVERIFY(sheet->sendButton()->isEnabled());
        QVERIFY(pane.results->isEmpty());
        // A channel is remembered only after a send that worked.
        QVERIFY(Settings::stringValue(QStringLiteral("slackLastChannel")).isEmpty());
        // A new try clears the error.
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        // The old error goes as soon as the new try starts, before its answer is in.
        QVERIFY(sheet->error().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(pane.results->size(), 1, 30000);
        QTRY_VERIFY(!sheet);
    }

    // Closing the sheet does not stop a send under way: the callback still gets its result, and
    // gets it once.
    void closedDuringSlowSend()
    {
        m_claude->uninstall();
        keychainWrite(kSlackWebhookAccount, m_server->url(QStringLiteral("/services/T0/B0/slow")).toString());
        Pane pane;
        QPointer<SlackConfirmView> sheet = openSheet(pane);
        QVERIFY(sheet);
        QTRY_COMPARE_WITH_TIMEOUT(sheet->selected(), QStringLiteral("default"), 10000);
        const int before = m_server->requestCount();
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QVERIFY(sheet->isSending());
        QCOMPARE(sheet->sendButton()->text(), QStringLiteral("送っています…"));
        // The sheet may be closed only once the server holds the request. Closing earlier would
        // not test a send in flight.
        QVERIFY(m_server->waitForRequests(before + 1, 30000));
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTRY_VERIFY(!sheet);
        QTRY_COMPARE_WITH_TIMEOUT(pane.results->size(), 1, 30000);
        QCOMPARE(pane.results->first(), QStringLiteral("Slackに送りました"));
        // Leaves time for a second callback, which the count below would then show.
        QTest::qWait(300);
        QCOMPARE(pane.results->size(), 1);
    }
};

QTEST_MAIN(TestSlackConfirmView)
#include "tst_slackconfirmview.moc"
