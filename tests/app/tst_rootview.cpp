/*
 * Drives the real main window against recordings stored on disk, and checks what the sidebar, the
 * detail pane, the banners and the recorder do in answer to clicks, keys, drops and direct calls.
 * A typical test stores recordings first, then builds a Window, which reads the library and shows
 * the main window, then acts and compares the views with the library. Imports and saves run in the
 * background, so their results are read after PendingWork has become idle. The library folder, the
 * settings and the recording flag outlive a single test, so init() resets them before the next
 * one. The sound and video files made in initTestCase() are shared by the import, drop and save
 * tests.
 */
#include "apptestkit.h"

#include "Vintrel/app/core/commandhub.h"
#include "Vintrel/app/core/pendingwork.h"
#include "Vintrel/app/detailpane.h"
#include "Vintrel/app/mainwindow.h"
#include "Vintrel/app/recordingpanel.h"
#include "Vintrel/app/core/sidebarmodel.h"
#include "Vintrel/app/rootview.h"
#include "Vintrel/app/sidebar.h"
#include "Vintrel/app/viewtext.h"
#include "Vintrel/detail/Components/levelmeter.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/recording/screensampler.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/detail/detailview.h"
#include "Vintrel/recording/calendarlink.h"
#include "support/testenv.h"
#include "support/uichecks.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <memory>
#include <sys/stat.h>

using namespace vintrel;
using namespace vintrel::apptest;

namespace {

// The window as the app builds it, on the test's library.
struct Window {
    // The order of these members matters: they are destroyed in reverse, so the window goes first,
    // while the library and the pending work it was given by reference still exist.
    Library library;
    PendingWork pending;
    std::unique_ptr<MainWindow> window;

    // Reads the library before the window is made, so recordings stored before this point are
    // listed from the start. A recording stored later needs library.reload() to show up.
    Window()
    {
        library.reload();
        window = std::make_unique<MainWindow>(library, pending, QStringList{"vintrel", "-snapshot"});
        window->show();
    }
    // Leaves no recording or save running into the next test: a recording still going is stopped,
    // which starts a save, and the wait then lets that save end while library and pending are
    // still alive. It reads through window, so window must not be null here.
    ~Window()
    {
        if (window->rootView()->meeting()->recording())
            window->rootView()->meeting()->stop();
        // QTRY_VERIFY keeps the event loop running while it waits, so results that arrive as
        // events can still be delivered. The two minutes are an upper limit; an idle queue passes
        // at once.
        QTRY_VERIFY_WITH_TIMEOUT(pending.idle(), 120000);
    }
    RootView *root() const { return window->rootView(); }
    Sidebar *sidebar() const { return window->rootView()->sidebar(); }
};

// Sends a drag and a drop of `mime` onto the window; returns whether the drop was taken.
bool dropOn(QWidget *target, QMimeData *mime)
{
    // Both events go straight to the target at its centre, without a real drag, so no pointer or
    // second program is needed. The events don't own the mime data; it stays the caller's to free.
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // A QDropEvent starts out ignored, so this is true only when a handler accepted the drop. It
    // says nothing of whether the import behind it succeeds.
    return drop.isAccepted();
}

// Japanese text comes in through the input method, committed at once.
void typeCommitted(QWidget *widget, const QString &text)
{
    // The event carries a commit string and no preedit text, so the widget gets the finished text
    // in one step, as if the user had already confirmed the conversion.
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(widget, &event);
}

// Ctrl+Shift+R as the user presses it: the shortcut belongs to the active
// window, and tests running beside this one may have taken the focus.
void pressToggle(QWidget *window)
{
    // QVERIFY returns from the function it stands in, so this helper has to return void. When the
    // window doesn't become active the failure is recorded and the key isn't sent, but the calling
    // test goes on.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
}

// Keeps the library's own order; the callers here ask whether a title is contained, not where it
// stands.
QStringList titles(const Library &library)
{
    QStringList out;
    for (const Recording &r : library.items())
        out << r.title;
    return out;
}

} // namespace

// Qt Test runs the private slots: initTestCase() once at the start, init() before each test
// function and each data row. The temporary directory lives as long as this object, so the files
// made in it serve the whole run.
class TestRootView : public QObject {
    Q_OBJECT
    QTemporaryDir m_files;
    // Two seconds of a 440 Hz tone. An import takes its title from the file name without the
    // suffix, so this one shows up as 朝会.
    QString m_toneA;
    // Three seconds at 660 Hz, imported as 夕会. The different name lets the import test tell which
    // of its files came last.
    QString m_toneC;
    // A two-second clip with both a picture and a sound track, for the drop of a video file.
    QString m_video;

private slots:
    // Needs sox and ffmpeg on the PATH. A failing QVERIFY in initTestCase() makes Qt Test skip the
    // test functions, so they don't run without their files.
    void initTestCase()
    {
        test::useFreshHome();
        m_toneA = m_files.filePath(QStringLiteral("朝会.wav"));
        m_toneC = m_files.filePath(QStringLiteral("夕会.wav"));
        m_video = m_files.filePath(QStringLiteral("画面つき.mp4"));
        QVERIFY(run("sox", {"-n", "-r", "16000", "-c", "1", m_toneA, "synth", "2", "sine", "440", "vol", "0.3"}));
        QVERIFY(run("sox", {"-n", "-r", "16000", "-c", "1", m_toneC, "synth", "3", "sine", "660", "vol", "0.3"}));
        // Two generated inputs, a test picture and a 500 Hz tone, are joined into one file;
        // -shortest ends it with the shorter of the two, here 2 seconds, and the drop test relies
        // on that length.
        QVERIFY(run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-f",
                               "lavfi", "-i", "sine=frequency=500:duration=2", "-shortest", "-c:v", "mpeg4", "-c:a",
                               "aac", m_video}));
    }

    // Runs before each test, since a test that fails returns at the failing line and skips its own
    // tidying at the end. The warning filter is set here too, because Qt Test forgets it after
    // each test function.
    void init()
    {
        // Every symbol a view names is one the app knows.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("no symbol named")));
        clearRoot();
        // The slides test turns this on, so it is put back here in case that test stopped halfway.
        Settings::setValue(QStringLiteral("captureScreen"), false);
        setRecordingInProgress(false);
    }

    // A recording open in the window, walked as a keyboard user and a screen
    // reader would, and read in light and dark: Tab goes from the tool bar
    // through the sidebar to the pane in the order they are shown, every
    // control has a name, and headers, captions and hints read at 4.5:1.
    void keyboardScreenReaderAndContrast()
    {
        followDesktopColorScheme();
        QStringList tags;
        // With twelve tags, the remove button of the last one, タグ12, stands for the end of the tag
        // row in the order checks below.
        for (int i = 1; i <= 12; ++i)
            tags << QStringLiteral("タグ%1").arg(i);
        Recording open = makeRecording(QStringLiteral("2026-03-04_100000"),
                                       QDateTime(QDate(2026, 3, 4), QTime(10, 0)), QStringLiteral("週次の定例"),
                                       QStringLiteral("営業"));
        open.tags = tags;
        store(open, QString(), QStringLiteral("[00:01] 相手：来週の予定を決めます"));
        // A second recording that stays unselected, so that its row's caption can be measured in
        // its ordinary colours and not in those of the selection.
        store(makeRecording(QStringLiteral("2026-02-10_090000"), QDateTime(QDate(2026, 2, 10), QTime(9, 0)),
                            QStringLiteral("先月の打ち合わせ")));
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.root()->setSelection(open.id);
        // The detail view is waited for, because the tab order and the names can be judged only
        // once the pane's controls exist.
        QTRY_VERIFY(w.window->findChild<DetailView *>());
        QTRY_COMPARE(test::tabOrderFault(w.window.get()), QString());
        QCOMPARE(test::namelessControls(w.window.get()), QStringList());
        // Tags and tabs come after the title, before the player.
        const QWidgetList chain = test::tabChain(w.window.get());
        // Gives the place in the tab chain of the first widget with this accessible name, or -1
        // when no widget has it.
        auto position = [&](const QString &name) {
            for (int i = 0; i < chain.size(); ++i) {
                if (QAccessibleInterface *a = QAccessible::queryAccessibleInterface(chain.at(i));
                    a && a->text(QAccessible::Name) == name)
                    return i;
            }
            return -1;
        };
        // The first name needs its own check: a missing one gives -1, which is less than a valid
        // position and would pass the next line. The later names each stand on the right of a
        // comparison once, where -1 fails.
        QVERIFY(position(QStringLiteral("題名")) >= 0);
        QVERIFY(position(QStringLiteral("題名")) < position(QStringLiteral("「#タグ12」を外す")));
        QVERIFY(position(QStringLiteral("「#タグ12」を外す")) < position(QStringLiteral("タグを足す")));
        QVERIFY(position(QStringLiteral("タグを足す")) < position(QStringLiteral("まとめ")));
        QVERIFY(position(QStringLiteral("まとめ")) < position(QStringLiteral("15秒戻る")));

        auto *list = w.sidebar()->findChild<QListView *>();
        QModelIndex header;
        QModelIndex row;
        // Headers and recordings are rows of the same model, told apart by SectionRole. The loop
        // keeps the first header and the last recording that isn't the open one; with two
        // recordings stored, that is the one of February.
        for (int i = 0; i < list->model()->rowCount(); ++i) {
            const QModelIndex index = list->model()->index(i, 0);
            if (index.data(SidebarModel::SectionRole).toBool())
                header = header.isValid() ? header : index;
            else if (index.data(SidebarModel::IdRole).toString() != open.id)
                row = index;
        }
        QVERIFY(header.isValid());
        QVERIFY(row.isValid());
        auto *tagField = w.window->findChild<QLineEdit *>(QStringLiteral("tagField"));
        // The hint is drawn only while the field is empty, so text in it would make the contrast
        // measured below that of something else.
        QVERIFY(tagField->text().isEmpty());
        // The callback is given the scheme as `dark`. The picture and the areas are taken inside
        // it, so the numbers belong to the scheme shown at that moment.
        test::inLightAndDark(w.window.get(), QStringLiteral("window-keyboard"), darkPalette(), [&](bool dark) {
            const QImage picture = test::shownPicture(w.window.get());
            const QRect headerRect = list->visualRect(header);
            const double headerContrast = test::drawnContrast(
                picture, test::areaIn(w.window.get(), list->viewport(), picture, headerRect));
            // 4.5:1 is the WCAG level AA minimum for text of normal size. The measured ratio goes
            // into the message, so a failure tells how far off it was and in which scheme.
            QVERIFY2(headerContrast >= 4.5, qPrintable(QStringLiteral("header %1 dark %2").arg(headerContrast).arg(dark)));
            QRect rowRect = list->visualRect(row);
            // Keeps the lower part of the row, where the caption is, and leaves out the title
            // above it. setTop() and setLeft() move one edge and leave the opposite one: a row
            // from y 100 to 149 has its centre at 124, so the area runs from 126 to 149, and a
            // left edge of 10 becomes 50.
            rowRect.setTop(rowRect.center().y() + 2);
            rowRect.setLeft(rowRect.left() + 40);
            const double captionContrast = test::drawnContrast(
                picture, test::areaIn(w.window.get(), list->viewport(), picture, rowRect));
            QVERIFY2(captionContrast >= 4.5, qPrintable(QStringLiteral("caption %1 dark %2").arg(captionContrast).arg(dark)));
            // Trims 8 pixels at the left and right and 3 at the top and bottom, so the field's
            // edge isn't measured as text: 200 by 24 becomes 184 by 18.
            const double hintContrast = test::drawnContrast(
                picture, test::areaIn(w.window.get(), tagField, picture, tagField->rect().adjusted(8, 3, -8, -3)));
            QVERIFY2(hintContrast >= 4.5, qPrintable(QStringLiteral("placeholder %1 dark %2").arg(hintContrast).arg(dark)));
        });
    }

    // Answering the meeting notice brings the window forward and records.
    void noticeAnswerBringsTheWindowForward()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        // The callback is empty until something sets it, and calling an empty std::function
        // throws, so the test waits for it before using it.
        QTRY_VERIFY(bool(CalendarLink::shared().onStartRequested));
        w.window->showMinimized();
        QTRY_VERIFY(w.window->isMinimized());
        // Calls what the notice would call, so no calendar entry or desktop notification is
        // needed. The recording this starts is stopped by the destructor of Window.
        CalendarLink::shared().onStartRequested(QStringLiteral("定例"));
        QTRY_VERIFY(!w.window->isMinimized());
        QVERIFY(w.root()->meeting()->recording());
    }

    // With nothing stored the window shows the welcome screen. The folder picker is hidden as
    // there are no folders, and the no-results overlay is hidden because an empty library isn't a
    // failed search.
    void emptyLibrary()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QCOMPARE(w.root()->detailShown(), RootView::Detail::Welcome);
        QVERIFY(w.sidebar()->folderPicker()->isHidden());
        QVERIFY(w.sidebar()->noResults()->isHidden());
        QCOMPARE(w.sidebar()->searchField()->placeholderText(), QStringLiteral("題名・タグ・中身で探す"));
        QCOMPARE(w.sidebar()->recordButton()->text(), QStringLiteral("録音を始める"));
        screenshot(w.window.get(), QStringLiteral("empty-library"));
    }

    // Four recordings fall into four sections. The test then goes through the picker, the rows,
    // selection across reloads and a failed search, and each part builds on the state the one
    // before it left.
    void sectionsAndSelection()
    {
        // The first three dates are counted back from now, so they land in 今日, 昨日 and この7日
        // whenever the test runs. The fourth is fixed and old enough to be listed under its month.
        const QDateTime now = QDateTime::currentDateTime();
        store(makeRecording("a", now.addSecs(-120), QStringLiteral("今朝の定例")));
        Recording tracks = makeRecording("b", now.addDays(-1),
                                         QStringLiteral("とても長い題名の会議：来期の予算と採用計画、それから新しい事業部の立ち上げについての長い長い話し合い"),
                                         QStringLiteral("営業"));
        // Two tracks give this row the icon for several people; the recording without a track list
        // below gets the plain waveform.
        tracks.tracks = QStringList{"mic.caf", "system.caf"};
        store(tracks);
        store(makeRecording("c", now.addDays(-3), QString()));
        store(makeRecording("d", QDateTime(QDate(2024, 11, 5), QTime(10, 0)), QStringLiteral("昔の会議"),
                            QStringLiteral("開発")));
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QCOMPARE(w.sidebar()->listedIds(), (QStringList{"a", "b", "c", "d"}));
        QCOMPARE(w.sidebar()->sectionLabels(), (QStringList{"今日", "昨日", "この7日", "2024年11月"}));
        // Recordings exist but none is selected, so the pane asks for a choice and doesn't show
        // the welcome screen.
        QCOMPARE(w.root()->detailShown(), RootView::Detail::ChooseRecording);
        QVERIFY(!w.sidebar()->folderPicker()->isHidden());
        QCOMPARE(w.sidebar()->folderPicker()->itemText(0), QStringLiteral("すべての録音"));
        {
            // A divider stands between "すべての録音" and the folders.
            QComboBox *picker = w.sidebar()->folderPicker();
            picker->showPopup();
            QWidget *popup = picker->view()->window();
            QVERIFY(QTest::qWaitForWindowExposed(popup));
            // Row 0 is すべての録音 and row 1 the divider. A height above zero shows that it really
            // takes room in the popup.
            QVERIFY(picker->view()->visualRect(picker->model()->index(1, 0)).height() > 0);
            screenshot(popup, QStringLiteral("folder-filter"));
            picker->hidePopup();
        }

        // Rows: the untitled one, the icon of a two-track meeting.
        QListView *list = w.sidebar()->list();
        QAbstractItemModel *model = list->model();
        // Collects "title|icon" for the recordings and skips the headers, so the indexes match a,
        // b, c, d. Index 2 is c, stored with an empty title and listed as 無題の録音.
        QStringList rowTitles;
        for (int i = 0; i < model->rowCount(); ++i)
            if (!model->index(i, 0).data(SidebarModel::SectionRole).toBool())
                rowTitles << model->index(i, 0).data().toString() + u'|'
                        + model->index(i, 0).data(SidebarModel::IconNameRole).toString();
        QCOMPARE(rowTitles.at(2), QStringLiteral("無題の録音|waveform"));
        QVERIFY(rowTitles.at(1).endsWith(QStringLiteral("|person.2.wave.2")));
        // Screen readers hear the title and the caption.
        QCOMPARE(model->index(0, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("今日"));
        const QString spoken = model->index(1, 0).data(Qt::AccessibleTextRole).toString();
        QVERIFY2(spoken.startsWith(QStringLiteral("今朝の定例、")) && spoken.contains(QStringLiteral("12分")),
                 qPrintable(spoken));

        // Choosing a row selects by id; a reload keeps it even when rows move.
        const QModelIndexList yesterday = model->match(model->index(0, 0), Qt::DisplayRole, QStringLiteral("昨日"), 1,
                                                       Qt::MatchExactly);
        QCOMPARE(yesterday.size(), 1);
        // The row below a section's header is that section's first recording, so this is b,
        // without counting the rows above it.
        const QModelIndex rowB = model->index(yesterday.first().row() + 1, 0);
        // visualRect() is in the viewport's coordinates, and the viewport is the widget that gets
        // mouse events in an item view, so the click is sent there and not to the list itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(rowB).center());
        QCOMPARE(w.root()->selection(), QStringLiteral("b"));
        QCOMPARE(w.root()->detailShown(), RootView::Detail::Recording);
        screenshot(w.window.get(), QStringLiteral("library-sections"));
        // The new recording comes on top of 今日 and pushes b from row 3 to row 4. A selection kept
        // by row number would now be on the 昨日 header.
        store(makeRecording("e", now.addSecs(-10), QStringLiteral("新しい録音")));
        w.library.reload();
        QCOMPARE(w.sidebar()->listedIds().first(), QStringLiteral("e"));
        QCOMPARE(w.root()->selection(), QStringLiteral("b"));
        QCOMPARE(list->currentIndex().data(SidebarModel::IdRole).toString(), QStringLiteral("b"));
        QWidget *pane = w.root()->detailPane();
        QVERIFY(pane);
        w.library.reload();
        QCOMPARE(w.root()->detailPane(), pane); // the same pane, given the reloaded record

        // A search that finds nothing shows the overlay; clearing it lists all again.
        typeCommitted(w.sidebar()->searchField(), QStringLiteral("見つからない言葉"));
        QTRY_VERIFY(w.sidebar()->noResults()->isVisible());
        QVERIFY(w.sidebar()->listedIds().isEmpty());
        // Wrapped texts come out in lines of even length: no lone character last.
        for (BalancedLabel *label : w.sidebar()->noResults()->findChildren<BalancedLabel *>()) {
            // The layout is repeated here with the label's own balanced width, shown text and
            // font, so its lines break as they do on screen.
            const int width = label->balancedWidth(label->contentsRect().width());
            QTextLayout layout(label->shownText(label->contentsRect().width()), label->font());
            layout.beginLayout();
            int lastLength = 0;
            // createLine() gives an invalid line when the text is used up, which ends the loop.
            // The length is read after setLineWidth(), since the width decides how many characters
            // the line takes; the value left at the end is the last line's.
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                lastLength = line.textLength();
            }
            layout.endLayout();
            // The last line must hold at least a third of the average line: 30 characters on 2
            // lines average 15, so 5 on the last line pass and 4 fail. A text on one line has
            // nothing to balance.
            QVERIFY2(layout.lineCount() == 1 || lastLength * 3 >= label->text().size() / layout.lineCount(),
                     qPrintable(label->text()));
        }
        screenshot(w.sidebar(), QStringLiteral("no-results"));
        w.sidebar()->searchField()->clear();
        // Five, because e was added to the first four.
        QTRY_COMPARE(w.sidebar()->listedIds().size(), 5);
        QVERIFY(w.sidebar()->noResults()->isHidden());
    }

    // As the app starts: the window is there before the folder is read, with
    // an empty list (and no welcome screen) that fills; a search typed
    // meanwhile is answered over the full list. A recording put back into the
    // folder from outside (a Trash restore) appears without a restart.
    void windowFirstListAfter()
    {
        // Uses its own library and window, because Window reads the library before the window
        // exists, and this test needs the opposite order.
        const QDateTime now = QDateTime::currentDateTime();
        // The ids are padded to two digits and the titles are not: r05 is 会議 5. They are an hour
        // apart with r00 the newest, so an id's number is also its place in the list.
        for (int i = 0; i < 40; ++i)
            store(makeRecording(QStringLiteral("r%1").arg(i, 2, 10, QChar(u'0')), now.addSecs(-3600 * (i + 1)),
                                QStringLiteral("会議 %1").arg(i)));
        Library library;
        PendingWork pending;
        library.loadInBackground();
        MainWindow window(library, pending, QStringList{"vintrel", "-snapshot"});
        window.show();
        Sidebar *sidebar = window.rootView()->sidebar();
        // Nothing has been waited for yet, so these checks see the window as it is before the list
        // arrives. An empty list must not be taken for an empty library here, or a user with
        // recordings would be greeted as a new one.
        QVERIFY(!library.loaded());
        QVERIFY(sidebar->listedIds().isEmpty());
        QVERIFY(window.rootView()->detailShown() != RootView::Detail::Welcome);
        QVERIFY(sidebar->noResults()->isHidden());
        typeCommitted(sidebar->searchField(), QStringLiteral("会議 3"));
        QTRY_VERIFY_WITH_TIMEOUT(library.loaded(), 20000);
        // "会議 3" is contained in 会議 3 and in 会議 30 to 39, eleven titles. 会議 13 doesn't match, as a
        // 1 follows the space.
        QTRY_COMPARE_WITH_TIMEOUT(sidebar->listedIds(), (QStringList{"r03", "r30", "r31", "r32", "r33", "r34", "r35",
                                                                     "r36", "r37", "r38", "r39"}),
                                  20000);
        QCOMPARE(window.rootView()->detailShown(), RootView::Detail::ChooseRecording);
        sidebar->searchField()->clear();
        QTRY_COMPARE(sidebar->listedIds().size(), 40);

        QTemporaryDir trash;
        const QString folder = Library::root() + QStringLiteral("/r05");
        // A folder is moved by renaming, not by copying, so the temporary directory and the
        // library have to be on the same file system.
        QVERIFY(QDir().rename(folder, trash.path() + QStringLiteral("/r05")));
        // No reload is called: the change on disk has to be noticed by the library itself, which
        // is why this waits.
        QTRY_VERIFY_WITH_TIMEOUT(!sidebar->listedIds().contains(QStringLiteral("r05")), 20000);
        QVERIFY(QDir().rename(trash.path() + QStringLiteral("/r05"), folder));
        // Five newer recordings, r00 to r04, stand above it, so it must return to index 5 and not
        // to the end of the list.
        QTRY_COMPARE_WITH_TIMEOUT(sidebar->listedIds().indexOf(QStringLiteral("r05")), 5, 20000);
    }

    // The last recording leaves the filtered folder and the picker goes: the
    // filter falls back to all instead of hiding everything for good.
    void stuckFolderFilter()
    {
        const QDateTime now = QDateTime::currentDateTime();
        Recording filed = makeRecording("filed", now.addSecs(-60), QStringLiteral("営業の会議"), QStringLiteral("営業"));
        store(filed);
        store(makeRecording("loose", now.addSecs(-120), QStringLiteral("雑談")));
        Window w;
        // The filter is set directly, and the list is compared on the next line without waiting:
        // it has to follow at once.
        w.sidebar()->setGroupFilter(QStringLiteral("営業"));
        QCOMPARE(w.sidebar()->listedIds(), QStringList{"filed"});
        // This takes the only recording out of the only folder. With no folder left the picker
        // hides, so a filter still set to 営業 could no longer be changed by the user.
        w.library.setGroup(filed, QString());
        QVERIFY(w.sidebar()->folderPicker()->isHidden());
        QCOMPARE(w.sidebar()->groupFilter(), QString());
        QCOMPARE(w.sidebar()->listedIds(), (QStringList{"filed", "loose"}));

        // While other folders remain, the chosen one stays (an empty list) and can be left.
        Recording other = makeRecording("other", now.addSecs(-180), QStringLiteral("開発の会議"), QStringLiteral("開発"));
        store(other);
        w.library.reload(); // a folder made outside the app comes in by a reload
        w.library.setGroup(filed, QStringLiteral("営業"));
        w.sidebar()->setGroupFilter(QStringLiteral("営業"));
        // 営業 is now empty, while 開発 holds filed and other. The picker is therefore still there to
        // leave the filter with, and the filter isn't reset behind the user's back.
        w.library.setGroup(filed, QStringLiteral("開発"));
        QCOMPARE(w.sidebar()->groupFilter(), QStringLiteral("営業"));
        QVERIFY(w.sidebar()->listedIds().isEmpty());
        QVERIFY(w.sidebar()->noResults()->isVisible());
        w.sidebar()->folderPicker()->setCurrentIndex(0);
        // QComboBox sends activated() only when the user chooses an entry, not on
        // setCurrentIndex(), so the test sends it by hand.
        emit w.sidebar()->folderPicker()->activated(0);
        QCOMPARE(w.sidebar()->listedIds().size(), 3);
    }

    // Three files chosen in the dialog, a folder in the middle: two
    // recordings in order, the last selected, nothing left of the folder.
    void importThreeWithFolderInMiddle()
    {
        Window w;
        const QString folder = m_files.filePath(QStringLiteral("資料フォルダ"));
        QDir().mkpath(folder);
        w.root()->importFiles({m_toneA, folder, m_toneC});
        // The imports run in the background. Once the queue is idle their results must already be
        // in the library, as the next checks don't wait.
        QTRY_VERIFY_WITH_TIMEOUT(w.pending.idle(), 60000);
        QCOMPARE(w.library.items().size(), 2);
        // The entries on disk are counted too: a folder left behind by the refused import could be
        // absent from the list and still lie in the library.
        QCOMPARE(rootEntries().size(), 2);
        // The test doesn't count on the order of the two imports in the list: it looks for 夕会 at
        // either end, and with two items that covers both.
        const Recording last = w.library.items().first().title == u"夕会" ? w.library.items().first()
                                                                           : w.library.items().last();
        QCOMPARE(last.title, QStringLiteral("夕会"));
        QCOMPARE(w.root()->selection(), last.id);
        QVERIFY(titles(w.library).contains(QStringLiteral("朝会")));
        QCOMPARE(w.root()->detailShown(), RootView::Detail::Recording);
    }

    // When nothing could be imported, the reason has to reach the user through the banner, the
    // selection stays empty, and no entry is left on disk.
    void importFolderAlone()
    {
        Window w;
        const QString folder = m_files.filePath(QStringLiteral("空のフォルダ"));
        QDir().mkpath(folder);
        w.root()->importFiles({folder});
        QTRY_VERIFY_WITH_TIMEOUT(w.pending.idle(), 20000);
        QCOMPARE(w.library.message(), QStringLiteral("取り込めませんでした：フォルダは取り込めません"));
        QVERIFY(rootEntries().isEmpty());
        QVERIFY(w.root()->libraryBanner()->isVisible());
        QCOMPARE(w.root()->selection(), QString());
    }

    // Each row gives the kind of thing dropped. The row's name is also used for the file name of
    // the pipe, so it should stay unique.
    void drops_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("video file") << "video";
        QTest::newRow("web URL") << "web";
        QTest::newRow("named pipe") << "pipe";
        QTest::newRow("device") << "device";
    }

    void drops()
    {
        QFETCH(QString, what);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        auto *mime = new QMimeData;
        // The row's name becomes part of a file name with its spaces replaced: "named pipe" gives
        // pipe-named-pipe.
        const QString pipe = m_files.filePath(QStringLiteral("pipe-%1").arg(QTest::currentDataTag()).replace(u' ', u'-'));
        if (what == u"video") {
            mime->setUrls({QUrl::fromLocalFile(m_video)});
        } else if (what == u"web") {
            mime->setUrls({QUrl(QStringLiteral("https://example.com/meeting.m4a"))});
        } else if (what == u"pipe") {
            // mkfifo() fails when the path already exists, so a leftover is removed first. Opening
            // a pipe for reading normally blocks until something writes to it, and nothing does
            // here, so an import that simply opened it would hang.
            QFile::remove(pipe);
            QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
            mime->setUrls({QUrl::fromLocalFile(pipe)});
        } else {
            // Reading this device gives zeros without end, so a copy of it would not finish. It
            // has to be refused for what it is, not after reading.
            mime->setUrls({QUrl::fromLocalFile(QStringLiteral("/dev/zero"))});
        }
        // Dropped over the memo-less detail column, as a user would.
        const bool taken = dropOn(w.root(), mime);
        QTRY_VERIFY_WITH_TIMEOUT(w.pending.idle(), 60000);
        // A drop must take down the overlay that the drag put up, whether it was taken or not.
        QVERIFY(w.root()->dropOverlay()->isHidden());
        if (what == u"video") {
            QVERIFY(taken);
            QCOMPARE(w.library.items().size(), 1);
            const Recording rec = w.library.items().first();
            QCOMPARE(rec.title, QStringLiteral("画面つき"));
            QCOMPARE(rec.audioName, QStringLiteral("audio.mp4"));
            // The clip lasts 2 seconds; the lower bound leaves room for how the encoder and the
            // container count its length.
            QVERIFY(rec.duration > 1.5);
            QCOMPARE(w.root()->selection(), rec.id);
        } else if (what == u"web") {
            // An address that isn't a local file is refused at the drop itself, so no import
            // starts and no message appears.
            QVERIFY(!taken);
            QVERIFY(w.library.items().isEmpty());
            QCOMPARE(w.library.message(), QString());
        } else {
            // A pipe or a device also comes as a local file address, so the drop is taken. The
            // import finds out what it is and reports it, and nothing may stay on disk.
            QVERIFY(taken);
            QVERIFY(w.library.items().isEmpty());
            QCOMPARE(w.library.message(), QStringLiteral("取り込めませんでした：ふつうのファイルではありません"));
            QVERIFY(rootEntries().isEmpty());
        }
        delete mime;
    }

    // Stops between entering and dropping, the state in which the overlay is shown. Leaving has to
    // hide it, since no drop follows to do so.
    void dropOverlayWhileDragging()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(m_toneA)});
        QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w.root(), &enter);
        QVERIFY(enter.isAccepted());
        QVERIFY(w.root()->dropOverlay()->isVisible());
        screenshot(w.window.get(), QStringLiteral("drop-overlay"));
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(w.root(), &leave);
        QVERIFY(w.root()->dropOverlay()->isHidden());
    }

    void bannersWithLongText()
    {
        store(makeRecording("a", QDateTime::currentDateTime(), QStringLiteral("定例")));
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        const QString longText = QStringLiteral(
            "会議の録音を保存できませんでした：mic.caf をコピーできません（デバイスに空き領域がありません）（録音は "
            "/home/user/.local/share/TamselWard/captures/meeting-3F2504E0-4F89-11D3-9A0C-0305E82C3301 に残っています）");
        // The states are set directly, so neither a full disk nor a silent meeting has to be
        // brought about to see the banners.
        w.library.setMessage(longText);
        w.root()->meeting()->setSystemSilent(true);
        QVERIFY(w.root()->libraryBanner()->isVisible());
        QVERIFY(w.root()->silentBanner()->isVisible());
        // The whole text fits: the banner is as tall as its wrapped lines.
        QLabel *banner = w.root()->libraryBanner();
        // heightForWidth() is the height the wrapped text needs at the banner's present width. A
        // smaller banner would cut off its last lines.
        QVERIFY(banner->height() >= banner->heightForWidth(banner->width()));
        QVERIFY(banner->geometry().bottom() <= w.root()->height());
        screenshot(w.window.get(), QStringLiteral("banners-long-text"));
        QTest::mouseClick(w.root()->silentBanner()->findChild<QPushButton *>(QStringLiteral("dismissSilent")),
                          Qt::LeftButton);
        // The button has to clear the recorder's state and not just hide the banner, or the
        // warning could come back the next time the views are refreshed from that state.
        QVERIFY(!w.root()->meeting()->systemSilent());
        QVERIFY(w.root()->silentBanner()->isHidden());
    }

    // The recorder's message (no sound settings program to open), the silent
    // warning and the library's message take their own room: the pane's title
    // and player stay uncovered, and each top banner closes.
    void bannersTakeTheirOwnRoom()
    {
        Recording captured = makeRecording("a", QDateTime::currentDateTime(), QStringLiteral("会議 12月17日 10:00"));
        captured.tracks = QStringList{"mic.caf", "system.caf"};
        store(captured);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.root()->setSelection(QStringLiteral("a"));
        QWidget *pane = w.root()->detailPane();
        QVERIFY(pane);
        auto *title = pane->findChild<QWidget *>(QStringLiteral("titleEdit"));
        auto *player = pane->findChild<QWidget *>(QStringLiteral("playerBar"));
        QVERIFY(title && player);
        // The widgets have different parents, so their own geometries can't be compared. This puts
        // their rectangles into the root's coordinates, where intersects() means what it says.
        auto inRoot = [&w](QWidget *widget) {
            return QRect(widget->mapTo(w.root(), QPoint(0, 0)), widget->size());
        };
        // The pane's top edge without banners: it must move down while they are shown and come
        // back to this value afterwards.
        const int paneTopAlone = inRoot(pane).top();

        QTemporaryDir emptyBin;
        // With PATH pointing at an empty directory no settings program can be found, whatever is
        // installed on the machine. The old value is put back right after the call, because
        // programs started later are looked up through it as well.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", emptyBin.path().toLocal8Bit());
        w.root()->openSoundSettingsFromMenu();
        qputenv("PATH", path);
        QVERIFY(!w.root()->meeting()->message().isEmpty());
        w.root()->meeting()->setSystemSilent(true);
        w.library.setMessage(QStringLiteral("取り込めませんでした：ふつうのファイルではありません"));
        // The layout is worked out when events are processed, so both the banners and the pane's
        // new position are waited for before their rectangles are compared.
        QTRY_VERIFY(w.root()->meetingBanner()->isVisible() && w.root()->silentBanner()->isVisible()
                    && w.root()->libraryBanner()->isVisible());
        QTRY_VERIFY(inRoot(pane).top() > paneTopAlone);
        for (QWidget *banner : {w.root()->meetingBanner(), w.root()->silentBanner(),
                                static_cast<QWidget *>(w.root()->libraryBanner())}) {
            QVERIFY(!inRoot(banner).intersects(inRoot(title)));
            QVERIFY(!inRoot(banner).intersects(inRoot(player)));
            QVERIFY(!inRoot(banner).intersects(inRoot(pane)));
        }
        // Not overlapping isn't enough: a title squeezed to nothing would pass that as well. So it
        // must still have a size and end above the pane's bottom.
        QVERIFY(inRoot(title).isValid() && inRoot(title).bottom() < inRoot(pane).bottom());
        screenshot(w.window.get(), QStringLiteral("banners-above-pane"));

        QTest::mouseClick(w.root()->meetingBanner()->findChild<QPushButton *>(QStringLiteral("dismissMessage")),
                          Qt::LeftButton);
        QCOMPARE(w.root()->meeting()->message(), QString());
        QVERIFY(w.root()->meetingBanner()->isHidden());
        QTest::mouseClick(w.root()->silentBanner()->findChild<QPushButton *>(QStringLiteral("dismissSilent")),
                          Qt::LeftButton);
        // With the recorder's message and the silent warning closed, the box around the top
        // banners has to go too, or its empty room would keep the pane pushed down.
        QVERIFY(w.root()->topBanners()->isHidden());
        QTRY_COMPARE(inRoot(pane).top(), paneTopAlone);
        // The library's message stays until the library changes it.
        QVERIFY(w.root()->libraryBanner()->isVisible());

        w.root()->showNote(QStringLiteral("画面の資料は X11 のセッションでだけ残せます"));
        QVERIFY(w.root()->noteBanner()->isVisible());
        QTest::mouseClick(w.root()->noteBanner()->findChild<QPushButton *>(QStringLiteral("dismissNote")),
                          Qt::LeftButton);
        QVERIFY(w.root()->noteBanner()->isHidden());
    }

    // A meeting of six seconds on the world's sound server, started and
    // stopped with Ctrl+Shift+R, with a memo typed in the live panel.
    void sixSecondMeeting()
    {
        store(makeRecording("old", QDateTime::currentDateTime().addDays(-2), QStringLiteral("前の会議")));
        Window w;
        // Waits for an active window and not just an exposed one, because the shortcut works only
        // in the active window.
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        w.root()->setSelection(QStringLiteral("old"));
        // QPointer turns null when its widget is deleted, which lets the test see that the old
        // pane is really gone and not just hidden.
        QPointer<QWidget> oldPane = w.root()->detailPane();
        QVERIFY(oldPane);
        const QDateTime before = QDateTime::currentDateTime();

        pressToggle(w.window.get());
        MeetingRecorder *meeting = w.root()->meeting();
        QTRY_VERIFY_WITH_TIMEOUT(meeting->recording(), 20000);
        QVERIFY(recordingInProgress());
        QCOMPARE(w.root()->detailShown(), RootView::Detail::LivePanel);
        // The pane of the old recording was left and dropped.
        QTRY_VERIFY(!oldPane);
        RecordingPanel *panel = w.root()->panel();
        QVERIFY(panel);
        QVERIFY(panel->memoEditor()->toPlainText().isEmpty());
        QVERIFY(panel->slidesLabel()->isHidden());
        // Choosing another recording while recording keeps the panel.
        {
            QListView *list = w.sidebar()->list();
            // Row 0 is a section header, so row 1 is the earlier recording.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
        }
        QCOMPARE(w.root()->detailShown(), RootView::Detail::LivePanel);

        panel->memoEditor()->setFocus();
        typeCommitted(panel->memoEditor(), QStringLiteral("次回までに見積を出す"));
        // The recorder holds the memo as it is typed, so a stop at this moment would save the text
        // without reading it from the editor.
        QCOMPARE(meeting->memo(), QStringLiteral("次回までに見積を出す"));
        QTRY_VERIFY_WITH_TIMEOUT(meeting->elapsed() >= 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(panel->levelMeter()->level() > 0, 20000);
        // Leaves out the last digit, because the clock may move on between the wait and this line:
        // 0:02 and 0:03 both pass.
        QVERIFY(w.sidebar()->recordButton()->text().startsWith(QStringLiteral("止める  0:0")));
        // The memo takes the column's width up to 620.
        QWidget *memoBox = panel->memoEditor()->parentWidget();
        // 80 pixels are kept free beside the box: a panel 600 wide gives 520, one 900 wide gives
        // 620. The limit takes over from a panel width of 700.
        QCOMPARE(memoBox->width(), qMin(620, panel->width() - 80));
        screenshot(w.window.get(), QStringLiteral("live-panel"));
        QTRY_VERIFY_WITH_TIMEOUT(meeting->elapsed() >= 6, 30000);
        // The label is read straight after the wait, so it has to change together with the
        // recorder's elapsed time.
        QCOMPARE(panel->elapsedLabel()->text(), QStringLiteral("0:06"));

        pressToggle(w.window.get());
        // Stopping takes effect at once, while the save goes on in the background. The memo is
        // already cleared here, so the next meeting doesn't begin with this one's text.
        QVERIFY(!meeting->recording());
        QVERIFY(!recordingInProgress());
        QVERIFY(meeting->memo().isEmpty());
        QVERIFY(w.root()->detailShown() != RootView::Detail::LivePanel);
        QVERIFY(!w.root()->panel() || !w.root()->panel()->isVisible());

        QTRY_VERIFY_WITH_TIMEOUT(w.pending.idle(), 120000);
        QCOMPARE(w.library.items().size(), 2);
        const Recording rec = w.library.items().first();
        QVERIFY2(rec.title.startsWith(QStringLiteral("会議 ")), qPrintable(rec.title));
        QCOMPARE(rec.memoText(), QStringLiteral("次回までに見積を出す"));
        QVERIFY(rec.tracks && rec.tracks->contains(QStringLiteral("mic.caf")));
        // Half a second less than the six on the clock is allowed, as the sound may begin a little
        // after the clock does.
        QVERIFY(rec.duration >= 5.5);
        // The recording is dated by its start, not by its save. `before` was taken just ahead of
        // the key press, so ten seconds cover the time it took to begin.
        QVERIFY(qAbs(rec.dateTime().secsTo(before)) < 10);
        QCOMPARE(w.root()->selection(), rec.id);
        QCOMPARE(w.sidebar()->listedIds().first(), rec.id);
        QCOMPARE(w.root()->detailShown(), RootView::Detail::Recording);
        QCOMPARE(w.sidebar()->recordButton()->text(), QStringLiteral("録音を始める"));
    }

    // A title edited without Return is stored when another recording is
    // chosen; that store reloads the library in the middle of the pane
    // switch, and still one pane with one set of toolbar controls is left.
    void titleEditThenAnotherRecording()
    {
        const QDateTime now = QDateTime::currentDateTime();
        store(makeRecording("a", now.addDays(-1), QStringLiteral("朝の会議")), {}, QStringLiteral("[00:00] 自分：あ"));
        store(makeRecording("b", now.addDays(-2), QStringLiteral("夕方の会議")), {}, QStringLiteral("[00:00] 自分：い"));
        // Held by a pointer so that the window can be destroyed inside the test, where a fault on
        // the way out counts against this test.
        auto w = std::make_unique<Window>();
        QVERIFY(QTest::qWaitForWindowExposed(w->window.get()));
        w->root()->setSelection(QStringLiteral("a"));
        auto *title = w->root()->detailPane()->findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        QVERIFY(title);
        title->setFocus();
        // The cursor goes to the end first, so the committed text is added after the title: 朝の会議
        // becomes 朝の会議（改）.
        QTest::keyClick(title, Qt::Key_End);
        typeCommitted(title, QStringLiteral("（改）"));
        // The sidebar's choice, as a click on the row makes it.
        w->root()->setSelection(QStringLiteral("b"));
        QCOMPARE(w->root()->detailShown(), RootView::Detail::Recording);
        // The pane that was left may be deleted a little later, so the count is waited for. It has
        // to settle at one, and the next line checks that this is the pane the root view refers
        // to.
        QTRY_COMPARE(w->root()->findChildren<DetailPane *>().size(), 1);
        QCOMPARE(w->root()->findChildren<DetailPane *>().first(), w->root()->detailPane());
        QCOMPARE(static_cast<DetailPane *>(w->root()->detailPane())->recordingId(), QStringLiteral("b"));
        // The pane's toolbar sits in a slot of the window, not in the pane, so counting panes
        // wouldn't find a second set of controls left behind there.
        QWidget *slot = w->window->findChild<QWidget *>(QStringLiteral("detailToolbarSlot"));
        QVERIFY(slot);
        QTRY_COMPARE(slot->findChildren<QWidget *>(QStringLiteral("detailToolbar")).size(), 1);
        QVERIFY(titles(w->library).contains(QStringLiteral("朝の会議（改）")));
        screenshot(w->window.get(), QStringLiteral("pane-after-title-edit"));
        // And the window goes without a fault.
        w.reset();
    }

    // The window goes away in the middle of a recording (the app ended
    // without the quit path): nothing reaches the views on their way out,
    // and the capture stays on disk for the next start.
    void windowGoesAwayWhileRecording()
    {
        // Window isn't used here: its destructor would stop the recording properly, and this test
        // is about the case where nobody does.
        Library library;
        PendingWork pending;
        auto window = std::make_unique<MainWindow>(library, pending, QStringList{"vintrel", "-snapshot"});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Triggering the action needs no focus, unlike the keyboard shortcut.
        window->toggleRecordingAction()->trigger();
        MeetingRecorder *meeting = window->rootView()->meeting();
        QVERIFY(meeting->recording());
        // Copied before the window goes, since the recorder is reached through the window and
        // isn't used after the reset.
        const QString folder = meeting->folder();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder + QStringLiteral("/mic.caf")).size() > 4096, 30000);
        window.reset();
        // Objects handed to deleteLater() are deleted now, so a fault in their destruction shows
        // up within this test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(QFileInfo(folder + QStringLiteral("/mic.caf")).size() > 4096);
        // No save has moved this capture into the library, so its folder is removed by hand to
        // leave nothing for the tests that follow.
        QDir(folder).removeRecursively();
    }

    // The slides line follows the sampler, not the setting as it is now.
    void slidesLineFollowsTheSampler()
    {
        // Two meetings, each with the setting changed in the middle. In both, the line has to show
        // what was decided at the start.
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        MeetingRecorder *meeting = w.root()->meeting();
        Settings::setValue(QStringLiteral("captureScreen"), true);
        w.window->toggleRecordingAction()->trigger();
        QVERIFY(meeting->recording());
        RecordingPanel *panel = w.root()->panel();
        QVERIFY(meeting->screen()->isRunning());
        QTRY_VERIFY(panel->slidesLabel()->isVisible());
        QVERIFY(panel->slidesLabel()->text().startsWith(QStringLiteral("会議の画面の資料も残しています（")));
        Settings::setValue(QStringLiteral("captureScreen"), false);
        // The setting was switched off a moment ago. Waiting until the clock reaches a second
        // gives the panel time to refresh, so a line that followed the setting would have
        // disappeared by now.
        QTRY_VERIFY_WITH_TIMEOUT(meeting->elapsed() >= 1, 20000);
        QVERIFY(panel->slidesLabel()->isVisible());
        w.window->toggleRecordingAction()->trigger();
        // The first save is allowed to end before the next meeting starts, so the two don't
        // overlap.
        QTRY_VERIFY_WITH_TIMEOUT(w.pending.idle(), 120000);

        // Started without samples, switched on during the meeting: no line.
        w.window->toggleRecordingAction()->trigger();
        // The panel is asked for again and the earlier pointer isn't reused, because this is a new
        // meeting. The setting is still off from the first half, so the sampler must not run.
        panel = w.root()->panel();
        QVERIFY(!meeting->screen()->isRunning());
        Settings::setValue(QStringLiteral("captureScreen"), true);
        QTRY_VERIFY_WITH_TIMEOUT(meeting->elapsed() >= 1, 20000);
        QVERIFY(panel->slidesLabel()->isHidden());
        w.window->toggleRecordingAction()->trigger();
        Settings::setValue(QStringLiteral("captureScreen"), false);
    }

    // A save that ends after other reloads selects its own recording, and a
    // window gone before the save ends is not touched.
    void saveCallbacksAreGuarded()
    {
        auto w = std::make_unique<Window>();
        QVERIFY(QTest::qWaitForWindowExposed(w->window.get()));
        w->window->toggleRecordingAction()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w->root()->meeting()->elapsed() >= 1, 20000);
        w->window->toggleRecordingAction()->trigger();
        // Reloads and an import while the save runs.
        store(makeRecording("other", QDateTime::currentDateTime().addSecs(3600), QStringLiteral("未来の会議")));
        w->library.reload();
        w->root()->importFiles({m_toneA});
        QTRY_VERIFY_WITH_TIMEOUT(w->pending.idle(), 120000);
        // Found by the beginning of its title: a saved meeting is called 会議 followed by its date,
        // while the other titles here, 未来の会議 and 朝会, begin differently.
        const auto saved = std::find_if(w->library.items().begin(), w->library.items().end(),
                                        [](const Recording &r) { return r.title.startsWith(QStringLiteral("会議 ")); });
        QVERIFY(saved != w->library.items().end());
        QVERIFY(w->root()->selection() == saved->id || titles(w->library).contains(QStringLiteral("朝会")));

        // The window closes while a save runs: the save finishes, nothing crashes.
        w->window->toggleRecordingAction()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w->root()->meeting()->elapsed() >= 1, 20000);
        w->window->toggleRecordingAction()->trigger();
        // One piece of work is still open, which shows that the window is closed below during the
        // save and not after it.
        QCOMPARE(w->pending.count(), 1);
        PendingWork *pending = &w->pending;
        Library *library = &w->library;
        // Destroys the main window alone. The library and the pending work belong to the Window
        // struct and stay, so the save can finish and put its recording into the list.
        w->window.reset();
        QTRY_VERIFY_WITH_TIMEOUT(pending->idle(), 120000);
        int meetings = 0;
        for (const Recording &r : library->items())
            meetings += r.title.startsWith(QStringLiteral("会議 ")) ? 1 : 0;
        // The meeting saved in the first half and the one saved without a window.
        QCOMPARE(meetings, 2);
        // The destructor of Window reads the recorder through the window, so there has to be one
        // again before w goes out of scope.
        w->window = std::make_unique<MainWindow>(w->library, w->pending, QStringList{"vintrel", "-snapshot"});
    }
};

// Makes a main() that sets up the application and runs the class. As the class with Q_OBJECT is
// declared in a .cpp file, its moc output has to be included after it, or its meta-object code
// would be missing at link time.
QTEST_MAIN(TestRootView)
#include "tst_rootview.moc"
