// The ask sheet and the hook-up sheet, with the stand-in claude and codex.
#include "Vintrel/app/askview.h"
#include "Vintrel/app/connectview.h"
#include "Vintrel/detail/Components/markdowntext.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/askhistory.h"
#include "support/testenv.h"
#include "support/viewshots.h"
#include "support/aitoolstandin.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QClipboard>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

using namespace vintrel;

namespace {
// Japanese arrives through the input method as committed text.
void typeCommitted(QWidget *widget, const QString &text)
{
    // The event goes to the focus proxy where there is one, since that is the widget that edits.
    // sendEvent() delivers at once, so the text is in place on return.
    widget->setFocus();
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(widget->focusProxy() ? widget->focusProxy() : widget, &event);
}

bool waitForTools(AskView &view)
{
    // A signal sent before the spy existed cannot be caught, so the view's own state is asked
    // first; waiting alone would then run the full 30 seconds.
    QSignalSpy found(&view, &AskView::toolsFound);
    return view.toolsKnown() || found.wait(30000);
}
} // namespace

class TestAskView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Comes before the first use of the history store below, so that the store meets the fresh
        // home.
        test::useFreshHome();
        standin::install(standin::claudePath());
        standin::install(standin::codexPath());
        // Waits for loading to end, so that init() does not replace a history that is still being
        // read.
        QTRY_VERIFY(AskHistoryStore::shared().loaded());
    }

    void init()
    {
        // Questions asked by one test would otherwise change the counts of the next, and a left
        // prefill would be asked as soon as a view shows.
        AskHistoryStore::shared().replace({});
        Settings::remove(QStringLiteral("askPrefill"));
        Settings::remove(QStringLiteral("askEngine"));
        // Installed again for each test because onlyCodexAnswersWhateverIsStored() deletes the
        // claude file.
        standin::install(standin::claudePath());
        standin::install(standin::codexPath());
    }

    void blankQuestionsAreNotAsked()
    {
        AskView view;
        view.show();
        QVERIFY(waitForTools(view));
        QVERIFY(view.enginePicker()->isVisible());
        QVERIFY(!view.askButton()->isEnabled());
        QTest::keyClicks(view.questionField(), QStringLiteral("  \t "));
        QVERIFY(!view.askButton()->isEnabled());
        // An answer is ready, so a question sent by mistake would show up as a call.
        standin::scenario({{"stdout", "答え"}});
        QTest::keyClick(view.questionField(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(!view.busy());
        QCOMPARE(standin::calls().size(), 0);
        // A line break is content.
        QTest::keyClick(view.questionField(), Qt::Key_Return);
        QTest::keyClicks(view.questionField(), QStringLiteral("x"));
        QVERIFY(view.askButton()->isEnabled());
    }

    void askingKeepsTheNewestFiftyAndListsTwenty()
    {
        QList<AskQA> history;
        // The list is newest first: 質問0 is the newest and 質問49 the oldest, and the history starts
        // out full.
        for (int i = 0; i < 50; ++i)
            history.append({QStringLiteral("質問%1").arg(i), QStringLiteral("答え%1").arg(i), QDateTime::currentDateTime()});
        AskHistoryStore::shared().replace(history);
        standin::scenario({{"stdout", "## 決まったこと\n- 見積は来週"}});
        AskView view;
        view.show();
        QVERIFY(waitForTools(view));
        QCOMPARE(view.historyButtons().size(), 20);
        typeCommitted(view.questionField(), QStringLiteral("展示会で決まったことは？"));
        // The spy has to exist before the key press that starts the run.
        QSignalSpy answered(&view, &AskView::answered);
        QTest::keyClick(view.questionField(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(view.busy());
        QCOMPARE(view.askButton()->text(), QStringLiteral("探しています…"));
        QVERIFY(answered.wait(60000));
        QCOMPARE(view.answer(), QStringLiteral("## 決まったこと\n- 見積は来週"));
        const QList<AskQA> stored = storedAskHistory();
        // The new question goes in front and 質問49 drops off the end: 50 + 1 - 1 = 50, with 質問48
        // now last.
        QCOMPARE(stored.size(), 50);
        QCOMPARE(stored.first().q, QStringLiteral("展示会で決まったことは？"));
        QCOMPARE(stored.last().q, QStringLiteral("質問48"));
        QCOMPARE(view.historyButtons().size(), 20);
        QCOMPARE(view.questionField()->toPlainText(), QStringLiteral("展示会で決まったことは？"));
        // The answer is drawn as Markdown: the heading's "##" is not shown.
        QTRY_VERIFY(view.findChild<MarkdownText *>() && view.findChild<MarkdownText *>()->isVisible());
        QCOMPARE(view.findChild<MarkdownText *>()->textLabels().first()->text().contains(u'#'), false);
        test::saveScreenshot(&view, QStringLiteral("ask-answered"));

        // A history row shows its answer without asking again.
        const int runs = standin::calls().size();
        // Row 0 is the question just asked, so row 1 is 質問0, the newest of the prepared ones.
        QTest::mouseClick(view.historyButtons().at(1), Qt::LeftButton);
        QCOMPARE(view.questionField()->toPlainText(), QStringLiteral("質問0"));
        QCOMPARE(view.answer(), QStringLiteral("答え0"));
        QCOMPARE(standin::calls().size(), runs);
    }

    void onlyCodexAnswersWhateverIsStored()
    {
        // With its file gone claude cannot be found, and the stored choice of it must give way to
        // codex.
        QFile::remove(standin::claudePath());
        Settings::setValue(QStringLiteral("askEngine"), QStringLiteral("claude"));
        standin::scenario({{"out", "Codexの答え"}});
        AskView view;
        view.show();
        QVERIFY(waitForTools(view));
        QVERIFY(!view.enginePicker()->isVisible());
        QCOMPARE(view.resolvedEngine(), QStringLiteral("codex"));
        typeCommitted(view.questionField(), QStringLiteral("いつ？"));
        QSignalSpy answered(&view, &AskView::answered);
        QTest::mouseClick(view.askButton(), Qt::LeftButton);
        QVERIFY(answered.wait(60000));
        QCOMPARE(standin::calls().size(), 1);
        QCOMPARE(standin::calls().first()["tool"].toString(), QStringLiteral("codex"));
    }

    void failureLeavesTheHistory()
    {
        // One entry beforehand lets the count at the end show both that the failure added nothing
        // and that it removed nothing.
        recordAskAnswer(QStringLiteral("前の質問"), QStringLiteral("前の答え"), QDateTime::currentDateTime());
        standin::scenario({{"stderr", "boom"}, {"exit", 1}});
        AskView view;
        view.show();
        QVERIFY(waitForTools(view));
        QTest::keyClicks(view.questionField(), QStringLiteral("q"));
        QSignalSpy failed(&view, &AskView::failed);
        QTest::mouseClick(view.askButton(), Qt::LeftButton);
        QVERIFY(failed.wait(60000));
        QVERIFY(view.errorLabel()->isVisible());
        QVERIFY(!view.errorLabel()->text().isEmpty());
        QCOMPARE(view.answer(), QString());
        QCOMPARE(storedAskHistory().size(), 1);
        // The sheet is ready again after a failure, so the question can be asked once more.
        QVERIFY(view.askButton()->isEnabled());
    }

    void closedDuringASlowAnswer()
    {
        // The sleep keeps the tool running while the sheet is closed, so the answer arrives with
        // its view already gone.
        standin::scenario({{"stdout", "遅い答え"}, {"sleep", 2}});
        QMainWindow window;
        window.show();
        // The pointer turns null when the closed sheet is deleted, which is how the test sees the
        // deletion.
        QPointer<AskView> view = new AskView(&window);
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->open();
        QVERIFY(waitForTools(*view));
        typeCommitted(view->questionField(), QStringLiteral("遅い質問"));
        QTest::mouseClick(view->askButton(), Qt::LeftButton);
        // Closing waits until the tool has really been started; otherwise the test could close the
        // sheet before there was a run to outlive it.
        QTRY_COMPARE_WITH_TIMEOUT(standin::calls().size(), 1, 30000);
        QTest::mouseClick(view->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(view.isNull());

        // Declared after the window and so destroyed before it: the parent never gets to delete
        // this stack object.
        AskView again(&window);
        again.open();
        QVERIFY(waitForTools(again));
        QCOMPARE(again.answer(), QString());
        // The answer still reaches the history although the sheet that asked is gone.
        QTRY_COMPARE_WITH_TIMEOUT(storedAskHistory().size(), 1, 60000);
        QCOMPARE(storedAskHistory().first().a, QStringLiteral("遅い答え"));
        // The open sheet shows nothing of the old question.
        QCOMPARE(again.answer(), QString());
        QCOMPARE(again.questionField()->toPlainText(), QString());
    }

    void prefilledQuestionIsAskedOnce()
    {
        Settings::setValue(QStringLiteral("askPrefill"), QStringLiteral("頼まれていることは？"));
        standin::scenario({{"stdout", "見積を送る"}});
        {
            AskView view;
            // Made before show(), because showing the view is enough to start the prefilled
            // question.
            QSignalSpy answered(&view, &AskView::answered);
            view.show();
            QVERIFY(answered.wait(60000));
            QCOMPARE(view.questionField()->toPlainText(), QStringLiteral("頼まれていることは？"));
            // The setting is used up by asking, so the second view below finds nothing to ask and
            // the call count stays at 1.
            QVERIFY(!Settings::contains(QStringLiteral("askPrefill")));
        }
        AskView again;
        again.show();
        QVERIFY(waitForTools(again));
        QVERIFY(!again.busy());
        QCOMPARE(standin::calls().size(), 1);
    }

    void hookUpSheet()
    {
        QMainWindow window;
        window.show();
        // Not set to delete on close, as the test opens the same sheet a second time; it is
        // deleted by hand at the end.
        auto *view = new ConnectView(&window, QStringLiteral("/opt/vintrel/bin/tamsel-mcp"));
        view->open();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        // Commands for the two terminal tools; no box for a desktop client.
        QCOMPARE(view->findChildren<QGroupBox *>().size(), 2);
        QCOMPARE(view->findChildren<QGroupBox *>().at(0)->title(), QStringLiteral("Claude Code（ターミナル）"));
        QCOMPARE(view->findChildren<QGroupBox *>().at(1)->title(), QStringLiteral("Codex（ターミナル）"));
        QTest::mouseClick(view->copyCodexButton(), Qt::LeftButton);
        // The path is quoted so that a folder name with spaces stays one argument in the shell.
        QCOMPARE(QApplication::clipboard()->text(),
                 QStringLiteral("codex mcp add tamsel-ward -- \"/opt/vintrel/bin/tamsel-mcp\""));
        QCOMPARE(view->copiedLabel()->text(), QStringLiteral("コマンドをコピーしました。ターミナルに貼り付けて実行してください"));
        QTest::mouseClick(view->copyCommandButton(), Qt::LeftButton);
        // The old entry is removed first. With ";" instead of "&&" the add runs even when there
        // was nothing to remove, and the redirect hides that error.
        QCOMPARE(QApplication::clipboard()->text(),
                 QStringLiteral("claude mcp remove --scope user tamsel-ward >/dev/null 2>&1; "
                                "claude mcp add --scope user tamsel-ward -- \"/opt/vintrel/bin/tamsel-mcp\""));
        QCOMPARE(view->copiedLabel()->text(), QStringLiteral("コマンドをコピーしました。ターミナルに貼り付けて実行してください"));
        test::saveScreenshot(view, QStringLiteral("connect"));
        // Return closes the sheet, wherever the focus is.
        view->copyCodexButton()->setFocus();
        QSignalSpy finished(view, &QDialog::finished);
        QTest::keyClick(view->copyCodexButton(), Qt::Key_Return);
        QCOMPARE(finished.count(), 1);
        // Opened again to try Return from the text field, a widget that could take the key for
        // itself.
        view->open();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        auto *code = view->findChild<QTextEdit *>();
        QVERIFY(code);
        code->setFocus();
        QTest::keyClick(code, Qt::Key_Return);
        QCOMPARE(finished.count(), 2);
        QVERIFY(!code->toPlainText().contains(QStringLiteral("\n\n")));
        // The claude command was copied last, so finding it here shows that Return on the focused
        // codex button closed the sheet without pressing the button.
        QCOMPARE(QApplication::clipboard()->text(), view->claudeCodeCommand());
        delete view;
    }
};

// The macro creates the QApplication before initTestCase() runs, so the fresh home is set with the
// application object already there.
QTEST_MAIN(TestAskView)
#include "tst_askview.moc"
