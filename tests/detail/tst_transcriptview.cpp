#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/detail/Components/transcriptview.h"
#include "detail/detailtestkit.h"
#include "support/testenv.h"

#include <QLabel>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace vintrel;

class TestTranscriptView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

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
        QTest::qWait(50);
        test::saveScreenshot(area, QStringLiteral("transcriptview"));
        QTRY_VERIFY(view->textLabels().first()->height() > view->textLabels().first()->fontMetrics().height() * 3 / 2);
        // Nothing runs past the right edge.
        for (QLabel *label : view->textLabels())
            QVERIFY(label->geometry().right() <= view->width());
    }
};

QTEST_MAIN(TestTranscriptView)
#include "tst_transcriptview.moc"
