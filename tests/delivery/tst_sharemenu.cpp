#include "Vintrel/delivery/serviceendpoints_testing.h"
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/delivery/views/sharemenu.h"
#include "Vintrel/delivery/views/slackconfirmview.h"
#include "Vintrel/detail/Components/formatting.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/summarytemplates.h"
#include "delivery/deliverytestkit.h"
#include "support/httpsserver.h"
#include "support/viewshots.h"
#include "support/testenv.h"

#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>

using namespace vintrel;

namespace {
Recording recording()
{
    Recording r;
    r.id = QStringLiteral("2025-06-01-113000");
    r.title = QStringLiteral("週次定例");
    r.duration = 754;
    r.setDateTime(QDateTime::fromString(QStringLiteral("2025-06-01T02:30:00Z"), Qt::ISODate));
    return r;
}

ShareContent content(const QString &title, const QString &summary, const QString &transcript)
{
    return ShareContent{recording(), title, summary, transcript, QStringLiteral("録音メモ")};
}

QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}
} // namespace

class TestShareMenu : public QObject {
    Q_OBJECT

    QString m_home;
    std::unique_ptr<test::ClaudeStandIn> m_claude;

private slots:
    void initTestCase()
    {
        m_home = test::useFreshHome();
        m_claude = std::make_unique<test::ClaudeStandIn>(m_home);
    }

    void enabledStates_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<bool>("claude");
        // slack, thank-you, AI section, copy summary, copy transcript, export
        QTest::addColumn<QList<bool>>("enabled");

        QTest::newRow("both") << "# まとめ" << "[00:01] 自分：こんにちは" << true
                              << QList<bool>{true, true, true, true, true, true};
        QTest::newRow("transcript only") << "" << "[00:01] 自分：こんにちは" << true
                                         << QList<bool>{false, false, true, false, true, true};
        QTest::newRow("summary only") << "# まとめ" << "" << false << QList<bool>{true, true, false, true, false, true};
        QTest::newRow("neither") << "" << "" << false << QList<bool>{false, false, false, false, false, false};
    }

    void enabledStates()
    {
        QFETCH(QString, summary);
        QFETCH(QString, transcript);
        QFETCH(bool, claude);
        QFETCH(QList<bool>, enabled);
        if (claude)
            QVERIFY(m_claude->install());
        else
            m_claude->uninstall();

        QWidget pane;
        ShareMenu menu(&pane);
        menu.setContent(content(QStringLiteral("週次定例"), summary, transcript));
        emit menu.aboutToShow();
        QCOMPARE(menu.slackAction()->isEnabled(), enabled[0]);
        QCOMPARE(menu.thankYouMenu()->menuAction()->isEnabled(), enabled[1]);
        QCOMPARE(menu.aiActions().size(), 3);
        for (QAction *a : menu.aiActions())
            QCOMPARE(a->isEnabled(), enabled[2]);
        QCOMPARE(menu.copySummaryAction()->isEnabled(), enabled[3]);
        QCOMPARE(menu.copyTranscriptAction()->isEnabled(), enabled[4]);
        QCOMPARE(menu.exportAction()->isEnabled(), enabled[5]);
        // The ask button shows only with an AI tool (codex is never installed here).
        QWidget toolbar;
        QToolButton *ask = menu.makeAskToolButton(&toolbar);
        QCOMPARE(ask->isVisibleTo(&toolbar), claude);
        QSignalSpy asked(&menu, &ShareMenu::askRequested);
        ask->click();
        QCOMPARE(asked.size(), 1);
        QToolButton *share = menu.makeToolButton(&toolbar);
        QCOMPARE(share->text(), QStringLiteral("共有"));
        QCOMPARE(share->menu(), &menu);
        // Without Claude Code the thank-you submenu holds the mail program alone.
        QCOMPARE(menu.gmailAction()->isVisible(), claude);
        QVERIFY(menu.mailAppAction()->isVisible());

        QStringList texts;
        for (QAction *a : menu.actions())
            texts << (a->isSeparator() && a->text().isEmpty() ? QStringLiteral("—") : a->text());
        QCOMPARE(texts, (QStringList{QStringLiteral("Slackに送る…"), QStringLiteral("お礼メールの下書き"),
                                     QStringLiteral("—"), QStringLiteral("自分のAIで開く（コピーして開く）"),
                                     QStringLiteral("Claude"), QStringLiteral("ChatGPT"), QStringLiteral("Gemini"),
                                     QStringLiteral("—"), QStringLiteral("まとめをコピー"),
                                     QStringLiteral("文字起こしをコピー"), QStringLiteral("Markdownで書き出す…")}));
        if (QByteArray(QTest::currentDataTag()) == "transcript only") {
            pane.resize(300, 200);
            pane.show();
            QVERIFY(QTest::qWaitForWindowExposed(&pane));
            menu.popup(pane.mapToGlobal(QPoint(10, 10)));
            QVERIFY(QTest::qWaitForWindowExposed(&menu));
            test::saveScreenshot(&menu, QStringLiteral("share-menu"));
            menu.hide();
        }
    }

    void suggestedName_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");
        QTest::newRow("title") << "週次定例" << "週次定例.md";
        QTest::newRow("empty") << "" << "2025-06-01-113000.md";
        QTest::newRow("slash") << "a/b" << "2025-06-01-113000.md";
        QTest::newRow("dot") << "." << "2025-06-01-113000.md";
        QTest::newRow("dotdot") << ".." << "2025-06-01-113000.md";
        QTest::newRow("path") << "../../.bashrc" << "2025-06-01-113000.md";
        QTest::newRow("leading dot kept") << ".定例" << ".定例.md";
    }

    void suggestedName()
    {
        QFETCH(QString, title);
        QFETCH(QString, name);
        QCOMPARE(suggestedExportFileName(title, recording().id), name);
    }

    void exportMarkdown_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("suggested");
        QTest::newRow("empty title") << "" << "" << "[00:01] 自分：はい" << "2025-06-01-113000.md";
        QTest::newRow("title with a slash") << "a/b" << "## 要点\n- A" << "[00:01] 自分：はい"
                                            << "2025-06-01-113000.md";
    }

    void exportMarkdown()
    {
        QFETCH(QString, title);
        QFETCH(QString, summary);
        QFETCH(QString, transcript);
        QFETCH(QString, suggested);
        QTemporaryDir out;
        QVERIFY(out.isValid());

        QWidget pane;
        pane.resize(900, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        ShareMenu menu(&pane);
        QSignalSpy status(&menu, &ShareMenu::statusChanged);
        menu.setContent(content(title, summary, transcript));
        menu.exportAction()->trigger();
        QFileDialog *dialog = menu.exportDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(dialog->selectedFiles().size(), 1);
        const QFileInfo proposed(dialog->selectedFiles().first());
        QCOMPARE(proposed.fileName(), suggested);
        QCOMPARE(proposed.absolutePath(), dialog->directory().absolutePath());

        const QString path = out.filePath(suggested);
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept();
        QTRY_COMPARE_WITH_TIMEOUT(status.size(), 1, 10000);
        QCOMPARE(status.first().first().toString(), QStringLiteral("書き出しました：") + suggested);
        QString expected = QStringLiteral("# ") + title + QStringLiteral("\n\n")
            + japaneseDate(recording().dateTime(), QStringLiteral("yMMMdjm")) + QStringLiteral("・") + durationText(754) + QStringLiteral("\n");
        if (!summary.isEmpty())
            expected += QStringLiteral("\n## まとめ（録音メモ）\n\n") + summary + QStringLiteral("\n");
        expected += QStringLiteral("\n## 文字起こし\n\n") + transcript + QStringLiteral("\n");
        QCOMPARE(readAll(path), expected);
        QVERIFY(readAll(path).startsWith(QStringLiteral("# ") + title + QStringLiteral("\n\n2025年")));
        QVERIFY(!menu.exportDialog());
    }

    void exportFailsInWords()
    {
        QWidget pane;
        pane.show();
        ShareMenu menu(&pane);
        QSignalSpy status(&menu, &ShareMenu::statusChanged);
        menu.setContent(content(QStringLiteral("x"), QStringLiteral("s"), QString()));
        menu.exportMarkdown();
        QVERIFY(menu.exportDialog());
        menu.exportDialog()->selectFile(m_home + QStringLiteral("/no-such-folder/x.md"));
        static_cast<QDialog *>(menu.exportDialog())->accept();
        QTRY_COMPARE_WITH_TIMEOUT(status.size(), 1, 10000);
        QVERIFY(status.first().first().toString().startsWith(QStringLiteral("書き出せませんでした：")));
    }

    void exportCancelled()
    {
        QWidget pane;
        pane.show();
        ShareMenu menu(&pane);
        QSignalSpy status(&menu, &ShareMenu::statusChanged);
        menu.setContent(content(QStringLiteral("x"), QStringLiteral("s"), QString()));
        menu.exportMarkdown();
        menu.exportDialog()->reject();
        QTRY_VERIFY(!menu.exportDialog());
        QTest::qWait(100);
        QCOMPARE(status.size(), 0);
    }

    void copyAndHandOff()
    {
        const QString log = test::installFakeXdgOpen(m_home);
        QWidget pane;
        ShareMenu menu(&pane);
        QSignalSpy status(&menu, &ShareMenu::statusChanged);
        menu.setContent(content(QStringLiteral("x"), QStringLiteral("# まとめ\n**太字**"), QStringLiteral("[00:01] 自分：はい")));
        menu.setSummaryContext([] { return QStringLiteral("参加者：山田"); });

        menu.copySummaryAction()->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("# まとめ\n**太字**"));
        QCOMPARE(status.last().first().toString(), QStringLiteral("コピーしました"));
        menu.copyTranscriptAction()->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("[00:01] 自分：はい"));

        menu.aiActions()[1]->trigger();
        QCOMPARE(status.last().first().toString(),
                 QStringLiteral("指示と文字起こしをコピーしました。ChatGPTに貼り付けて送ってください"));
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 summaryPrompt(QStringLiteral("録音メモ"), QStringLiteral("[00:01] 自分：はい"), QStringLiteral("参加者：山田")));
        QTRY_VERIFY(QFile::exists(log));
        QTRY_COMPARE(readAll(log), QStringLiteral("1\nhttps://chatgpt.com/\n"));
    }

    void gmailDraft()
    {
        QVERIFY(m_claude->install());
        m_claude->script({{QStringLiteral("保存しました"), QString(), 0}});
        QWidget pane;
        ShareMenu menu(&pane);
        QSignalSpy status(&menu, &ShareMenu::statusChanged);
        QSignalSpy busy(&menu, &ShareMenu::busyChanged);
        menu.setContent(content(QStringLiteral("x"), QStringLiteral("# まとめ"), QString()));
        menu.gmailAction()->trigger();
        QCOMPARE(status.first().first().toString(), QStringLiteral("Gmailに下書きを作っています（送りません）"));
        QCOMPARE(busy.first().first().toBool(), true);
        QTRY_COMPARE_WITH_TIMEOUT(busy.size(), 2, 30000);
        QCOMPARE(busy.last().first().toBool(), false);
        QCOMPARE(status.last().first().toString(), QStringLiteral("Gmailの下書きに保存しました：保存しました"));
    }

    void slackResultOutlivesThePane()
    {
        m_claude->uninstall();
        test::HttpsServer server;
        QVERIFY(server.start());
        test::installTestCa(server);
        server.setHandler([](const test::HttpsRequest &) {
            test::HttpsReply reply;
            reply.status = 200;
            reply.body = "ok";
            reply.delayMs = 1500;
            return reply;
        });
        ServiceEndpoints e;
        e.slackWebhookPrefix = server.url(QStringLiteral("/services/")).toString();
        testing::setServiceEndpoints(e);
        keychainWrite(kSlackWebhookAccount, server.url(QStringLiteral("/services/T0/B0/x")).toString());

        // The window outlives the pane that holds the menu; the job outlives both.
        QWidget window;
        window.resize(900, 700);
        auto *pane = new QWidget(&window);
        auto *menu = new ShareMenu(pane);
        menu->setContent(content(QStringLiteral("週次定例"), QStringLiteral("# まとめ"), QString()));
        QObject job;
        QStringList lines;
        menu->setSlackResultTarget(&job, [&lines](const QString &line) { lines << line; });
        QSignalSpy toPane(menu, &ShareMenu::statusChanged);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        menu->sendToSlack();
        QPointer<SlackConfirmView> sheet = window.findChild<SlackConfirmView *>();
        QVERIFY(sheet);
        QTRY_COMPARE_WITH_TIMEOUT(sheet->selected(), QStringLiteral("default"), 10000);
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QVERIFY(server.waitForRequests(1, 30000));
        // The pane is dropped mid-send: its sheet closes, the line still arrives, once.
        delete pane;
        QTRY_VERIFY(!sheet);
        QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 1, 30000);
        QCOMPARE(lines.first(), QStringLiteral("Slackに送りました"));
        QTest::qWait(300);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(toPane.size(), 0);
        keychainWrite(kSlackWebhookAccount, std::nullopt);
    }
};

QTEST_MAIN(TestShareMenu)
#include "tst_sharemenu.moc"
