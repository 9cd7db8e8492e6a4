#include "Vintrel/recording/systemaudiotap.h"
#include "audiocheck.h"
#include "pulseserver.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace vintrel;

namespace {

const QString rebuildLine = QStringLiteral("Vintrel: 出力の切り替えのあと相手の声を録り直せませんでした: ");
QStringList *loggedLines = nullptr;
QtMessageHandler previousHandler = nullptr;

void captureLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (loggedLines && message.startsWith(QStringLiteral("Vintrel: ")))
        loggedLines->append(message);
    previousHandler(type, context, message);
}

// Waits, with the event loop running, until `clock` reads `ms`.
void waitUntil(const QElapsedTimer &clock, qint64 ms)
{
    const qint64 left = ms - clock.elapsed();
    if (left > 0)
        QTest::qWait(int(left));
}

} // namespace

class TestSystemAudioTap : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_dir.isValid());
        QVERIFY(m_pulse.start());
        QVERIFY(test::writeToneWav(m_dir.filePath(QStringLiteral("tone.wav")), 660, 14));
        loggedLines = &m_log;
        previousHandler = qInstallMessageHandler(captureLog);
    }
    void cleanupTestCase()
    {
        qInstallMessageHandler(previousHandler);
        loggedLines = nullptr;
    }

    // One capture through every kind of output change: a switch, two switches
    // within the delay, all outputs gone (the rebuild fails with the one log
    // line), an output back, and a switch right before the stop.
    void followsOutputChangesAndStaysAligned()
    {
        const int out2 = m_pulse.loadModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=out2")});
        QVERIFY(out2 >= 0);
        const QString tone = m_dir.filePath(QStringLiteral("tone.wav"));
        QProcess *player = m_pulse.play(tone, QStringLiteral("out"));
        QTest::qWait(1200); // until the sink plays at the player's small latency

        const QString file = m_dir.filePath(QStringLiteral("system.caf"));
        SystemAudioTap tap;
        // The track's origin is taken before the start, as the recorder
        // does: a start slowed down by a busy machine must not move it.
        QElapsedTimer clock;
        const AlignedWriter::Clock::time_point origin = AlignedWriter::Clock::now();
        clock.start();
        const Result<void> started = tap.start(file, origin);
        QVERIFY2(started.ok(), started.ok() ? "" : qPrintable(started.error().message));
        QVERIFY(tap.writer());
        tap.writer()->setStarted(origin);
        // The output's own format (PipeWire runs its graph at 48 kHz).
        const int rate = test::PulseServer::pipewire() ? 48000 : 44100;
        QCOMPARE(tap.writer()->format(), (AudioFormat{rate, 2}));

        test::ServerEvents events;
        QVERIFY(events.listening());
        waitUntil(clock, 2000);
        const double firstSwitch = clock.elapsed() / 1000.0;
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("out2")}));
        // Followed after the half second the new device is given to settle,
        // however much the server has sent meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(events.count("'new' on source-output") == 1, 3000);
        const double followed = clock.elapsed() / 1000.0 - firstSwitch;
        QVERIFY(m_pulse.isRecordingFrom(QStringLiteral("out2.monitor")));
        qInfo("output change on %s followed after %.2f s", qPrintable(test::PulseServer::serverName()), followed);
        QVERIFY2(followed < 3.0, qPrintable(QString::number(followed)));

        waitUntil(clock, 4000);
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("out")}));
        QTest::qWait(100);
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("out2")}));

        waitUntil(clock, 6000);
        QVERIFY(m_log.isEmpty());
        QCOMPARE(m_pulse.recordStreamCount(), 1);
        // Every output goes away: the rebuild fails and says so on the console.
        // (PipeWire would keep the player waiting for the next output.)
        player->kill();
        QVERIFY(m_pulse.unloadModule(out2));
        QVERIFY(m_pulse.pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")}));
        QTRY_VERIFY_WITH_TIMEOUT(!m_log.isEmpty(), 3000);
        for (const QString &line : std::as_const(m_log))
            QVERIFY2(line.startsWith(rebuildLine) && line.size() > rebuildLine.size(), qPrintable(line));
        QCOMPARE(m_pulse.recordStreamCount(), 0);

        // An output comes back: the track goes on, padded over the gap.
        waitUntil(clock, 7500);
        QVERIFY(m_pulse.loadModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=out3")}) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_pulse.recordStreamCount(), 1, 3000);

        // A switch just before the stop: its restart must find the tap stopped.
        waitUntil(clock, 9000);
        QVERIFY(m_pulse.loadModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=out4")}) >= 0);
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("out4")}));
        QTest::qWait(150);
        const qsizetype linesAtStop = m_log.size();
        tap.stop();
        // The track ends when the stop has taken the last sound.
        const double wallSeconds = clock.elapsed() / 1000.0;
        QVERIFY(!tap.writer());
        QTest::qWait(900);
        QCOMPARE(m_pulse.recordStreamCount(), 0);
        QCOMPARE(m_log.size(), linesAtStop);

        const test::Track track = test::readTrack(file);
        QVERIFY(track.ok);
        QCOMPARE(track.rate, rate);
        QCOMPARE(track.channels, 2);
        QVERIFY2(std::fabs(track.seconds() - wallSeconds) < 0.3,
                 qPrintable(QStringLiteral("%1 s of track, %2 s of wall clock").arg(track.seconds()).arg(wallSeconds)));
        QVERIFY(test::toneCoverage(track, 660, 1.0, 1.75, 0.3) > 0.6);
        // At least the half second before the rebuild is silence.
        const double gap = test::longestSilence(track, firstSwitch, firstSwitch + 1.2);
        QVERIFY2(gap >= 0.45, qPrintable(QString::number(gap)));
        QVERIFY(test::toneCoverage(track, 660, firstSwitch + 1.0, 3.9, 0.3) > 0.6);
        // After every output went away and one came back: silence, no tone.
        QVERIFY(test::toneAmplitude(track, 660, 8.0, wallSeconds - 0.2) < 0.01);
    }

    void noOutputFailsTheStart()
    {
        QVERIFY(m_pulse.pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")}));
        SystemAudioTap tap;
        const Result<void> started = tap.start(m_dir.filePath(QStringLiteral("none.caf")));
        QVERIFY(!started.ok());
        QCOMPARE(started.error().domain, QStringLiteral("tap"));
        QCOMPARE(started.error().code, 0);
        QVERIFY(started.error().message.isEmpty());
        QVERIFY(!SystemAudioTap::describe(started.error()).isEmpty());
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("none.caf"))));
        tap.stop();

        const Error error = SystemAudioTap::tapError(QStringLiteral("タップを作れません（1）"));
        QCOMPARE(error, (Error{QStringLiteral("tap"), 1, QStringLiteral("タップを作れません（1）")}));
    }

private:
    QTemporaryDir m_dir;
    test::PulseServer m_pulse;
    QStringList m_log;
};

QTEST_GUILESS_MAIN(TestSystemAudioTap)
#include "tst_systemaudiotap.moc"
