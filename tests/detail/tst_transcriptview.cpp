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

#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace vintrel;

namespace {

// A meeting of `turns` turns, one every `step` seconds, the two sides taking
// turns, every seventh turn a long line that wraps.
QString meeting(int turns, int step)
{
    QString text;
    for (int i = 0; i < turns; ++i) {
        const int sec = i * step;
        text += QStringLiteral("[%1:%2] %3：").arg(sec / 60, 2, 10, QLatin1Char('0')).arg(sec % 60, 2, 10, QLatin1Char('0'))
                    .arg(i % 2 ? QStringLiteral("相手") : QStringLiteral("自分"));
        text += i % 7 ? QStringLiteral("%1番目の発言です。").arg(i + 1)
                      : QStringLiteral("%1番目：見積もりは来月からの料金プランで出し直し、細かい条件は資料の三ページ目に"
                                       "書いた通りで進めたいと考えていますが、よろしいでしょうか。")
                            .arg(i + 1);
        text += u'\n';
    }
    return text;
}

} // namespace

class TestTranscriptView : public QObject {
    Q_OBJECT
private slots:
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

        QCOMPARE(view.nameLabels().size(), 2);
        QCOMPARE(view.nameLabels().at(0)->text(), QStringLiteral("自分"));
        QCOMPARE(view.nameLabels().at(0)->palette().color(QPalette::WindowText),
                 view.palette().color(QPalette::WindowText));
        QCOMPARE(view.nameLabels().at(1)->palette().color(QPalette::WindowText), recordingRed());

        const auto buttons = view.timeButtons();
        QCOMPARE(buttons.size(), 3);
        QCOMPARE(buttons.at(0)->text(), QStringLiteral("3:07"));
        QCOMPARE(buttons.at(2)->text(), QStringLiteral("1:40:05"));
        QCOMPARE(buttons.at(0)->toolTip(), QStringLiteral("ここから聞く"));
        // Sentences: two turns, every piece ending in "。".
        QCOMPARE(view.textLabels().last()->text(), QStringLiteral("おまけ。"));

        QSignalSpy seeks(&view, &TranscriptView::seekRequested);
        QTest::mouseClick(buttons.at(0), Qt::LeftButton);
        QTest::mouseClick(buttons.at(2), Qt::LeftButton);
        QCOMPARE(seeks.size(), 2);
        QCOMPARE(seeks.at(0).at(0).toDouble(), 187.0);
        QCOMPARE(seeks.at(1).at(0).toDouble(), 6005.0);
    }

    void markupIsPlainText()
    {
        TranscriptView view;
        view.setText(QStringLiteral("[00:01] <b>x</b>：<img src=a>&amp;"));
        QCOMPARE(view.nameLabels().size(), 1);
        QCOMPARE(view.nameLabels().at(0)->textFormat(), Qt::PlainText);
        QCOMPARE(view.nameLabels().at(0)->text(), QStringLiteral("<b>x</b>"));
        QCOMPARE(view.textLabels().at(0)->textFormat(), Qt::PlainText);
        QCOMPARE(view.textLabels().at(0)->text(), QStringLiteral("<img src=a>&amp;"));
    }

    void blankTextIsEmpty()
    {
        TranscriptView view;
        view.setText(QStringLiteral("[00:01] 自分：a"));
        view.setText(QStringLiteral("\n  \n"));
        QVERIFY(view.turns().isEmpty());
        QVERIFY(view.timeButtons().isEmpty());
        QVERIFY(view.textLabels().isEmpty());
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
        view->setText(lines);
        area.setWidget(view);
        area.setWidgetResizable(true);
        area.resize(520, 600);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QCoreApplication::processEvents();
        test::saveScreenshot(area, QStringLiteral("transcriptview"));
        QTRY_VERIFY(view->textLabels().first()->height() > view->textLabels().first()->fontMetrics().height() * 3 / 2);
        // Nothing runs past the right edge.
        for (QLabel *label : view->textLabels())
            QVERIFY(label->geometry().right() <= view->width());
    }

    void outsideAScrollAreaEveryRowIsMade()
    {
        TranscriptView view;
        view.setText(meeting(200, 3));
        QVERIFY(view.builtTurns() < 200);
        view.resize(600, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE(view.builtTurns(), 200);
        QCOMPARE(view.timeButtons().size(), 200);
        QCOMPARE(view.timeButtons().last()->text(), QStringLiteral("9:57"));
        QCOMPARE(view.textLabels().last()->text(), QStringLiteral("200番目の発言です。"));
    }

    void longMeetingInThePane()
    {
        // Over half an hour in 2,000 turns, a second apart, with audio to play.
        const int turns = 2000;
        const QString id = QStringLiteral("2026-03-04_140500");
        const QString folder = Library::root() + u'/' + id;
        QDir(Library::root()).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        QProcess sox;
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
        info.close();
        QFile transcript(folder + QStringLiteral("/transcript.txt"));
        QVERIFY(transcript.open(QIODevice::WriteOnly));
        transcript.write(meeting(turns, 1).toUtf8());
        transcript.close();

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
        QTest::mouseClick(pane->findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(1), Qt::LeftButton);
        auto *view = pane->findChild<TranscriptView *>(QStringLiteral("transcriptView"));
        QTRY_VERIFY(view->isVisible());
        QCOMPARE(view->turns().size(), turns);
        // Only the rows near the screen are made.
        QCoreApplication::processEvents();
        QVERIFY2(view->builtTurns() < turns / 4, qPrintable(QString::number(view->builtTurns())));
        QCOMPARE(view->timeButtons().first()->text(), QStringLiteral("0:00"));

        // Scrolling down makes the rest, in order.
        QScrollBar *bar = pane->findChild<QScrollArea *>(QStringLiteral("detailScroll"))->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT((bar->setValue(bar->maximum()), view->builtTurns() == turns), 120000);
        QCOMPARE(view->timeButtons().size(), turns);
        QCOMPARE(view->textLabels().at(turns - 2)->text(), QStringLiteral("1999番目の発言です。"));
        QCoreApplication::processEvents();
        test::saveScreenshot(window, QStringLiteral("transcriptview-late"));

        // The last turn's time plays the recording from there.
        QToolButton *last = view->timeButtons().last();
        QCOMPARE(last->text(), QStringLiteral("33:19"));
        pane->findChild<QScrollArea *>(QStringLiteral("detailScroll"))->ensureWidgetVisible(last);
        QTRY_VERIFY(last->visibleRegion().boundingRect().contains(last->rect().center()));
        QTest::mouseClick(last, Qt::LeftButton);
        Player *player = pane->findChild<PlayerBar *>(QStringLiteral("playerBar"))->player();
        QTRY_VERIFY(player->playing());
        QTRY_VERIFY2(player->current() >= 1999 && player->current() < 2010, qPrintable(QString::number(player->current())));
    }
};

QTEST_MAIN(TestTranscriptView)
#include "tst_transcriptview.moc"
