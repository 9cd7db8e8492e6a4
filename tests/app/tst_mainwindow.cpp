/*
 * Drives the main window, the application object and the built program through Qt Test, checking
 * menus, recording, quitting, start-up sheets and launches. In-process tests build a library,
 * pending work and a window, or an App that supplies them, trigger an action, and then poll until
 * the result shows, because saves and dialogs finish through the event loop. The quit tests depend
 * on order: whatever answers a modal alert must exist before the quit request, since that request
 * does not return until the alert is gone. Settings, the PATH variable and running saves outlive a
 * single window, so tests restore or drain them before ending.
 */
#include "apptestkit.h"

#include "Vintrel/app/application.h"
#include "Vintrel/app/core/apprules.h"
#include "Vintrel/app/core/commandhub.h"
#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/app/core/singleinstance.h"
#include "Vintrel/app/connectview.h"
#include "Vintrel/app/mainwindow.h"
#include "Vintrel/app/setupview.h"
#include "Vintrel/detail/Components/buttonstyles.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/app/recordingpanel.h"
#include "Vintrel/app/rootview.h"
#include "Vintrel/app/sidebar.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "support/testenv.h"

#include <QAbstractSocket>
#include <QImage>
#include <QMenuBar>
#include <QPainter>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

using namespace vintrel;
using namespace vintrel::apptest;

namespace {

// Answers the quit alert once it is up: "keep", "discard", "escape" or "close".
struct AlertAnswer {
    QString how;
    // Stays false if no alert came up, so a test can compare it directly with whether an alert was
    // expected.
    bool seen = false;
    QString text;
    QString informative;
    QStringList buttons;
    // Being a member, the timer dies with this object and stops polling, so the callback's
    // captured this cannot dangle.
    QTimer timer;

    // Construct this before the call that opens the alert. The modal alert runs its own event
    // loop, and this timer firing inside it is what gets the alert answered and lets the blocked
    // call return.
    explicit AlertAnswer(const QString &answer) : how(answer)
    {
        timer.setInterval(30);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            // With no modal widget, or one of another type, the cast gives null and the next tick
            // looks again, so other dialogs are left alone.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->objectName() != u"quitAlert")
                return;
            // Stopped before answering, so a tick that arrives while the alert is closing cannot
            // answer it a second time.
            timer.stop();
            seen = true;
            // The texts are copied out before the click, as the box may no longer exist once it
            // has been answered.
            text = box->text();
            informative = box->informativeText();
            for (QAbstractButton *b : box->buttons())
                buttons << b->text();
            if (how == u"keep")
                box->findChild<QPushButton *>(QStringLiteral("keepRecording"))->click();
            else if (how == u"discard")
                box->findChild<QPushButton *>(QStringLiteral("discardAndQuit"))->click();
            else if (how == u"escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->close();
        });
        timer.start();
    }
};

// Screen samples in a capture folder, as the sampler leaves them.
void addSlides(const QString &capture, int count)
{
    // Creates missing parent folders and also succeeds if the folder is already there.
    QDir().mkpath(capture + QStringLiteral("/slides"));
    for (int i = 0; i < count; ++i) {
        QImage slide(1280, 720, QImage::Format_RGB32);
        slide.fill(Qt::white);
        QPainter painter(&slide);
        QFont font = painter.font();
        font.setPixelSize(40);
        painter.setFont(font);
        painter.drawText(slide.rect(), Qt::AlignCenter, QStringLiteral("第%1四半期の売上と見積の確認").arg(i + 1));
        // The painter must let go of the image before it is saved.
        painter.end();
        // The name is the index padded to four digits and three times the index padded to five: i
        // = 5 gives 0005_00015.jpg.
        slide.save(capture + QStringLiteral("/slides/%1_%2.jpg").arg(i, 4, 10, QChar('0')).arg(i * 3, 5, 10, QChar('0')));
    }
}

// Flattens a menu into one string so that a single comparison covers texts, order, separators and
// shortcuts. Items are joined with a bar, a separator becomes three dashes, and a shortcut follows
// its text after a tab, as in "終了\tCtrl+Q".
QString menuItems(QMenu *menu)
{
    QStringList items;
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            items << QStringLiteral("---");
        else
            items << a->text() + (a->shortcut().isEmpty() ? QString() : u'\t' + a->shortcut().toString());
    }
    return items.join(u'|');
}

} // namespace

// Qt Test runs the private slots in order of declaration. A slot whose name ends in _data fills a
// table, and the slot it is named after then runs once per row, reading the columns with QFETCH.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        test::useFreshHome();
    }

    // Runs before every test function and every data row. The warning filter lasts for one test
    // only, so it has to be set again here, and the root and the recording flag are reset so that
    // one test's leftovers cannot steer the next.
    void init()
    {
        // Every symbol a view names is one the app knows.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("no symbol named")));
        clearRoot();
        setRecordingInProgress(false);
    }

    void menus_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("items");
        QTest::newRow("application menu") << 0 << "Vintrel"
                                          << "設定…\tCtrl+,|---|はじめの設定…|AIとつなぐ（MCP）…|---|終了\tCtrl+Q";
        QTest::newRow("file menu") << 1 << "ファイル" << "録音を始める／止める\tCtrl+Shift+R|音声を取り込む…\tCtrl+O";
        QTest::newRow("recording menu")
            << 2 << "録音" << "録音を始める／止める\tCtrl+Shift+R|録音に質問する…\tCtrl+K|---|相手の声を録る許可を開く…";
    }

    void menus()
    {
        QFETCH(int, index);
        QFETCH(QString, title);
        QFETCH(QString, items);
        Library library;
        PendingWork pending;
        // Declared after the library and the pending work it is given, so it is destroyed before
        // them. The other tests keep the same order.
        MainWindow window(library, pending, {"-snapshot"});
        const QList<QAction *> top = window.menuBar()->actions();
        // The count is checked first, which also keeps the index from the table within range.
        QCOMPARE(top.size(), 3);
        QCOMPARE(top.at(index)->text(), title);
        QCOMPARE(menuItems(top.at(index)->menu()), items);
    }

    // One action behind both menu items, the record button and the panel's
    // stop button: no second owner of Ctrl+Shift+R anywhere.
    void oneToggleAction()
    {
        Library library;
        PendingWork pending;
        MainWindow window(library, pending, {"-snapshot"});
        QAction *toggle = window.toggleRecordingAction();
        const QList<QAction *> top = window.menuBar()->actions();
        // Compares pointers: both menus must hold the very same action, not two actions with equal
        // text.
        QCOMPARE(top.at(1)->menu()->actions().first(), toggle);
        QCOMPARE(top.at(2)->menu()->actions().first(), toggle);
        const QKeySequence key(Qt::CTRL | Qt::SHIFT | Qt::Key_R);
        int owners = 0;
        // The search walks the object tree, where an action has one parent, so an action shown in
        // two menus is still counted once.
        for (QAction *a : window.findChildren<QAction *>())
            owners += a->shortcuts().contains(key) ? 1 : 0;
        QCOMPARE(owners, 1);
        // If a button claimed the same key, Qt would treat the shortcut as ambiguous and the
        // action would not trigger.
        for (QAbstractButton *b : window.findChildren<QAbstractButton *>())
            QVERIFY(b->shortcut() != key);

        // Counting the hub's signal shows that both buttons go through the hub: one after the
        // record button, two after the stop button.
        QSignalSpy toggled(&CommandHub::instance(), &CommandHub::toggleRecording);
        QTest::mouseClick(window.rootView()->sidebar()->recordButton(), Qt::LeftButton);
        QCOMPARE(toggled.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(window.rootView()->meeting()->recording(), 20000);
        RecordingPanel *panel = window.rootView()->panel();
        QVERIFY(panel);
        QCOMPARE(panel->stopButton()->shortcut(), QKeySequence());
        QTest::mouseClick(panel->stopButton(), Qt::LeftButton);
        QCOMPARE(toggled.count(), 2);
        QVERIFY(!window.rootView()->meeting()->recording());
        // Stopping starts a save, which has to end before the library and the pending work go out
        // of scope.
        QTRY_VERIFY_WITH_TIMEOUT(pending.idle(), 60000);
    }

    void commandsReachTheWindow()
    {
        Library library;
        PendingWork pending;
        MainWindow window(library, pending, {"-snapshot"});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Posting only hands the command over, so the dialog is polled for rather than expected at
        // once.
        CommandHub::instance().post(Command::ImportAudio);
        QTRY_VERIFY(window.findChild<QWidget *>(QStringLiteral("importDialog")));
        QWidget *dialog = window.findChild<QWidget *>(QStringLiteral("importDialog"));
        QVERIFY(dialog->isVisible());
        dialog->close();
        // With neither claude nor codex found, asking opens nothing.
        const QByteArray path = qgetenv("PATH");
        // An existing PATH with no such folder makes any search for programs come up empty,
        // whatever is installed on the machine. The old value is put back below for the tests that
        // follow.
        qputenv("PATH", "/nonexistent");
        CommandHub::instance().post(Command::ShowAsk);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        qputenv("PATH", path);

        CommandHub::instance().post(Command::ShowConnect);
        QTRY_VERIFY(window.findChild<ConnectView *>());
        QVERIFY(window.findChild<ConnectView *>()->isVisible());
        // Window modality blocks the window the sheet belongs to, not the whole application.
        QCOMPARE(window.findChild<ConnectView *>()->windowModality(), Qt::WindowModal);
        window.findChild<ConnectView *>()->close();
        // Closing must also remove the view from the window's object tree, not just hide it.
        // Deletion may wait for the event loop, hence the polling.
        QTRY_VERIFY(!window.findChild<ConnectView *>());
    }

    // Before setup is done the first-run sheet opens at start, unless launched
    // with -snapshot; its start button records that setup is done.
    void setupSheetAtStart()
    {
        Settings::setValue(QStringLiteral("setupDone"), false);
        {
            // The inner block destroys the first window and its library before the second start is
            // tried.
            Library library;
            PendingWork pending;
            MainWindow window(library, pending, {"vintrel", "-snapshot"});
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // That something does not open cannot be polled for, so a short fixed wait gives a
            // delayed sheet the chance to appear.
            QTest::qWait(100);
            QVERIFY(!window.findChild<SetupView *>());
        }
        Library library;
        PendingWork pending;
        MainWindow window(library, pending, {"vintrel"});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.findChild<SetupView *>());
        SetupView *sheet = window.findChild<SetupView *>();
        QTRY_VERIFY(sheet->isVisible());
        QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
        // Read straight after the click, so the setting has to be written by the click itself and
        // not later.
        QVERIFY(Settings::boolValue(QStringLiteral("setupDone")));
        QTRY_VERIFY(!window.findChild<SetupView *>());
        // Puts back the value this test began with.
        Settings::setValue(QStringLiteral("setupDone"), false);
    }

    void windowSizes()
    {
        Library library;
        PendingWork pending;
        MainWindow window(library, pending, {"-snapshot"});
        QCOMPARE(window.windowTitle(), QStringLiteral("Vintrel"));
        QCOMPARE(window.minimumSize(), QSize(900, 600));
        QCOMPARE(window.size(), QSize(1180, 780));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Asks for less than the minimum in both directions, so 500 by 300 has to end up as 900 by
        // 600. The result is polled because the window system may apply the size later.
        window.resize(500, 300);
        QTRY_COMPARE(window.size(), QSize(900, 600));
        QVERIFY(window.rootView()->sidebar()->width() >= 250);
        QVERIFY(window.rootView()->sidebar()->maximumWidth() == 400);
    }

    // The table spells out the rule: the alert appears only when a recording runs and -quit was
    // not given, and once it appears, only the discard answer lets the app quit. Escape and
    // closing the alert count as keeping the recording.
    void quitGuard_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("quitArgument");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("alert");
        QTest::addColumn<bool>("quits");
        QTest::newRow("idle") << false << false << "" << false << true;
        QTest::newRow("idle, -quit") << false << true << "" << false << true;
        QTest::newRow("recording, -quit") << true << true << "" << false << true;
        QTest::newRow("recording, keep") << true << false << "keep" << true << false;
        QTest::newRow("recording, discard") << true << false << "discard" << true << true;
        QTest::newRow("recording, Escape") << true << false << "escape" << true << false;
        QTest::newRow("recording, alert closed") << true << false << "close" << true << false;
    }

    void quitGuard()
    {
        QFETCH(bool, recording);
        QFETCH(bool, quitArgument);
        QFETCH(QString, answer);
        QFETCH(bool, alert);
        QFETCH(bool, quits);
        QStringList arguments{"vintrel", "-snapshot"};
        if (quitArgument)
            arguments << "-quit";
        App app(arguments);
        bool quitCalled = false;
        // Replaces the real quit with a flag, so the test process survives and can look at the
        // state afterwards.
        app.quit = [&] { quitCalled = true; };
        app.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        MeetingRecorder *meeting = app.window()->rootView()->meeting();
        if (recording) {
            app.window()->toggleRecordingAction()->trigger();
            QVERIFY(meeting->recording());
            QVERIFY(recordingInProgress());
        }
        const int before = int(app.library().items().size());

        // Rows that expect no alert still get an answerer, with "keep". Should an alert appear
        // anyway, it is answered and the comparison below fails, instead of the test hanging in
        // the modal loop.
        AlertAnswer answerer(answer.isEmpty() ? QStringLiteral("keep") : answer);
        app.requestQuit();
        QCOMPARE(answerer.seen, alert);
        if (alert) {
            QCOMPARE(answerer.text, QStringLiteral("録音中です"));
            QCOMPARE(answerer.informative,
                     QStringLiteral("先に録音を止めてください。止めずに終了すると、この録音は残りません。"));
            QVERIFY(answerer.buttons.contains(QStringLiteral("録音を続ける")));
            QVERIFY(answerer.buttons.contains(QStringLiteral("録音を捨てて終了")));
        }
        QTRY_COMPARE_WITH_TIMEOUT(quitCalled, quits, 20000);
        // A recording survives only a refused quit. With "keep" this expects true and not false,
        // so true; with "discard" it expects true and not true, so false; when idle it is false
        // either way.
        QCOMPARE(meeting->recording(), recording && !quits);
        if (quits) {
            // Nothing was handed to the library.
            QTest::qWait(200);
            // The pause above gives a late save time to land before the items are counted again.
            app.library().reload();
            QCOMPARE(int(app.library().items().size()), before);
        }
        // In the rows that refuse to quit the recording is still running and has to be ended
        // before the app object goes away.
        if (meeting->recording())
            meeting->stop();
    }

    // A meeting stopped just before quitting is stored whole (info.json and
    // memo) before the app ends, also when the next recording is thrown away.
    void quitWaitsForSaveAfterDiscard()
    {
        App app({"vintrel", "-snapshot"});
        bool quitCalled = false;
        bool storedAtQuit = false;
        // The library is examined inside the callback, at the moment of quitting. Looking only
        // after the test's wait would not show whether the save came before the quit.
        app.quit = [&] {
            quitCalled = true;
            app.library().reload();
            const QList<Recording> &items = app.library().items();
            // The size test comes first and guards first() against an empty list. Exactly one item
            // also shows that the discarded second meeting left nothing behind.
            storedAtQuit = items.size() == 1 && items.first().memoText() == QStringLiteral("決まったこと：来週までに見積")
                && items.first().title.startsWith(QStringLiteral("会議 "));
        };
        app.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        MeetingRecorder *meeting = app.window()->rootView()->meeting();
        QAction *toggle = app.window()->toggleRecordingAction();
        toggle->trigger();
        QVERIFY(meeting->recording());
        meeting->setMemo(QStringLiteral("決まったこと：来週までに見積"));
        QTRY_VERIFY_WITH_TIMEOUT(meeting->elapsed() >= 2.0, 20000);
        // Slides make the save slow (text recognition), so quitting meets it running.
        for (int i = 0; i < 6; ++i) {
            QImage slide(1280, 720, QImage::Format_RGB32);
            slide.fill(Qt::white);
            QPainter painter(&slide);
            QFont font = painter.font();
            font.setPixelSize(40);
            painter.setFont(font);
            painter.drawText(slide.rect(), Qt::AlignCenter, QStringLiteral("第%1四半期の売上と見積の確認").arg(i + 1));
            painter.end();
            QDir().mkpath(meeting->folder() + QStringLiteral("/slides"));
            // Each write is checked, because the slow save this test needs depends on the slides
            // being there.
            QVERIFY(slide.save(meeting->folder() + QStringLiteral("/slides/%1_%2.jpg").arg(i, 4, 10, QChar('0')).arg(i * 3, 5, 10, QChar('0'))));
        }
        toggle->trigger(); // stop: the save starts
        QVERIFY(!meeting->recording());
        // The stopped meeting's save is now the one pending job, and it must still be running when
        // the quit is requested below.
        QCOMPARE(app.pending().count(), 1);
        toggle->trigger(); // the next meeting
        QVERIFY(meeting->recording());

        AlertAnswer answerer(QStringLiteral("discard"));
        app.requestQuit();
        QVERIFY(answerer.seen);
        QVERIFY(!meeting->recording());
        // The request has returned with the second recording gone but without quitting: the wait
        // for the first save happens in the event loop, not inside the call.
        QVERIFY(!quitCalled);
        {
            QVERIFY(app.waitNote());
            QVERIFY(app.waitNote()->isVisible());
            QVERIFY(app.waitNote()->labelText().contains(QStringLiteral("待っています")));
            apptest::screenshot(app.window(), QStringLiteral("quit-wait-note"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(quitCalled, 120000);
        QVERIFY(storedAtQuit);
        // The note must be gone by the time the app quits.
        QVERIFY(!app.waitNote());
    }

    // Ended by a signal while a long save runs: the window says that it
    // waits (with nothing to cancel), and the app ends once the save is done.
    void signalEndingShowsTheWaitNote()
    {
        App app({"vintrel", "-snapshot"});
        app.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        MeetingRecorder *meeting = app.window()->rootView()->meeting();
        QAction *toggle = app.window()->toggleRecordingAction();
        toggle->trigger();
        QVERIFY(meeting->recording());
        meeting->setMemo(QStringLiteral("シグナルで終わるときのメモ"));
        QTRY_VERIFY_WITH_TIMEOUT(meeting->elapsed() >= 1.0, 20000);
        // Slides make the save slow (text recognition), so the ending meets it running.
        addSlides(meeting->folder(), 6);
        toggle->trigger();
        QCOMPARE(app.pending().count(), 1);
        bool noteShown = false;
        // A zero timer fires only once exec() below is running, so the ending arrives inside a
        // live event loop. The local variables captured by reference stay valid because exec()
        // returns before this function does.
        QTimer::singleShot(0, &app, [&] {
            app.endFromOutside();
            QProgressDialog *note = app.waitNote();
            // The null check comes first. Having no push button in the note is how the test sees
            // that nothing can be cancelled.
            noteShown = note && note->isVisible() && note->labelText().contains(QStringLiteral("待っています"))
                && !note->findChild<QPushButton *>();
            if (note)
                apptest::screenshot(note, QStringLiteral("signal-wait-note"));
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // The code 99 differs from the 0 of a normal end, so a loop that never finished by itself
        // is recognised by the comparison after exec().
        connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(120000);
        const int code = QCoreApplication::exec();
        watchdog.stop();
        QCOMPARE(code, 0);
        QVERIFY(noteShown);
        QVERIFY(!app.waitNote());
        app.library().reload();
        QCOMPARE(int(app.library().items().size()), 1);
        QCOMPARE(app.library().items().first().memoText(), QStringLiteral("シグナルで終わるときのメモ"));
    }

    // The app's own quit ends the event loop for real (no quit replaced):
    // idle, after "録音を捨てて終了", and after the wait note once the save
    // ends; "終了しない" on the note cancels and a later quit still ends it.
    void quitEndsTheEventLoop_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("idle") << "idle";
        QTest::newRow("recording, discard") << "discard";
        QTest::newRow("wait note, the save ends") << "wait";
        QTest::newRow("wait note, 終了しない, quit again") << "cancel";
        QTest::newRow("window closed") << "close";
    }
    void quitEndsTheEventLoop()
    {
        QFETCH(QString, how);
        App app({"vintrel", "-snapshot"});
        app.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        MeetingRecorder *meeting = app.window()->rootView()->meeting();
        QAction *toggle = app.window()->toggleRecordingAction();
        // Only the discard row expects an alert. The answerer starts polling when it is created
        // and must stay alive through exec(), so it is held out here and left null in the other
        // rows.
        std::unique_ptr<AlertAnswer> answerer;
        if (how == u"discard") {
            toggle->trigger();
            QVERIFY(meeting->recording());
            answerer = std::make_unique<AlertAnswer>(QStringLiteral("discard"));
        } else if (how == u"wait" || how == u"cancel") {
            toggle->trigger();
            QVERIFY(meeting->recording());
            meeting->setMemo(QStringLiteral("待つあいだのメモ"));
            QTRY_VERIFY_WITH_TIMEOUT(meeting->elapsed() >= 1.0, 20000);
            // Slides make the save slow (text recognition), so quitting meets it running.
            addSlides(meeting->folder(), 6);
            toggle->trigger(); // stop: the save runs while quitting
            QCOMPARE(app.pending().count(), 1);
        }
        bool cancelled = false;
        // The request comes from inside the running loop, as a key press does.
        QTimer::singleShot(0, &app, [&] {
            // Closing the window must end the app just as a quit request does, without any further
            // call.
            if (how == u"close")
                app.window()->close();
            else
                app.requestQuit();
            // If no note came up, cancelled stays false and the check after the loop fails.
            if (how == u"cancel" && app.waitNote()) {
                QTest::mouseClick(app.waitNote()->findChild<QPushButton *>(), Qt::LeftButton);
                // Cancelling must both take back the quitting state and remove the note at once,
                // and the window stays open.
                cancelled = !app.quitting() && !app.waitNote();
                QVERIFY(app.window()->isVisible());
                // A later quit still ends the app, once the save is done.
                QTimer::singleShot(50, &app, [&] { app.requestQuit(); });
            }
        });
        // A quit that does not end the loop fails here, not by hanging.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(120000);
        const int code = QCoreApplication::exec();
        watchdog.stop();
        QCOMPARE(code, 0);
        if (how == u"cancel")
            QVERIFY(cancelled);
        if (how == u"wait" || how == u"cancel") {
            // The save finished before the app ended.
            app.library().reload();
            QCOMPARE(int(app.library().items().size()), 1);
            QCOMPARE(app.library().items().first().memoText(), QStringLiteral("待つあいだのメモ"));
        }
        if (how == u"discard")
            QVERIFY(answerer->seen);
        // Holds for every row: none may leave the loop with a recording still running.
        QVERIFY(!meeting->recording());
    }

    // Holding Ctrl+Shift+R down sends the key again and again: the toggle
    // fires once, so one recording starts and none is stopped at once.
    void heldToggleKeyFiresOnce()
    {
        Library library;
        PendingWork pending;
        MainWindow window(library, pending, {"-snapshot"});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // The shortcut reaches the action only while its window is active.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QSignalSpy triggered(window.toggleRecordingAction(), &QAction::triggered);
        QWindow *handle = window.windowHandle();
        const Qt::KeyboardModifiers mods = Qt::ControlModifier | Qt::ShiftModifier;
        // Sends the key in at window level, where shortcuts are matched. The last argument marks
        // auto-repeat: false for the real press, true for the twelve repeats that follow.
        qt_handleKeyEvent(handle, QEvent::KeyPress, Qt::Key_R, mods, QStringLiteral("R"), false);
        for (int i = 0; i < 12; ++i)
            qt_handleKeyEvent(handle, QEvent::KeyPress, Qt::Key_R, mods, QStringLiteral("R"), true);
        qt_handleKeyEvent(handle, QEvent::KeyRelease, Qt::Key_R, mods, QStringLiteral("R"), false);
        // The count is the check that matters. If all 13 presses fired, the odd number of toggles
        // would also leave a recording running, and the next line alone would pass.
        QCOMPARE(triggered.count(), 1);
        QVERIFY(window.rootView()->meeting()->recording());
        // Stops the recording; the wait then lets its save finish before the window and library
        // are destroyed.
        window.toggleRecordingAction()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(pending.idle(), 60000);
    }

    void japaneseQtTexts()
    {
        // The translations must be installed before any text is looked up below.
        QVERIFY(installQtJapanese());
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("キャンセル"));
        // Qt's own network errors reach the user in Japanese.
        QTcpSocket socket;
        // Nothing is expected to listen on this local port, so the connection is refused without
        // needing a network.
        socket.connectToHost(QStringLiteral("127.0.0.1"), 1);
        QVERIFY(!socket.waitForConnected(10000));
        // Pins down which error occurred first, so the text checked next is known to be the
        // translation of this one.
        QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
        QVERIFY2(socket.errorString() != QStringLiteral("Connection refused"), qPrintable(socket.errorString()));
    }

    void noDisplay_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("missing");
        QTest::newRow("nothing") << QStringList{} << true;
        QTest::newRow("X11") << QStringList{"DISPLAY=:0"} << false;
        QTest::newRow("Wayland") << QStringList{"WAYLAND_DISPLAY=wayland-0"} << false;
        // A variable that is set but empty counts as no display, the same as one that is absent.
        QTest::newRow("empty DISPLAY") << QStringList{"DISPLAY="} << true;
        QTest::newRow("offscreen") << QStringList{"QT_QPA_PLATFORM=offscreen"} << false;
    }

    void noDisplay()
    {
        QFETCH(QStringList, environment);
        QFETCH(bool, missing);
        QProcessEnvironment env;
        // Splits at the first equals sign: "DISPLAY=:0" gives the name DISPLAY and the value ":0",
        // while "DISPLAY=" gives an empty value.
        for (const QString &pair : environment)
            env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        // The environment is passed in, so the rows do not depend on the display the tests
        // themselves run on.
        const std::optional<QString> message = missingDisplayMessage(env);
        QCOMPARE(bool(message), missing);
        if (message) {
            QVERIFY(message->contains(QStringLiteral("ディスプレイ")));
            // The message carries both languages, so it can be read whatever the user's locale.
            QVERIFY(message->contains(QStringLiteral("no display")));
        }
    }

    // A second launch in the same session asks the first to come forward and ends.
    void secondLaunchRaisesTheFirst()
    {
        SingleInstance first;
        // The claim has to succeed before the program is started, otherwise the new process would
        // become the first instance itself.
        QVERIFY(first.claim());
        QVERIFY(first.owner());
        QSignalSpy raised(&first, &SingleInstance::activationRequested);
        QProcess second;
        second.start(test::binPath(QStringLiteral("vintrel")), {QStringLiteral("-snapshot")});
        // Polling keeps this process's event loop turning, which it needs in order to receive the
        // second launch's request.
        QTRY_COMPARE_WITH_TIMEOUT(raised.count(), 1, 60000);
        // It may have ended while the events above were handled.
        QVERIFY(second.state() == QProcess::NotRunning || second.waitForFinished(60000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);

        // The signal above is not connected to a window here, so coming forward is tried
        // separately, on a minimized one.
        Library library;
        PendingWork pending;
        MainWindow window(library, pending, {"-snapshot"});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.showMinimized();
        QTRY_VERIFY(window.isMinimized());
        window.bringToFront();
        QTRY_VERIFY(!window.isMinimized());
    }

    // The real program without a display: words and exit status 1, no abort.
    void appWithoutDisplay()
    {
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // This one has to go too: tests are often run with an offscreen platform, and the child
        // would inherit it and start without a display.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        app.setProcessEnvironment(env);
        app.start(test::binPath(QStringLiteral("vintrel")), {});
        QVERIFY(app.waitForFinished(30000));
        // Tells an orderly exit from a crash or abort, for which the exit code would mean nothing.
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 1);
        const QString said = QString::fromLocal8Bit(app.readAllStandardError());
        QVERIFY2(said.contains(QStringLiteral("no display found")), qPrintable(said));
    }
};

// Supplies main() with a QApplication and runs the class. The moc file is included below because a
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
