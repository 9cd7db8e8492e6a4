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

} // namespace

class TestSystemAudioTap : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_dir.isValid());
        QVERIFY(m_pulse.start());
        // Long enough for a script that a busy machine slows down.
        QVERIFY(test::writeToneWav(m_dir.filePath(QStringLiteral("tone.wav")), 660, 40));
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
    // line), an output back, and a switch right before the stop. The script
    // moves on when the server says a change has happened, or the tone is
    // heard where it should be (a busy machine runs the player, the server
    // and the rebuild late), and each window of the track is measured from
    // such moments.
    void followsOutputChangesAndStaysAligned()
    {
        const int out2 = m_pulse.loadModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=out2")});
        QVERIFY(out2 >= 0);
        // Listening before anything plays: it checks itself by muting the
        // output for a moment, which must not fall into the track.
        test::ServerEvents events;
        QVERIFY(events.listening());
        const QString tone = m_dir.filePath(QStringLiteral("tone.wav"));
        // With room to spare: a player at a small latency underruns on a busy
        // machine, and the output then really plays gaps.
        QProcess *player = m_pulse.play(tone, QStringLiteral("out"), 100);
        QVERIFY(m_pulse.hearsTone(QStringLiteral("out"), 660));

        const QString file = m_dir.filePath(QStringLiteral("system.caf"));
        SystemAudioTap tap;
        // The track's origin is taken before the start, as the recorder
        // does: a start slowed down by a busy machine must not move it.
        QElapsedTimer clock;
        const AlignedWriter::Clock::time_point origin = AlignedWriter::Clock::now();
        clock.start();
        const Result<void> started = tap.start(file, origin);
        QVERIFY2(started.ok(), started.ok() ? "" : qPrintable(started.error().message));
        // The stream records from here on.
        const double recording = clock.elapsed() / 1000.0;
        QVERIFY(tap.writer());
        tap.writer()->setStarted(origin);
        // The output's own format (PipeWire runs its graph at 48 kHz).
        const int rate = test::PulseServer::pipewire() ? 48000 : 44100;
        QCOMPARE(tap.writer()->format(), (AudioFormat{rate, 2}));

        // The listener's stream and the tap's own.
        QTRY_COMPARE_WITH_TIMEOUT(events.count("'new' on source-output"), 2, 10000);
        // The tone has reached the track; a stretch of it there.
        QTRY_VERIFY_WITH_TIMEOUT(tap.writer()->peak() > 0.3f, 20000);
        QTest::qWait(1500);
        const double firstSwitch = clock.elapsed() / 1000.0;
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("out2")}));
        // Followed after the half second the new device is given to settle,
        // however much the server has sent meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(events.count("'new' on source-output") >= 3, 10000);
        const double followed = clock.elapsed() / 1000.0;
        QVERIFY(m_pulse.isRecordingFrom(QStringLiteral("out2.monitor")));
        qInfo("output change on %s followed after %.2f s (as the test saw it)", qPrintable(test::PulseServer::serverName()),
              followed - firstSwitch);
        QVERIFY2(followed - firstSwitch < 3.0, qPrintable(QString::number(followed - firstSwitch)));
        // The player goes over to the new output too.
        QVERIFY(m_pulse.hearsTone(QStringLiteral("out2"), 660));
        const double toneOnNew = clock.elapsed() / 1000.0;
        QTest::qWait(2000); // a stretch of tone on the new output

        // The record streams, each with its own number: a restart makes a new one.
        const auto recordStreams = [&] {
            QString out;
            if (!m_pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &out))
                return QString();
            return out;
        };
        QCOMPARE(m_pulse.recordStreamCount(), 1);
        const QString streamsBefore = recordStreams();
        const double secondSwitch = clock.elapsed() / 1000.0;
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("out")}));
        QTest::qWait(100);
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("out2")}));
        // However many restarts that made (one or two), the tap ends on the
        // new output with one stream.
        QTRY_VERIFY_WITH_TIMEOUT(recordStreams() != streamsBefore && m_pulse.isRecordingFrom(QStringLiteral("out2.monitor"))
                                     && m_pulse.recordStreamCount() == 1,
                                 10000);
        QVERIFY(m_log.isEmpty());

        // Every output goes away: the rebuild fails and says so on the console.
        // (PipeWire would keep the player waiting for the next output.)
        player->kill();
        const double silentFrom = clock.elapsed() / 1000.0;
        QVERIFY(m_pulse.unloadModule(out2));
        QVERIFY(m_pulse.pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")}));
        QTRY_VERIFY_WITH_TIMEOUT(!m_log.isEmpty(), 10000);
        for (const QString &line : std::as_const(m_log))
            QVERIFY2(line.startsWith(rebuildLine) && line.size() > rebuildLine.size(), qPrintable(line));
        QTRY_COMPARE_WITH_TIMEOUT(m_pulse.recordStreamCount(), 0, 10000);

        // An output comes back: the track goes on, padded over the gap.
        QVERIFY(m_pulse.loadModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=out3")}) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_pulse.recordStreamCount(), 1, 10000);

        // A switch just before the stop: its restart must find the tap stopped.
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
        const QString times = QStringLiteral("recording %1 s, switch %2 s, followed %3 s, tone on the new output %4 s, "
                                             "second switch %5 s, silent from %6 s")
                                  .arg(recording)
                                  .arg(firstSwitch)
                                  .arg(followed)
                                  .arg(toneOnNew)
                                  .arg(secondSwitch)
                                  .arg(silentFrom);
        QVERIFY2(test::toneCoverage(track, 660, recording, firstSwitch, 0.3) > 0.6, qPrintable(times));
        // At least the half second before the rebuild is silence.
        const double gap = test::longestSilence(track, firstSwitch, followed + 0.5);
        QVERIFY2(gap >= 0.45, qPrintable(QString::number(gap) + u' ' + times));
        QVERIFY2(test::toneCoverage(track, 660, toneOnNew + 0.25, secondSwitch, 0.3) > 0.6, qPrintable(times));
        // After every output went away and one came back: silence, no tone.
        QVERIFY2(test::toneAmplitude(track, 660, silentFrom + 0.5, wallSeconds - 0.2) < 0.01, qPrintable(times));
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
