// The first-run sheet with injected system checks.
#include "Vintrel/app/setupview.h"
#include "Vintrel/detail/Components/buttonstyles.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/transcription/whispermodeldownloader.h"
#include "Vintrel/transcription/modelfiledownload.h"
#include "support/httpsserver.h"
#include "support/testenv.h"
#include "support/uichecks.h"
#include "support/viewshots.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <memory>

using namespace vintrel;

namespace {
// Stands in for the desktop's permissions so that the first-run sheet can be tested in any state
// of access. A test sets the flags, hands checks() to the view and presses its buttons; the
// callbacks change the flags or count the calls, and the test compares both with what the rows
// show. The object has to outlive the view, because the callbacks point back into it. Whisper is
// the exception: its row follows a real downloader, fed by a model file in the home or by a local
// HTTPS server.
struct FakeSystem {
    // The flags are atomic so that the view may run its checks on another thread while a test
    // changes them. The counters are plain ints, so the callbacks that raise them must run on the
    // test's own thread.
    std::atomic<bool> microphone = false;
    // Empty means the settings opened; a text is the failure to show in the row.
    std::optional<QString> soundSettingsFailure;
    std::atomic<bool> screen = false;
    std::atomic<bool> calendar = false;
    int calendarRequests = 0;
    int soundSettings = 0;
    int linkStarts = 0;

    // The lambdas capture this and read the members when called, not now. A flag changed after the
    // view was built is therefore seen at its next check, and a FakeSystem must not be moved or
    // destroyed before the view.
    SetupChecks checks()
    {
        SetupChecks c;
        c.microphone = [this] { return microphone.load(); };
        c.screen = [this] { return screen.load(); };
        c.calendar = [this] { return calendar.load(); };
        c.requestCalendar = [this] {
            ++calendarRequests;
            calendar = true;
        };
        c.openSoundSettings = [this] {
            ++soundSettings;
            return soundSettingsFailure;
        };
        c.startCalendarLink = [this] { ++linkStarts; };
        return c;
    }
};

// Asks for both halves, the mark shown and the button hidden, so a row showing both does not pass.
// isVisible() is false in a window that is not shown, so the view must be shown first.
bool granted(const SetupView &view, SetupView::RowId id)
{
    return view.row(id).granted->isVisible() && !view.row(id).action->isVisible();
}
} // namespace

class TestSetupView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::useFreshHome(); }
    // Every symbol a view names is one the app knows.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("no symbol named"))); }

    void rows_data()
    {
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("calendar");
        QTest::newRow("nothing granted") << false << false << false;
        QTest::newRow("all granted") << true << true << true;
        QTest::newRow("microphone only") << true << false << false;
        // A mix with the microphone off: together with the row above it, it would expose a row
        // wired to the wrong check.
        QTest::newRow("calendar and screen") << false << true << true;
    }
    void rows()
    {
        QFETCH(bool, microphone);
        QFETCH(bool, screen);
        QFETCH(bool, calendar);
        FakeSystem system;
        system.microphone = microphone;
        system.screen = screen;
        system.calendar = calendar;
        WhisperModelDownloader downloader;
        SetupView view(system.checks(), downloader, [] {});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // wait() needs a refresh that ends after this line. One may already have passed while the
        // window was being exposed, which is fine because a shown view keeps refreshing.
        QSignalSpy refreshed(&view, &SetupView::refreshed);
        QVERIFY(refreshed.wait(30000));
        QCOMPARE(granted(view, SetupView::Microphone), microphone);
        QCOMPARE(granted(view, SetupView::Screen), screen);
        QCOMPARE(granted(view, SetupView::Calendar), calendar);
        // The other side's sound cannot be asked of the system: the row always offers the settings.
        QVERIFY(!granted(view, SetupView::SystemAudio));
        // Checked apart from granted(), which is also false when both the mark and the button are
        // hidden.
        QVERIFY(view.row(SetupView::SystemAudio).action->isVisible());
        QVERIFY(!view.row(SetupView::SystemAudio).granted->isVisible());
        QCOMPARE(view.row(SetupView::SystemAudio).action->text(), QStringLiteral("設定を開く"));
        QCOMPARE(view.row(SetupView::Whisper).action->text(), QStringLiteral("入れる"));
        // Every row's text is shown whole in the shown window, none cut after its first line.
        for (SetupView::RowId id : {SetupView::Microphone, SetupView::SystemAudio, SetupView::Calendar,
                                    SetupView::Screen, SetupView::Whisper}) {
            QLabel *detail = view.row(id).detail;
            // A wrapped label that needs 36 pixels at its width but gets 18 would lose its second
            // line. The check is retried because the layout may settle only after a few events.
            QTRY_VERIFY2(detail->height() >= detail->heightForWidth(detail->width()), qPrintable(detail->text()));
        }
        // From the keyboard and a screen reader: in the order shown, each control named.
        QCOMPARE(test::tabOrderFault(&view), QString());
        QCOMPARE(test::namelessControls(&view), QStringList());
        followDesktopColorScheme();
        if (!microphone && !screen && !calendar)
            test::inLightAndDark(&view, QStringLiteral("setup-nothing-granted"), darkPalette(), [](bool) {});
        if (microphone && screen && calendar)
            test::saveScreenshot(&view, QStringLiteral("setup-all-granted"));
    }

    // The microphone flag changes with no call to the view, so only a repeated check of the system
    // can turn the row. The buttons are held to more: their effect is compared right after the
    // click.
    void followsTheSystemWhileShown()
    {
        FakeSystem system;
        WhisperModelDownloader downloader;
        SetupView view(system.checks(), downloader, [] {});
        view.show();
        QSignalSpy refreshed(&view, &SetupView::refreshed);
        QVERIFY(refreshed.wait(30000));
        QVERIFY(!granted(view, SetupView::Microphone));
        system.microphone = true;
        QTRY_VERIFY_WITH_TIMEOUT(granted(view, SetupView::Microphone), 30000);

        // The calendar button creates access and shows it at once.
        QTest::mouseClick(view.row(SetupView::Calendar).action, Qt::LeftButton);
        QCOMPARE(system.calendarRequests, 1);
        // Not retried: the click itself has to check access again, not leave it to the next
        // refresh.
        QVERIFY(granted(view, SetupView::Calendar));
        QTest::mouseClick(view.row(SetupView::SystemAudio).action, Qt::LeftButton);
        QCOMPARE(system.soundSettings, 1);
        // Screen access cannot be granted here: the row says where it works.
        QTest::mouseClick(view.row(SetupView::Screen).action, Qt::LeftButton);
        // The fake offers no way to request the screen, so the click can only change the text.
        QCOMPARE(view.row(SetupView::Screen).detail->text(), QStringLiteral("画面の資料は X11 のセッションでだけ残せます"));
    }

    // Without any sound settings program the button says what to install,
    // in the row, marked as a failure.
    void soundSettingsMissingSaysWhatToInstall()
    {
        FakeSystem system;
        const QString missing = QStringLiteral("サウンドの設定を開けませんでした：pavucontrol か gnome-control-center を入れてください");
        system.soundSettingsFailure = missing;
        WhisperModelDownloader downloader;
        SetupView view(system.checks(), downloader, [] {});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::mouseClick(view.row(SetupView::SystemAudio).action, Qt::LeftButton);
        QCOMPARE(system.soundSettings, 1);
        QLabel *detail = view.row(SetupView::SystemAudio).detail;
        // Only the two ends are compared, which leaves the row free to put words of its own
        // between the mark and the reason.
        QVERIFY(detail->text().endsWith(missing));
        QVERIFY(detail->text().startsWith(QStringLiteral("⚠")));
        // The longer text is shown whole: the sheet grew to hold it.
        QCoreApplication::processEvents();
        // The failure text needs more lines than the one it replaced, so the row must have been
        // laid out again for it.
        QVERIFY(detail->height() >= detail->heightForWidth(detail->width()));
        test::saveScreenshot(&view, QStringLiteral("setup-no-sound-settings"));
    }

    // Dialog buttons are normally auto-default, so Return would press the one with the focus. Here
    // another button holds the focus, and Return must still count as 始める: done rises to 1 and the
    // sound settings stay unopened.
    void returnPressesStartWhereverTheFocusIs()
    {
        FakeSystem system;
        system.calendar = true;
        WhisperModelDownloader downloader;
        int done = 0;
        QMainWindow window;
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Created with new because the window is its parent and would delete it if a check ended
        // the test early. The explicit delete at the end takes it off the window first, so it is
        // freed once.
        auto *view = new SetupView(system.checks(), downloader, [&] { ++done; }, &window);
        view->open();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QPushButton *other = view->row(SetupView::SystemAudio).action;
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QTest::keyClick(other, Qt::Key_Return);
        QCOMPARE(done, 1);
        QCOMPARE(system.soundSettings, 0);
        // Access granted before the sheet opened: the link starts with 始める.
        QCOMPARE(system.linkStarts, 1);
        // The done callback only counts and closes nothing, so the sheet is still open and a
        // second Return counts again.
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(done, 2);
        delete view;
    }

    void grantedRowsSayDone()
    {
        FakeSystem system;
        system.microphone = true;
        WhisperModelDownloader downloader;
        SetupView view(system.checks(), downloader, [] {});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY_WITH_TIMEOUT(granted(view, SetupView::Microphone), 30000);
        // Sorts the labels inside the mark into texts and pictures. Comparing the whole list and
        // the count also catches a doubled text or icon, which a search for 済み alone would miss.
        QStringList texts;
        int marks = 0;
        for (QLabel *label : view.row(SetupView::Microphone).granted->findChildren<QLabel *>()) {
            if (!label->text().isEmpty())
                texts << label->text();
            if (!label->pixmap().isNull())
                ++marks;
        }
        QCOMPARE(texts, QStringList{QStringLiteral("済み")});
        QCOMPARE(marks, 1);

        // A model put in place shows the whisper row as done.
        QVERIFY(!granted(view, SetupView::Whisper));
        const QString models = QDir::homePath() + QStringLiteral("/whisper-models");
        QVERIFY(QDir().mkpath(models));
        QFile model(models + QStringLiteral("/ggml-small.bin"));
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.write("ggml");
        model.close();
        // Asks the downloader to look for the file again, so the row need not wait for the app to
        // notice it.
        downloader.refreshInstalled();
        QTRY_VERIFY_WITH_TIMEOUT(view.row(SetupView::Whisper).granted->isVisible(), 30000);
        QVERIFY(!view.row(SetupView::Whisper).action->isVisible());
        QVERIFY(!view.row(SetupView::Whisper).progressRow->isVisible());
        // The download test below shares this home and needs the row's install button, which an
        // installed model hides.
        QFile::remove(model.fileName());
    }

    void whisperRowFollowsTheDownload()
    {
        test::HttpsServer server;
        QVERIFY(server.start());
        test::installTestCa(server);
        setModelDownloadBaseForTesting(server.url(QStringLiteral("/acct")));
        test::HttpsReply reply;
        reply.streamBytes = 1000;
        // 426 of 1000 bytes is 0.426, so the row has to rest at 42%: the fraction is cut off,
        // where rounding would give 43%. The stall holds it there until cancel().
        reply.stallAfterBytes = 426;
        server.enqueue(reply);

        FakeSystem system;
        WhisperModelDownloader downloader;
        SetupView view(system.checks(), downloader, [] {});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const SetupView::Row &row = view.row(SetupView::Whisper);
        QTest::mouseClick(row.action, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(row.percent->text(), QStringLiteral("42%"), 30000);
        QVERIFY(row.progressRow->isVisible());
        QCOMPARE(row.progress->width(), 90);
        QVERIFY(!row.action->isVisible());
        QVERIFY(!row.granted->isVisible());
        test::saveScreenshot(&view, QStringLiteral("setup-downloading"));
        // A stopped download offers 入れる again.
        downloader.cancel();
        QTRY_VERIFY(row.action->isVisible());
        QVERIFY(!row.progressRow->isVisible());
    }

    // Every symbol the sheet and the settings tabs draw has an icon here.
    void symbolsHaveIcons_data()
    {
        QTest::addColumn<QString>("symbol");
        for (const char *name : {"mic", "speaker.wave.2", "calendar", "rectangle.on.rectangle", "text.badge.checkmark",
                                 "checkmark.circle", "checkmark.circle.fill", "gearshape", "paperplane", "doc.text",
                                 "gearshape.2", "plus", "minus"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void symbolsHaveIcons()
    {
        QFETCH(QString, symbol);
        QVERIFY(!systemIcon(symbol).isNull());
        // An icon can be non-null and still have nothing to draw, so a pixmap at 16 pixels is
        // asked for as well.
        QVERIFY(!systemIcon(symbol).pixmap(16, 16).isNull());
    }

    // The value is cut down, not rounded, so 0.999 stays at 99% and 100% appears only at 1. NaN,
    // which 0.0 / 0.0 gives, has to be caught before the conversion, since casting it to an
    // integer is undefined in C++.
    void percentText_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("text");
        QTest::newRow("0.426") << 0.426 << "42%";
        QTest::newRow("0") << 0.0 << "0%";
        QTest::newRow("0.999") << 0.999 << "99%";
        QTest::newRow("1") << 1.0 << "100%";
        QTest::newRow("NaN") << qQNaN() << "0%";
    }
    void percentText()
    {
        QFETCH(double, progress);
        QFETCH(QString, text);
        QCOMPARE(SetupView::percentText(progress), text);
    }

    // All four combinations. Claude Code comes first when both are found, and with neither the
    // text is empty, not a sentence without a name.
    void toolsText_data()
    {
        QTest::addColumn<bool>("claude");
        QTest::addColumn<bool>("codex");
        QTest::addColumn<QString>("text");
        QTest::newRow("both") << true << true << "Claude Code・Codex が見つかりました。まとめや質問に使えます。";
        QTest::newRow("codex only") << false << true << "Codex が見つかりました。まとめや質問に使えます。";
        QTest::newRow("claude only") << true << false << "Claude Code が見つかりました。まとめや質問に使えます。";
        QTest::newRow("neither") << false << false << "";
    }
    void toolsText()
    {
        QFETCH(bool, claude);
        QFETCH(bool, codex);
        QFETCH(QString, text);
        QCOMPARE(SetupView::toolsText(claude, codex), text);
    }
};

// Creates the QApplication that widgets need before a test runs. The moc file follows because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestSetupView)
#include "tst_setupview.moc"
