#include "Vintrel/delivery/serviceendpoints_testing.h"
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/delivery/views/automationconfirmview.h"
#include "Vintrel/shared/settings.h"
#include "delivery/deliverytestkit.h"
#include "delivery/viewtestkit.h"
#include "support/httpsserver.h"
#include "support/testenv.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <memory>

using namespace vintrel;

namespace {
Recording recording()
{
    Recording r;
    r.id = QStringLiteral("2025-06-01-113000");
    r.title = QStringLiteral("週次定例（営業部と開発部の合同・長い題名がどう折り返されるかを見る）");
    r.setDateTime(QDateTime::fromString(QStringLiteral("2025-06-01T02:30:00Z"), Qt::ISODate));
    return r;
}

AutomationRule hookRule(const QString &name, const QUrl &url)
{
    AutomationRule r;
    r.name = name;
    r.webhookURL = url.toString();
    return r;
}

// What the pane would do with the result: count the calls and keep the text.
struct Pane {
    std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
    std::shared_ptr<QStringList> results = std::make_shared<QStringList>();
    DoneCallback::Function done()
    {
        auto r = results;
        return [r](const QString &text) { *r << text; };
    }
};
} // namespace

class TestAutomationConfirmView : public QObject {
    Q_OBJECT

    std::unique_ptr<test::HttpsServer> m_server;

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        m_server = std::make_unique<test::HttpsServer>();
        QVERIFY(m_server->start());
        test::installTestCa(*m_server);
        m_server->setHandler([](const test::HttpsRequest &request) {
            test::HttpsReply reply;
            reply.status = 200;
            if (request.path == "/slow")
                reply.delayMs = 1500;
            return reply;
        });
        ServiceEndpoints e;
        e.slackWebhookPrefix = m_server->url(QStringLiteral("/services/")).toString();
        e.notionApi = m_server->url();
        testing::setServiceEndpoints(e);
        keychainWrite(kNotionTokenAccount, std::nullopt);
    }

    void layoutAndTicks()
    {
        AutomationRule a = hookRule(QStringLiteral("営業の定例"), m_server->url(QStringLiteral("/a")));
        a.toSlackWebhook = true;
        a.toNotion = true;
        AutomationRule b = hookRule(QStringLiteral("開発の定例"), m_server->url(QStringLiteral("/b")));
        Pane pane;
        pane.widget->resize(800, 600);
        pane.widget->show();
        QPointer<AutomationConfirmView> sheet =
            AutomationConfirmView::present(pane.widget.get(), {a, b}, recording(), QStringLiteral("# 議事録"),
                                           pane.widget.get(), pane.done());
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        // Every rule starts ticked.
        QCOMPARE(sheet->ticked(), (QSet<QUuid>{a.id, b.id}));
        QCOMPARE(sheet->checkBoxes().size(), 2);
        QVERIFY(sheet->checkBoxes()[0]->isChecked() && sheet->checkBoxes()[1]->isChecked());
        QStringList texts;
        for (QLabel *l : sheet->findChildren<QLabel *>())
            texts << l->text();
        QVERIFY(texts.contains(QStringLiteral("自動化：まとめを送りますか？")));
        QVERIFY(texts.contains(QStringLiteral("「") + recording().title
                               + QStringLiteral("」が次のルールに当てはまりました。送るものにチェックを入れてください。")));
        QVERIFY(texts.contains(QStringLiteral("送り先：Slack（設定の Webhook）、Webhook（127.0.0.1）、Notion")));
        test::saveScreenshot(sheet, QStringLiteral("automation-confirm"));

        // Unticking everything disables the send; Return sends nothing.
        sheet->checkBoxes()[0]->click();
        sheet->checkBoxes()[1]->click();
        QVERIFY(sheet->ticked().isEmpty());
        QVERIFY(!sheet->sendButton()->isEnabled());
        sheet->checkBoxes()[1]->click();
        QVERIFY(sheet->sendButton()->isEnabled());
        const int before = m_server->requestCount();
        sheet->sendButton()->setFocus();
        QTest::keyClick(sheet, Qt::Key_Return);
        QTest::keyClick(sheet->sendButton(), Qt::Key_Return);
        QTest::keyClick(sheet->sendButton(), Qt::Key_Enter);
        QVERIFY(!sheet->isRunning());
        QVERIFY(sheet->isVisible());

        // "送らない" closes without a result.
        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!sheet);
        QTest::qWait(100);
        QCOMPARE(m_server->requestCount(), before);
        QVERIFY(pane.results->isEmpty());
    }

    void untickedRuleSendsNothing()
    {
        const AutomationRule a = hookRule(QStringLiteral("A"), m_server->url(QStringLiteral("/a")));
        const AutomationRule b = hookRule(QStringLiteral("B"), m_server->url(QStringLiteral("/b")));
        Pane pane;
        pane.widget->show();
        QPointer<AutomationConfirmView> sheet = AutomationConfirmView::present(
            pane.widget.get(), {a, b}, recording(), QStringLiteral("まとめ"), pane.widget.get(), pane.done());
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        const int before = m_server->requestCount();
        sheet->checkBoxes()[0]->click();
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QVERIFY(sheet->isRunning());
        QCOMPARE(sheet->sendButton()->text(), QStringLiteral("送っています…"));
        QVERIFY(!sheet->sendButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(pane.results->size(), 1, 30000);
        QCOMPARE(pane.results->first(), QStringLiteral("Webhook に送りました（127.0.0.1）"));
        QTRY_VERIFY(!sheet);
        const QList<test::HttpsRequest> requests = m_server->requests().mid(before);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].path, QByteArray("/b"));
    }

    void closedDuringSlowSend()
    {
        const AutomationRule a = hookRule(QStringLiteral("遅い"), m_server->url(QStringLiteral("/slow")));
        const AutomationRule b = hookRule(QStringLiteral("次"), m_server->url(QStringLiteral("/b")));
        Pane pane;
        pane.widget->show();
        QPointer<AutomationConfirmView> sheet = AutomationConfirmView::present(
            pane.widget.get(), {a, b}, recording(), QStringLiteral("まとめ"), pane.widget.get(), pane.done());
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        const int before = m_server->requestCount();
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QVERIFY(m_server->waitForRequests(before + 1));
        // Closing goes at once; the remaining rule still runs and done comes once.
        QVERIFY(sheet->cancelButton()->isEnabled());
        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!sheet);
        QTRY_COMPARE_WITH_TIMEOUT(pane.results->size(), 1, 30000);
        QCOMPARE(pane.results->first(),
                 QStringLiteral("Webhook に送りました（127.0.0.1）／Webhook に送りました（127.0.0.1）"));
        QTest::qWait(300);
        QCOMPARE(pane.results->size(), 1);
        QCOMPARE(m_server->requestCount(), before + 2);
    }

    void paneDroppedDuringSend()
    {
        const AutomationRule a = hookRule(QStringLiteral("遅い"), m_server->url(QStringLiteral("/slow")));
        Pane pane;
        pane.widget->show();
        QPointer<AutomationConfirmView> sheet = AutomationConfirmView::present(
            pane.widget.get(), {a}, recording(), QStringLiteral("まとめ"), pane.widget.get(), pane.done());
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        const int before = m_server->requestCount();
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QVERIFY(m_server->waitForRequests(before + 1));
        pane.widget.reset();
        QTRY_VERIFY(!sheet);
        // The send finishes without anyone to tell and without a crash.
        QTest::qWait(2500);
        QVERIFY(pane.results->isEmpty());
    }

    void ruleWithTwoDestinationsGivesTwoLines()
    {
        AutomationRule a = hookRule(QStringLiteral("A"), m_server->url(QStringLiteral("/a")));
        a.toNotion = true; // no token: a failure line
        const AutomationRule b = hookRule(QStringLiteral("B"), m_server->url(QStringLiteral("/b")));
        Pane pane;
        pane.widget->show();
        QPointer<AutomationConfirmView> sheet = AutomationConfirmView::present(
            pane.widget.get(), {a, b}, recording(), QStringLiteral("まとめ"), pane.widget.get(), pane.done());
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(pane.results->size(), 1, 30000);
        QCOMPARE(pane.results->first(),
                 QStringLiteral("Webhook に送りました（127.0.0.1）／Notion：Notion のトークンが未設定です（設定で入れてください）"
                                "／Webhook に送りました（127.0.0.1）"));
    }
};

QTEST_MAIN(TestAutomationConfirmView)
#include "tst_automationconfirmview.moc"
