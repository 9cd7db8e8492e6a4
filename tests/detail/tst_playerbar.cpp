/*
 * Drives the playback bar with real mouse clicks, key presses and slider moves, and compares what
 * it shows with the state of the Player it was built on. Control runs both ways: buttons, slider
 * and speed menu change the player, while loading, seeking and playing change the labels and the
 * slider. The player counts seconds and the slider milliseconds, so the expected values differ by
 * a factor of 1000. The tone made in initTestCase has to exist before a test loads it, and its
 * length fixes the numbers.
 */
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
    // Lies inside m_dir, so the tone is deleted together with the test object.
    QString m_tone;

    // Finds a menu entry by its exact text, multiplication sign included, and gives nullptr when
    // none matches. The callers use the result directly, so their labels must equal the menu's.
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
        // 75 seconds give the length text 1:15 and a slider maximum of 75000, and leave room for
        // the 15 second jumps and the drag to 62 seconds.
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
        // A whole drag: press, move, release. The thumb at 700 would mean 0.7 s, but with nothing
        // loaded the position must stay at 0.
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
        // 15 seconds back from 10 would be -5, so the jump stops at 0.
        QTest::mouseClick(bar.backButton(), Qt::LeftButton);
        QCOMPARE(player.current(), 0.0);
        QTest::mouseClick(bar.forwardButton(), Qt::LeftButton);
        QCOMPARE(player.current(), 15.0);
        QCOMPARE(bar.slider()->value(), 15000);

        // During a drag the text follows the thumb, the audio stays put.
        bar.slider()->setSliderDown(true);
        // 62000 ms is 62.0 s, shown as 1:02. The player stays at 15 until the slider is released.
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
        // Past 62.2 s the audio is clearly running, while the label, which counts whole seconds,
        // still reads 1:02.
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 62.2, 3000);
        QCOMPARE(bar.positionLabel()->text(), QStringLiteral("1:02"));
        QTest::mouseClick(bar.playButton(), Qt::LeftButton);
        QVERIFY(!player.playing());
        QCOMPARE(bar.playButton()->toolTip(), QStringLiteral("聞く"));
    }

    // A click on the track goes to that place; arrow keys step 5 s, Page
    // Up/Down 15 s (the slider counts milliseconds).
    void trackClicksAndKeys()
    {
        Player player;
        PlayerBar bar(&player);
        bar.resize(640, bar.sizeHint().height());
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        player.load(m_tone);
        QTRY_COMPARE_WITH_TIMEOUT(bar.slider()->maximum(), 75000, 5000);
        QSlider *slider = bar.slider();

        // Three quarters of 75 s is 56.25 s. The accepted range of 45 to 67.5 s leaves room for
        // the margins that the style puts around the groove.
        QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() * 3 / 4, slider->height() / 2));
        QVERIFY(!bar.dragging());
        QVERIFY2(player.current() > 0.6 * 75 && player.current() < 0.9 * 75, qPrintable(QString::number(player.current())));
        QCOMPARE(slider->value(), clampedMilliseconds(player.current()));
        QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() / 4, slider->height() / 2));
        QVERIFY2(player.current() > 0.1 * 75 && player.current() < 0.4 * 75, qPrintable(QString::number(player.current())));

        player.seek(30, false);
        slider->setFocus();
        struct Step {
            Qt::Key key;
            double to;
        };
        // Every key starts from the place the key before it reached: 30, 35, 40, 35, 50, 35, 75,
        // 0. Reordering the steps changes the expected values.
        for (const Step &step : {Step{Qt::Key_Right, 35}, Step{Qt::Key_Right, 40}, Step{Qt::Key_Left, 35},
                                 Step{Qt::Key_PageUp, 50}, Step{Qt::Key_PageDown, 35}, Step{Qt::Key_End, 75},
                                 Step{Qt::Key_Home, 0}}) {
            QTest::keyClick(slider, step.key);
            QCOMPARE(player.current(), step.to);
        }
        // The picture is only taken when the variable names a folder; the checks above don't
        // depend on it.
        if (qEnvironmentVariableIsSet("VINTREL_SCREENSHOTS")) {
            player.seek(42, false);
            bar.grab().save(qEnvironmentVariable("VINTREL_SCREENSHOTS") + QStringLiteral("/playerbar.png"));
        }
    }
};

QTEST_MAIN(TestPlayerBar)
#include "tst_playerbar.moc"
