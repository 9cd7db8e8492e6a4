/*
 * Shows transcript text in a TranscriptView, alone, in a scroll area and inside a DetailView, and
 * checks what it parses, draws, selects and emits. Each test builds its own widget, sets the text,
 * waits until the window is exposed and only then reads rectangles or sends input, since positions
 * depend on a finished layout. Clicks and drags are aimed with the rectangles the view itself
 * reports. Layout may finish later than the first paint, so checks on it use QTRY macros that keep
 * the event loop running. The last test writes a recording to disk and follows it from transcript
 * to player.
 */
#include "Vintrel/detail/Components/tabstrip.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/detail/Components/transcriptview.h"
#include "Vintrel/detail/core/recordingjobs.h"
#include "Vintrel/detail/detailview.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/views/playerbar.h"
#include "Vintrel/shared/settings.h"
#include "detail/detailtestkit.h"
#include "support/testenv.h"

#include <QClipboard>
#include <QLineEdit>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

using namespace vintrel;

namespace {

// A meeting of `turns` turns, one every `step` seconds, the two sides taking
// turns, every seventh turn a long line that wraps.
QString meeting(int turns, int step)
{
    // Each line has the form "[mm:ss] name：text". With step 3, i = 199 gives 597 seconds, so
    // "[09:57]", spoken by 相手 because i is odd. Minutes are not folded into hours.
    QString text;
    for (int i = 0; i < turns; ++i) {
        const int sec = i * step;
        text += QStringLiteral("[%1:%2] %3：").arg(sec / 60, 2, 10, QLatin1Char('0')).arg(sec % 60, 2, 10, QLatin1Char('0'))
                    .arg(i % 2 ? QStringLiteral("相手") : QStringLiteral("自分"));
        // A remainder of 0 picks the long line, so turns 1, 8, 15 and so on wrap and the rest stay
        // short. Both forms hold a single "。" at the end, which keeps one line equal to one turn;
        // the tests count on that when they compare turns().size() or index by i.
        text += i % 7 ? QStringLiteral("%1番目の発言です。").arg(i + 1)
                      : QStringLiteral("%1番目：見積もりは来月からの料金プランで出し直し、細かい条件は資料の三ページ目に"
                                       "書いた通りで進めたいと考えていますが、よろしいでしょうか。")
                            .arg(i + 1);
        text += u'\n';
    }
    return text;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, in one process, so the home
// folder and settings made in initTestCase carry over from test to test.
class TestTranscriptView : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this slot once, before the first test, so no Library or Settings access in a
    // test happens ahead of it.
    void initTestCase()
    {
        test::useFreshHome();
        Settings::setValue(QStringLiteral("autoSummarize"), false);
    }

    void speakersAndTimes()
    {
        TranscriptView view;
        view.setText(QStringLiteral("[03:07] 自分：こんにちは\n[03:10] 相手：はい、よろしくお願いします\n"
                                    "[100:05] 字幕だけ\n前置き。本題。まとめ。おまけ"));
        view.resize(600, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        // Four lines give five turns: the last line has four sentences, of which the first three
        // stay together and the fourth becomes a turn of its own. Turn 2 has a time but no
        // speaker, turns 3 and 4 have no time.
        QCOMPARE(view.turns().size(), 5);
        QVERIFY(!view.nameRect(0).isEmpty());
        QVERIFY(!view.nameRect(1).isEmpty());
        QVERIFY(view.nameRect(2).isEmpty());
        QCOMPARE(view.nameColor(0), view.palette().color(QPalette::WindowText));
        QCOMPARE(view.nameColor(1), recordingRed());
        // As painted: the other side's name in red, one's own not.
        const QImage picture = view.grab().toImage();
        // One clearly red pixel is enough. Antialiased edges fade towards the background and fail
        // the limits: (200, 60, 60) passes, while its half mix with white, about (228, 158, 158),
        // does not. The rectangle's coordinates index the image directly, which holds at a device
        // pixel ratio of 1.
        auto reddish = [&](const QRect &r) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    const QColor c = picture.pixelColor(x, y);
                    if (c.red() > 150 && c.green() < 120 && c.blue() < 120)
                        return true;
                }
            return false;
        };
        QVERIFY(reddish(view.nameRect(1)));
        QVERIFY(!reddish(view.nameRect(0)));

        // The leading zero of the minutes is dropped, and 100 minutes are shown as 1 hour 40. A
        // turn without a time gives an empty text and an empty rectangle.
        QCOMPARE(view.timeText(0), QStringLiteral("3:07"));
        QCOMPARE(view.timeText(2), QStringLiteral("1:40:05"));
        QCOMPARE(view.timeText(3), QString());
        QVERIFY(view.timeRect(3).isEmpty());
        // Sentences: two turns, every piece ending in "。".
        QCOMPARE(view.turns().last().text, QStringLiteral("おまけ。"));

        // The help event is sent straight to the view, so the test needs no real pointer resting
        // over the time. It takes the same point twice, in the view's coordinates and in global
        // ones.
        QHelpEvent help(QEvent::ToolTip, view.timeRect(0).center(), view.mapToGlobal(view.timeRect(0).center()));
        QCoreApplication::sendEvent(&view, &help);
        QTRY_COMPARE(QToolTip::text(), QStringLiteral("ここから聞く"));

        QSignalSpy seeks(&view, &TranscriptView::seekRequested);
        QTest::mouseClick(&view, Qt::LeftButton, {}, view.timeRect(0).center());
        QTest::mouseClick(&view, Qt::LeftButton, {}, view.timeRect(2).center());
        // The text is no button.
        QTest::mouseClick(&view, Qt::LeftButton, {}, view.textRect(0).center());
        // Three clicks but two signals, each carrying seconds: 3 × 60 + 7 = 187 and 100 × 60 + 5 =
        // 6005.
        QCOMPARE(seeks.size(), 2);
        QCOMPARE(seeks.at(0).at(0).toDouble(), 187.0);
        QCOMPARE(seeks.at(1).at(0).toDouble(), 6005.0);
        test::saveScreenshot(view, QStringLiteral("transcriptview-kinds"));
    }

    void markupIsPlainText()
    {
        TranscriptView view;
        view.setText(QStringLiteral("[00:01] <b>x</b>：<img src=a>&amp;"));
        view.resize(500, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.turns().size(), 1);
        // who is dereferenced because it may be unset, as for a line without a speaker; here the
        // "：" guarantees a name.
        QCOMPARE(*view.turns().at(0).who, QStringLiteral("<b>x</b>"));
        // The tags take their own room: they are drawn, not read.
        QVERIFY(view.nameRect(0).width() > 3 * QFontMetrics(view.font()).horizontalAdvance(u'x'));
        view.selectAll();
        // The entity stays as typed: "&amp;" is not turned into "&". The name is left out of the
        // selection.
        QCOMPARE(view.selectedText(), QStringLiteral("<img src=a>&amp;"));
    }

    void blankTextIsEmpty()
    {
        TranscriptView view;
        view.setText(QStringLiteral("[00:01] 自分：a"));
        // The second call replaces the first text entirely, and a line of spaces counts as blank.
        // Index 0 is then out of range, and timeRect must answer with an empty rectangle.
        view.setText(QStringLiteral("\n  \n"));
        QVERIFY(view.turns().isEmpty());
        QCOMPARE(view.heightForWidth(500), 0);
        QVERIFY(view.timeRect(0).isEmpty());
        view.selectAll();
        QCOMPARE(view.selectedText(), QString());
    }

    void longLinesWrap()
    {
        QScrollArea area;
        auto *view = new TranscriptView;
        QString lines;
        for (int i = 0; i < 12; ++i)
            lines += QStringLiteral("[%1:%2] %3：").arg(i, 2, 10, QLatin1Char('0')).arg(i * 4, 2, 10, QLatin1Char('0'))
                         .arg(i % 2 ? QStringLiteral("相手") : QStringLiteral("自分"))
                     + QString(60, u'話') + QStringLiteral("。\n");
        lines += QStringLiteral("[09:00] ") + QStringLiteral("a-very-long-identifier-without-any-space-").repeated(6);
        view->setText(lines);
        // The scroll area takes ownership of the view, so the view is not deleted here. Being
        // resizable, the area fits the view to its viewport, and that width decides where lines
        // break.
        area.setWidget(view);
        area.setWidgetResizable(true);
        area.resize(520, 600);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QCoreApplication::processEvents();
        test::saveScreenshot(area, QStringLiteral("transcriptview"));
        // More than one and a half font heights means at least two lines, with room for
        // differences in line spacing.
        QTRY_VERIFY(view->textRect(0).height() > QFontMetrics(view->font()).height() * 3 / 2);
        QTRY_COMPARE(view->laidOutTurns(), 13);
        // Nothing runs past the right edge, and the turns follow one another.
        for (int i = 0; i < 13; ++i) {
            QVERIFY(view->textRect(i).right() <= view->width());
            if (i > 0)
                QVERIFY(view->turnRect(i).top() > view->turnRect(i - 1).bottom());
        }
        // QRect::bottom() is the last row inside the rectangle, so the height is one more than it.
        // The view ends exactly at its last turn.
        QCOMPARE(view->height(), view->turnRect(12).bottom() + 1);
    }

    void outsideAScrollAreaEveryTurnIsLaidOut()
    {
        TranscriptView view;
        view.setText(meeting(200, 3));
        view.resize(600, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE(view.laidOutTurns(), 200);
        QCOMPARE(view.timeText(199), QStringLiteral("9:57"));
        QCOMPARE(view.turns().last().text, QStringLiteral("200番目の発言です。"));
        // The height computed for the current width must agree with the turns as really placed;
        // otherwise a layout would give the view too much or too little room.
        QCOMPARE(view.heightForWidth(view.width()), view.turnRect(199).bottom() + 1);
    }

    // A drag selects from one turn into the next; the copy holds their texts
    // one per line, without names or times.
    void selectingAcrossTurnsCopies()
    {
        TranscriptView view;
        view.setText(QStringLiteral("[00:01] 自分：最初の発言です\n[00:05] 相手：次の発言です\n[00:09] 自分：三つ目"));
        view.resize(600, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Emptied first, so that the text compared later can only have come from the copy
        // shortcut.
        QGuiApplication::clipboard()->clear();
        const QPoint from = view.textRect(0).topLeft() + QPoint(1, 4);
        const QPoint to = view.textRect(1).topLeft() + QPoint(3 * 14 + 7, 4);
        QTest::mousePress(&view, Qt::LeftButton, {}, from);
        // A move event names no button of its own but lists the left one as held, which is what
        // marks it as a drag.
        QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(view.mapToGlobal(to)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &move);
        QTest::mouseRelease(&view, Qt::LeftButton, {}, to);
        const QString selected = view.selectedText();
        QVERIFY2(selected.startsWith(QStringLiteral("最初の発言です\n次")), qPrintable(selected));
        // How many characters 49 pixels cover depends on the font, so any beginning of the second
        // turn is accepted; the check above requires at least its first character.
        QVERIFY(QStringLiteral("次の発言です").startsWith(selected.section(u'\n', 1)));
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), selected);
        QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(view.selectedText(), QStringLiteral("最初の発言です\n次の発言です\n三つ目"));
        test::saveScreenshot(view, QStringLiteral("transcriptview-selection"));
    }

    // The times take the keyboard focus in turn, as buttons: Tab moves, Return plays.
    void timesByKeyboard()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *before = new QLineEdit(&window);
        layout->addWidget(before);
        auto *view = new TranscriptView(&window);
        // The middle turn has no time and so is no stop for Tab: the focus goes from 0:01 straight
        // to 0:05, and the seeks are 1 and 5.
        view->setText(QStringLiteral("[00:01] 自分：a\n説明だけ\n[00:05] b"));
        layout->addWidget(view);
        window.resize(500, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        before->setFocus();
        QTRY_VERIFY(before->hasFocus());
        QSignalSpy seeks(view, &TranscriptView::seekRequested);
        QTest::keyClick(before, Qt::Key_Tab);
        QTRY_VERIFY(view->hasFocus());
        QTest::keyClick(view, Qt::Key_Return);
        QTest::keyClick(view, Qt::Key_Tab);
        QVERIFY(view->hasFocus());
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(seeks.size(), 2);
        QCOMPARE(seeks.at(0).at(0).toDouble(), 1.0);
        QCOMPARE(seeks.at(1).at(0).toDouble(), 5.0);
        // Past the last time the focus leaves the view.
        QTest::keyClick(view, Qt::Key_Tab);
        QTRY_VERIFY(!view->hasFocus());
    }

    void longMeetingInThePane()
    {
        // Over half an hour in 2,000 turns, a second apart, with audio to play.
        const int turns = 2000;
        const QString id = QStringLiteral("2026-03-04_140500");
        // The recording's folder is named by its id, and the library root is emptied first so that
        // it holds this recording alone.
        const QString folder = Library::root() + u'/' + id;
        QDir(Library::root()).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        QProcess sox;
        // Makes a quiet tone of 2,010 seconds with the sox program, which must be on the PATH. The
        // last turn starts at 1,999, leaving 11 seconds to play after the seek.
        sox.start(QStringLiteral("sox"), {"-n", "-r", "8000", "-c", "1", "-b", "8", folder + QStringLiteral("/audio.wav"),
                                          "synth", "2010", "sine", "500", "vol", "0.1"});
        QVERIFY(sox.waitForFinished(60000));
        QCOMPARE(sox.exitCode(), 0);
        Recording r;
        r.id = id;
        r.title = QStringLiteral("長い会議");
        r.setDateTime(QDateTime(QDate(2026, 3, 4), QTime(14, 5)));
        r.duration = 2010;
        r.audioName = QStringLiteral("audio.wav");
        QFile info(folder + QStringLiteral("/info.json"));
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write(r.encode());
        // Closing flushes the buffered bytes, so both files are complete on disk before the
        // Library is created.
        info.close();
        QFile transcript(folder + QStringLiteral("/transcript.txt"));
        QVERIFY(transcript.open(QIODevice::WriteOnly));
        transcript.write(meeting(turns, 1).toUtf8());
        transcript.close();

        // Declared in this order because locals are destroyed in reverse: the window takes the
        // pane with it while the jobs and library the pane was given still exist.
        Library library;
        RecordingJobs jobs(&library);
        QWidget window;
        window.resize(900, 760);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *pane = new DetailView(library, jobs, r, &window);
        layout->addWidget(pane);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The second tab brings up the transcript. Widgets are found by object name here and
        // below; findChild returns null if a name no longer matches.
        QTest::mouseClick(pane->findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(1), Qt::LeftButton);
        auto *view = pane->findChild<TranscriptView *>(QStringLiteral("transcriptView"));
        QTRY_VERIFY(view->isVisible());
        QCOMPARE(view->turns().size(), turns);
        QCOMPARE(view->timeText(0), QStringLiteral("0:00"));
        // The turns off screen are laid out while idle, and the view then holds them all.
        QTRY_COMPARE_WITH_TIMEOUT(view->laidOutTurns(), turns, 60000);
        QTRY_COMPARE(view->height(), view->turnRect(turns - 1).bottom() + 1);
        QCOMPARE(view->turns().at(turns - 2).text, QStringLiteral("1999番目の発言です。"));

        // Scrolled to the end, the last turn is drawn and its time plays the
        // recording from there.
        auto *scroll = pane->findChild<QScrollArea *>(QStringLiteral("detailScroll"));
        QScrollBar *bar = scroll->verticalScrollBar();
        bar->setValue(bar->maximum());
        QCOMPARE(view->timeText(turns - 1), QStringLiteral("33:19"));
        const QRect last = view->timeRect(turns - 1);
        // ensureVisible expects coordinates of the scrolled widget, while timeRect is in the
        // view's own, so the point is mapped first.
        const QPoint inCanvas = view->mapTo(scroll->widget(), last.center());
        scroll->ensureVisible(inCanvas.x(), inCanvas.y(), 20, 20);
        // visibleRegion is clipped by the parents, so containing the rectangle means the whole
        // time is within the viewport and can be clicked.
        QTRY_VERIFY(view->visibleRegion().boundingRect().contains(last));
        QCoreApplication::processEvents();
        test::saveScreenshot(window, QStringLiteral("transcriptview-late"));
        QTest::mouseClick(view, Qt::LeftButton, {}, last.center());
        Player *player = pane->findChild<PlayerBar *>(QStringLiteral("playerBar"))->player();
        QTRY_VERIFY(player->playing());
        // Playback moves on while the test waits, so a range is checked: from the turn's start,
        // 33:19 or 1,999 seconds, up to the end of the audio.
        QTRY_VERIFY2(player->current() >= 1999 && player->current() < 2010, qPrintable(QString::number(player->current())));

        // A narrower window lays the turns out again; the turn at the top of
        // the pane stays there while that runs.
        bar->setValue(bar->maximum() / 2);
        QCoreApplication::processEvents();
        window.resize(700, 760);
        QTRY_VERIFY(view->width() < 700);
        // Maps the viewport's top left corner into the view and looks one pixel below it. The
        // result changes with scrolling and with any height change of the turns above.
        auto topTurn = [&] {
            return view->turnAt(view->mapFrom(scroll->viewport(), QPoint(0, 0)) + QPoint(0, 1));
        };
        QCoreApplication::processEvents();
        // Taken once the new width is in effect and compared again when all turns are laid out.
        // Turns above it may change height meanwhile, so the scroll position has to follow for the
        // same index to stay on top. An index above 0 shows the pane is scrolled into the turns.
        const int anchored = topTurn();
        QVERIFY(anchored > 0);
        QTRY_COMPARE_WITH_TIMEOUT(view->laidOutTurns(), turns, 60000);
        QCOMPARE(topTurn(), anchored);
        QTRY_COMPARE(view->height(), view->turnRect(turns - 1).bottom() + 1);
    }
};

// Supplies main() with a QApplication, which widgets need. The .moc include that follows is
// required because the Q_OBJECT class is defined in a .cpp file, and it must come after the class.
QTEST_MAIN(TestTranscriptView)
#include "tst_transcriptview.moc"
