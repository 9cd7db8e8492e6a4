#include "Vintrel/recording/player.h"
#include "Vintrel/recording/views/playerbar.h"
#include "support/testenv.h"

#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace vintrel;

class TestPlayerBar : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_tone;

    static QAction *speedAction(PlayerBar &bar, const QString &label)
    {
        for (QAction *a : bar.speedButton()->menu()->actions())
            if (a->text() == label)
                return a;
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        m_tone = m_dir.filePath("tone.wav");
        QProcess sox;
        sox.start("sox", {"-n", "-r", "8000", "-c", "1", m_tone, "synth", "75", "sine", "500", "vol", "0.3"});
        QVERIFY(sox.waitForFinished(30000));
        QCOMPARE(sox.exitCode(), 0);
    }

    void nothingLoaded()
    {
        Player player;
        PlayerBar bar(&player);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QCOMPARE(bar.slider()->minimum(), 0);
        QCOMPARE(bar.slider()->maximum(), 1000); // 0 … 1 s
        QCOMPARE(bar.positionLabel()->text(), QStringLiteral("0:00"));
        QCOMPARE(bar.lengthLabel()->text(), QStringLiteral("0:00"));
        QCOMPARE(bar.playButton()->toolTip(), QStringLiteral("聞く"));
        QCOMPARE(bar.backButton()->toolTip(), QStringLiteral("15秒戻る"));
        QCOMPARE(bar.forwardButton()->toolTip(), QStringLiteral("15秒進む"));
        QCOMPARE(bar.speedButton()->toolTip(), QStringLiteral("再生の速さ"));
        QTest::mouseClick(bar.playButton(), Qt::LeftButton);
        QVERIFY(!player.playing());
        bar.slider()->setSliderDown(true);
        bar.slider()->setSliderPosition(700);
        bar.slider()->setSliderDown(false);
        QCOMPARE(player.current(), 0.0);
        QVERIFY(!bar.dragging());
        // The speed menu still sets the rate.
        speedAction(bar, QStringLiteral("2×"))->trigger();
        QCOMPARE(player.rate(), 2.0f);
    }

    void controls()
    {
        Player player;
        PlayerBar bar(&player);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        player.load(m_tone);
        QTRY_COMPARE_WITH_TIMEOUT(bar.lengthLabel()->text(), QStringLiteral("1:15"), 5000);
        QCOMPARE(bar.slider()->maximum(), 75000);

        player.seek(10, false);
        QCOMPARE(bar.positionLabel()->text(), QStringLiteral("0:10"));
        QTest::mouseClick(bar.backButton(), Qt::LeftButton);
        QCOMPARE(player.current(), 0.0);
        QTest::mouseClick(bar.forwardButton(), Qt::LeftButton);
        QCOMPARE(player.current(), 15.0);
        QCOMPARE(bar.slider()->value(), 15000);

        // During a drag the text follows the thumb, the audio stays put.
        bar.slider()->setSliderDown(true);
        bar.slider()->setSliderPosition(62000);
        QCOMPARE(bar.dragging(), std::optional<double>(62.0));
        QCOMPARE(bar.positionLabel()->text(), QStringLiteral("1:02"));
        QCOMPARE(player.current(), 15.0);
        bar.slider()->setSliderDown(false);
        QCOMPARE(player.current(), 62.0);
        QVERIFY(!bar.dragging());
        QCOMPARE(bar.positionLabel()->text(), QStringLiteral("1:02"));

        // A speed chosen while paused is checked in the menu and named on the button.
        speedAction(bar, QStringLiteral("1.5×"))->trigger();
        QCOMPARE(player.rate(), 1.5f);
        QCOMPARE(bar.speedButton()->text(), QStringLiteral("1.5×"));
        for (QAction *a : bar.speedButton()->menu()->actions())
            QCOMPARE(a->isChecked(), a->text() == QStringLiteral("1.5×"));

        QTest::mouseClick(bar.playButton(), Qt::LeftButton);
        QVERIFY(player.playing());
        QCOMPARE(bar.playButton()->toolTip(), QStringLiteral("止める"));
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 62.2, 3000);
        QCOMPARE(bar.positionLabel()->text(), QStringLiteral("1:02"));
        QTest::mouseClick(bar.playButton(), Qt::LeftButton);
        QVERIFY(!player.playing());
        QCOMPARE(bar.playButton()->toolTip(), QStringLiteral("聞く"));
    }
};

QTEST_MAIN(TestPlayerBar)
#include "tst_playerbar.moc"
