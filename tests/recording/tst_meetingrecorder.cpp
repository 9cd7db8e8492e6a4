#include "Vintrel/recording/library.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "audiocheck.h"
#include "pulseserver.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vintrel;

namespace {

const QString noMicrophone = QStringLiteral("マイクが見つかりません。つなぎ直してください");
const QString screenText =
    QStringLiteral("画面の資料は X11 のセッションでだけ残せます（今回は音だけ録っています）");

void waitUntil(const QElapsedTimer &clock, qint64 ms)
{
    const qint64 left = ms - clock.elapsed();
    if (left > 0)
        QTest::qWait(int(left));
}

QString describeTrack(const test::Track &track, double wall)
{
    return QStringLiteral("%1 s of track, %2 s of wall clock").arg(track.seconds()).arg(wall);
}

// Clicks at uneven intervals, so that no shift can pair a click with the wrong one.
std::vector<double> clickSchedule(int count = 14)
{
    std::vector<double> times;
    const double gaps[] = {0.55, 0.7, 0.85, 0.65, 0.8};
    double at = 0.6;
    for (int i = 0; i < count; ++i) {
        times.push_back(at);
        at += gaps[i % 5];
    }
    return times;
}
constexpr double clickFileSeconds = 11.5;
// A minute of clicks: long enough for a capture that falls behind to show it.
constexpr int longClickCount = 88;
constexpr double longClickFileSeconds = 63.0;
// A few seconds of clicks, to check where a track goes on.
constexpr int shortClickCount = 6;
constexpr double shortClickFileSeconds = 5.0;
// The capture may run this far behind the sound, at worst.
constexpr double lagTolerance = 0.5;
// How far apart the two tracks may place one click: well under a fragment.
constexpr double alignmentTolerance = 0.03;

// Pairs each microphone click with the nearest click of the other track.
struct Pairing {
    std::vector<double> at;      // microphone click times
    std::vector<double> offsets; // microphone minus other side
    QString describe() const
    {
        QString text;
        for (size_t i = 0; i < at.size(); ++i)
            text += QStringLiteral("%1s:%2ms ").arg(at[i], 0, 'f', 2).arg(offsets[i] * 1000, 0, 'f', 1);
        return text;
    }
    double worst() const
    {
        double w = 0;
        for (const double o : offsets)
            w = std::max(w, std::fabs(o));
        return w;
    }
};

Pairing pairClicks(const std::vector<double> &mic, const std::vector<double> &system)
{
    Pairing pairing;
    for (const double m : mic) {
        double best = 1e9;
        for (const double s : system)
            if (std::fabs(m - s) < std::fabs(best))
                best = m - s;
        pairing.at.push_back(m);
        pairing.offsets.push_back(best);
    }
    return pairing;
}

// The real capture, except that recording the output fails at one step, as
// a server that refuses the monitor's stream would.
class RefusingOutput : public AudioCapture {
public:
    enum class Step { Open, Start };
    explicit RefusingOutput(Step step) : m_step(step), m_real(AudioCapture::create())
    {
        QObject::connect(m_real.get(), &AudioCapture::inputChanged, this, &AudioCapture::inputChanged);
        QObject::connect(m_real.get(), &AudioCapture::outputChanged, this, &AudioCapture::outputChanged);
    }
    Result<void> connect() override { return m_real->connect(); }
    Result<QString> deviceName(Source source) override { return m_real->deviceName(source); }
    Result<AudioFormat> deviceFormat(Source source) override { return m_real->deviceFormat(source); }
    Result<void> open(Source source, const AudioFormat &format, int framesPerBuffer, BufferCallback callback) override
    {
        m_source = source;
        if (source == Source::Output && m_step == Step::Open)
            return Error{streamDomain, 2, QStringLiteral("録音の流れをつなげません")};
        return m_real->open(source, format, framesPerBuffer, std::move(callback));
    }
    Result<void> start() override
    {
        if (m_source == Source::Output && m_step == Step::Start) {
            m_real->stop();
            return Error{startDomain, 3, QStringLiteral("録音を始められません")};
        }
        return m_real->start();
    }
    void stop() override { m_real->stop(); }

private:
    Step m_step;
    Source m_source = Source::Microphone;
    std::unique_ptr<AudioCapture> m_real;
};

} // namespace

class TestMeetingRecorder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_dir.isValid());
        QVERIFY(m_pulse.start());
        // Long enough for a script that a busy machine slows down.
        QVERIFY(test::writeToneWav(m_dir.filePath(QStringLiteral("tone.wav")), 880, 40));
        m_clicks = m_dir.filePath(QStringLiteral("clicks.wav"));
        QVERIFY(test::writeClickWav(m_clicks, clickSchedule(), clickFileSeconds));
        m_longClicks = m_dir.filePath(QStringLiteral("long-clicks.wav"));
        QVERIFY(test::writeClickWav(m_longClicks, clickSchedule(longClickCount), longClickFileSeconds));
        m_shortClicks = m_dir.filePath(QStringLiteral("short-clicks.wav"));
        QVERIFY(test::writeClickWav(m_shortClicks, clickSchedule(shortClickCount), shortClickFileSeconds));
        qInfo("sound server: %s", qPrintable(test::PulseServer::serverName()));
    }

    void levelOf_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("level");
        QTest::newRow("-20 dBFS") << "constant" << 0.1 << (20 * std::log10(0.1) + 60) / 60;
        QTest::newRow("-60 dBFS") << "constant" << 0.001 << 0.0;
        QTest::newRow("below -60 dBFS") << "constant" << 0.0001 << 0.0;
        QTest::newRow("full-scale square") << "square" << 1.0 << 1.0;
        QTest::newRow("no frames") << "empty" << 1.0 << 0.0;
    }
    void levelOf()
    {
        QFETCH(QString, shape);
        QFETCH(double, amplitude);
        QFETCH(double, level);
        // Two channels: only the first one counts.
        std::vector<float> data(4096 * 2);
        for (size_t i = 0; i < 4096; ++i) {
            const double v = shape == QLatin1String("square") && i % 2 ? -amplitude : amplitude;
            data[i * 2] = float(v);
            data[i * 2 + 1] = 0.9f;
        }
        const qint64 frames = shape == QLatin1String("empty") ? 0 : 4096;
        const float got = MeetingRecorder::levelOf(AudioBuffer{data.data(), frames, AudioFormat{48000, 2}});
        QVERIFY2(std::fabs(got - level) < 0.001, qPrintable(QString::number(got)));
    }

    void systemSilent_data()
    {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<bool>("hasTrack");
        QTest::addColumn<double>("peakDb");
        QTest::addColumn<bool>("silent");
        QTest::newRow("5 s exactly") << 5.0 << true << -140.0 << false;
        QTest::newRow("5.5 s, silent") << 5.5 << true << -140.0 << true;
        QTest::newRow("-50 dBFS is not below") << 10.0 << true << -50.0 << false;
        QTest::newRow("just below -50 dBFS") << 10.0 << true << -50.1 << true;
        QTest::newRow("sound") << 10.0 << true << -6.0 << false;
        QTest::newRow("no system track") << 10.0 << false << 0.0 << false;
    }
    void systemSilent()
    {
        QFETCH(double, elapsed);
        QFETCH(bool, hasTrack);
        QFETCH(double, peakDb);
        QFETCH(bool, silent);
        const std::optional<float> peak = hasTrack ? std::optional<float>(float(peakDb)) : std::nullopt;
        QCOMPARE(MeetingRecorder::isSystemSilent(elapsed, peak), silent);
        QCOMPARE(MeetingRecorder::peakDb(0.0f), -140.0f);
        QVERIFY(std::fabs(MeetingRecorder::peakDb(0.5f) - float(20 * std::log10(0.5))) < 1e-4);
    }

    // Without a sound settings program the recorder says which to install.
    void soundSettingsMissingIsSaid()
    {
        const QByteArray path = qgetenv("PATH");
        QTemporaryDir empty;
        qputenv("PATH", QFile::encodeName(empty.path()));
        MeetingRecorder recorder;
        openScreenRecordingSettings(&recorder);
        qputenv("PATH", path);
        QVERIFY2(recorder.message().contains(QStringLiteral("pavucontrol")), qPrintable(recorder.message()));
        QVERIFY(recorder.message().contains(QStringLiteral("インストールしてください")));
    }

    // A 10 s meeting: the sine source as the microphone, a tone played into
    // the output; the microphone is unplugged and plugged back halfway. Both
    // tracks keep wall-clock length and the saved mix holds both from time 0.
    void scriptedCaptureIsAlignedAndSaved()
    {
        // A player with room to spare: one at a small latency underruns on a
        // busy machine, and the output then really plays gaps.
        m_pulse.play(m_dir.filePath(QStringLiteral("tone.wav")), QStringLiteral("out"), 250);
        QVERIFY(m_pulse.hearsTone(QStringLiteral("out"), 880));

        MeetingRecorder recorder;
        QSignalSpy messages(&recorder, &MeetingRecorder::messageChanged);
        QElapsedTimer clock;
        clock.start();
        recorder.start();
        QVERIFY2(recorder.recording(), qPrintable(recorder.message()));
        // Both streams record from here on.
        const double recording = clock.elapsed() / 1000.0;
        QCOMPARE(recorder.message(), QString());
        const QString folder = recorder.folder();
        const QFileInfo folderInfo(folder);
        QCOMPARE(folderInfo.absolutePath(), QFileInfo(capturesFolder()).absoluteFilePath());
        QVERIFY(QRegularExpression(QStringLiteral("^meeting-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(folderInfo.fileName())
                    .hasMatch());
        QVERIFY(std::fabs(recorder.started().msecsTo(QDateTime::currentDateTime())) < 1000);

        // Starting again while recording changes nothing.
        recorder.start();
        QCOMPARE(recorder.folder(), folder);
        QCOMPARE(recorder.message(), QString());

        // The test's microphone (a remapped monitor) may start delivering
        // late, and its track is then padded at its start: the script runs
        // from the moment its sound is known to be there, and each step
        // from the moment the one before it is known to have happened (a
        // busy machine runs the server and the recorder late).
        QTRY_VERIFY_WITH_TIMEOUT(recorder.micLevel() > 0.8f && recorder.micLevel() < 0.9f, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.elapsed() >= 1.0, 10000);
        const qint64 t0 = std::max<qint64>(clock.elapsed(), 1000);

        waitUntil(clock, t0 + 1500);
        const int micModule = m_pulse.moduleIndex(QStringLiteral("source_name=mic"));
        QVERIFY(micModule >= 0);
        const double unplugged = clock.elapsed() / 1000.0;
        QVERIFY(m_pulse.unloadModule(micModule));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.message(), noMicrophone, 10000);
        QVERIFY(recorder.recording());
        // The output's monitor is now the only source: it is never taken for
        // the microphone (the tap alone records from it).
        QTest::qWait(300);
        QCOMPARE(m_pulse.recordStreamsFrom(QStringLiteral("out.monitor")), 1);
        QCOMPARE(m_pulse.recordStreamCount(), 1);

        waitUntil(clock, qint64(unplugged * 1000) + 2000);
        const double pluggedIn = clock.elapsed() / 1000.0;
        QVERIFY(m_pulse.loadMicrophone(QStringLiteral("mic")) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.message(), QString(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_pulse.isRecordingFrom(QStringLiteral("mic")), 10000);
        const double micBack = clock.elapsed() / 1000.0;

        // Another input becomes the default, in another format: the track
        // goes on in the format it was made with. (Each new remapped source
        // may again start delivering late: the script leaves it time.)
        waitUntil(clock, qint64(micBack * 1000) + 3500);
        QVERIFY(m_pulse.loadMicrophone(QStringLiteral("mic2"), 48000) >= 0);
        test::ServerEvents events;
        QVERIFY(events.listening());
        const qint64 switched = clock.elapsed();
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("mic2")}));
        QTRY_VERIFY_WITH_TIMEOUT(events.count("'new' on source-output") >= 1, 10000);
        const double followed = (clock.elapsed() - switched) / 1000.0;
        QTRY_VERIFY_WITH_TIMEOUT(m_pulse.isRecordingFrom(QStringLiteral("mic2")), 10000);
        qInfo("input change followed after %.2f s", followed);
        QVERIFY2(followed < 3.0, qPrintable(QString::number(followed)));
        QVERIFY(m_pulse.isRecordingFrom(QStringLiteral("out.monitor")));

        waitUntil(clock, clock.elapsed() + 3500);
        QCOMPARE(recorder.message(), QString());
        recorder.setMemo(QStringLiteral("  要点\n"));
        // Each track ends while the stop runs, which a busy machine makes
        // take a while: it reaches from the start to the stop, not beyond.
        const double stopAsked = clock.elapsed() / 1000.0;
        const std::optional<QString> stopped = recorder.stop();
        const double wall = clock.elapsed() / 1000.0;
        QCOMPARE(stopped, std::optional<QString>(folder));
        const auto endsWithTheStop = [&](double seconds) { return seconds > stopAsked - 0.3 && seconds < wall + 0.3; };
        QVERIFY(!recorder.recording());
        QCOMPARE(recorder.micLevel(), 0.0f);
        QVERIFY(!recorder.systemSilent());
        QVERIFY(recorder.elapsed() > 9.0);
        const QString times = QStringLiteral("recording %1 s, script %2 s, unplugged %3 s, plugged in %4 s, "
                                             "back %5 s, stop %6 s to %7 s")
                                  .arg(recording)
                                  .arg(t0 / 1000.0)
                                  .arg(unplugged)
                                  .arg(pluggedIn)
                                  .arg(micBack)
                                  .arg(stopAsked)
                                  .arg(wall);
        const double s0 = t0 / 1000.0;

        const test::Track mic = test::readTrack(folder + QStringLiteral("/mic.caf"));
        QVERIFY(mic.ok);
        QCOMPARE(mic.rate, test::PulseServer::pipewire() ? 48000 : 44100); // the source's own rate
        QVERIFY2(endsWithTheStop(mic.seconds()), qPrintable(describeTrack(mic, wall) + u' ' + times));
        QVERIFY2(test::toneCoverage(mic, 440, s0, s0 + 1.25, 0.4) > 0.9, qPrintable(times));
        // The microphone comes back (each new remapped source may take a
        // while to deliver: its start is padded).
        QVERIFY2(test::toneCoverage(mic, 440, micBack, wall - 0.25, 0.4) > 0.4, qPrintable(times));
        // The time without a microphone is silence, and the track goes on
        // after it.
        QVERIFY2(test::longestSilence(mic, unplugged, micBack) > 0.5, qPrintable(times));

        const test::Track system = test::readTrack(folder + QStringLiteral("/system.caf"));
        QVERIFY(system.ok);
        QVERIFY2(endsWithTheStop(system.seconds()), qPrintable(describeTrack(system, wall) + u' ' + times));
        QVERIFY2(test::toneCoverage(system, 880, recording, wall - 1.0, 0.3) > 0.9, qPrintable(times));
        QVERIFY(test::toneAmplitude(system, 440, recording, wall - 1.0) < 0.01);

        Library library;
        std::optional<Recording> saved;
        bool finished = false;
        library.save(folder, QStringLiteral("会議 テスト"), recorder.started(), recorder.memo(),
                     [&](std::optional<Recording> record) {
                         saved = record;
                         finished = true;
                     });
        QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
        QVERIFY2(saved, qPrintable(library.message()));
        QCOMPARE(library.message(), QString());
        QCOMPARE(saved->tracks, std::optional<QStringList>({QStringLiteral("mic.caf"), QStringLiteral("system.caf")}));
        QVERIFY2(endsWithTheStop(saved->duration), qPrintable(QString::number(saved->duration) + u' ' + times));
        QCOMPARE(saved->memoText(), std::optional<QString>(QStringLiteral("  要点\n")));
        const test::Track mix = test::decodeTrack(saved->filePath(QStringLiteral("audio.m4a")));
        QVERIFY(mix.ok);
        QVERIFY2(test::toneCoverage(mix, 440, s0, s0 + 1.25, 0.2) > 0.9, qPrintable(times));
        QVERIFY2(test::toneCoverage(mix, 880, s0, s0 + 1.25, 0.2) > 0.9, qPrintable(times));
        QVERIFY2(test::toneCoverage(mix, 440, micBack, wall - 0.25, 0.2) > 0.4, qPrintable(times));
        QVERIFY2(test::toneCoverage(mix, 880, micBack, wall - 1.0, 0.2) > 0.9, qPrintable(times));
        // Saved: the capture folder is no longer needed.
        QTRY_VERIFY(!QFileInfo::exists(folder));
    }

    // The default microphone is unplugged: the recorder goes over to the
    // other one with one new stream, however many notices the server sends
    // about the change.
    void unpluggedMicrophoneIsReopenedOnce()
    {
        // A name of its own: an earlier test leaves its second microphone.
        const int second = m_pulse.loadMicrophone(QStringLiteral("unplugged"));
        QVERIFY(second >= 0);
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("unplugged")}));
        QString info;
        QTRY_VERIFY_WITH_TIMEOUT(m_pulse.pactl({QStringLiteral("info")}, &info)
                                     && info.contains(QStringLiteral("Default Source: unplugged\n")),
                                 10000);
        MeetingRecorder recorder;
        recorder.start();
        QVERIFY2(recorder.recording(), qPrintable(recorder.message()));
        QTRY_VERIFY_WITH_TIMEOUT(m_pulse.isRecordingFrom(QStringLiteral("unplugged")), 10000);

        test::ServerEvents events;
        QVERIFY(events.listening());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(m_pulse.unloadModule(second));
        QTRY_VERIFY_WITH_TIMEOUT(events.count("'new' on source-output") >= 1, 3000);
        const double followed = clock.elapsed() / 1000.0;
        qInfo("unplugged microphone followed after %.2f s", followed);
        // The server's new default (an earlier test may have left another).
        QString fallback;
        QVERIFY(m_pulse.pactl({QStringLiteral("get-default-source")}, &fallback));
        QVERIFY(m_pulse.isRecordingFrom(fallback.trimmed()));
        // A second opening would follow within a fraction of a second.
        QTest::qWait(1500);
        QVERIFY(recorder.recording());
        QCOMPARE(recorder.message(), QString());
        QCOMPARE(events.count("'new' on source-output"), 1);
        const std::optional<QString> folder = recorder.stop();
        QVERIFY(folder);
        QDir(*folder).removeRecursively();
        QVERIFY(m_pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")}));
    }

    // A capture killed by SIGKILL after 10 s leaves both tracks readable up to
    // about its last second.
    void killedCaptureStaysReadable()
    {
        QProcess probe;
        probe.start(test::binPath(QStringLiteral("vintrel_captureprobe")), {});
        QVERIFY(probe.waitForStarted(5000));
        QVERIFY(probe.waitForReadyRead(10000));
        QElapsedTimer clock;
        clock.start();
        const QString folder = QString::fromUtf8(probe.readLine()).trimmed();
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder + QString::fromUtf8(probe.readAllStandardError())));
        waitUntil(clock, 10000);
        probe.kill(); // SIGKILL: no chance to finish the files
        const double wall = clock.elapsed() / 1000.0;
        QVERIFY(probe.waitForFinished(5000));
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);

        for (const QString &name : {QStringLiteral("mic.caf"), QStringLiteral("system.caf")}) {
            const test::Track track = test::readTrack(folder + u'/' + name);
            QVERIFY2(track.ok, qPrintable(name));
            // Nothing lost: the track reaches to about the last second.
            QVERIFY2(track.seconds() > wall - 1.0, qPrintable(name + u' ' + describeTrack(track, wall)));
        }
        // (The test's microphone may start late; its last seconds are there.)
        QVERIFY(test::toneCoverage(test::readTrack(folder + QStringLiteral("/mic.caf")), 440, wall - 5.0, wall - 1.5,
                                   0.4)
                > 0.9);
    }

    // The microphone is the output's monitor remapped as a plain source, and
    // a click file plays into the output: both tracks hear every click at the
    // same instant. The capture process is stopped (SIGSTOP) for a while and
    // goes on: the sound the server kept for it in the meantime is a backlog,
    // not a pause, and the tracks stay aligned after it.
    void tracksStayAlignedThroughAStall_data()
    {
        QTest::addColumn<int>("stallMs");
        QTest::newRow("0.3 s") << 300;
        QTest::newRow("0.5 s") << 500;
        QTest::newRow("1.0 s") << 1000;
    }
    void tracksStayAlignedThroughAStall()
    {
        QFETCH(int, stallMs);
        QVERIFY(useMonitorAsMicrophone());
        QProcess probe;
        probe.start(test::binPath(QStringLiteral("vintrel_captureprobe")), {});
        QVERIFY(probe.waitForStarted(5000));
        QVERIFY(probe.waitForReadyRead(20000));
        QElapsedTimer clock;
        clock.start();
        const QString folder = QString::fromUtf8(probe.readLine()).trimmed();
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder + QString::fromUtf8(probe.readAllStandardError())));
        QProcess *player = m_pulse.play(m_clicks, QStringLiteral("out"));

        waitUntil(clock, 3500);
        QVERIFY(::kill(pid_t(probe.processId()), SIGSTOP) == 0);
        QTest::qWait(stallMs);
        QVERIFY(::kill(pid_t(probe.processId()), SIGCONT) == 0);
        const double stallEnd = clock.elapsed() / 1000.0;

        QTRY_VERIFY_WITH_TIMEOUT(player->state() == QProcess::NotRunning, 60000);
        QTest::qWait(400); // the last fragment reaches the capture
        probe.write("stop\n");
        QTRY_COMPARE_WITH_TIMEOUT(probe.state(), QProcess::NotRunning, 30000);
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);

        const std::vector<double> system = test::clickTimes(test::readTrack(folder + QStringLiteral("/system.caf")));
        const std::vector<double> mic = test::clickTimes(test::readTrack(folder + QStringLiteral("/mic.caf")));
        const Pairing pairing = pairClicks(mic, system);
        qInfo("stall %d ms: %s", stallMs, qPrintable(pairing.describe()));
        // Nothing the server kept was lost.
        QCOMPARE(system.size(), clickSchedule().size());
        const auto after = std::count_if(mic.begin(), mic.end(), [&](double t) { return t > stallEnd + 0.3; });
        QVERIFY2(after >= 3, qPrintable(pairing.describe()));
        QDir(folder).removeRecursively();
        QVERIFY2(pairing.worst() < alignmentTolerance, qPrintable(pairing.describe()));
    }

    // A meeting of over a minute with clicks heard by both tracks at once:
    // the capture keeps up with the sound all along (the server never has
    // to drop any), no click is lost and every one lines up.
    void longMeetingKeepsUpAndStaysAligned()
    {
        QVERIFY(useMonitorAsMicrophone());
        QProcess probe;
        probe.start(test::binPath(QStringLiteral("vintrel_captureprobe")), {});
        QVERIFY(probe.waitForStarted(5000));
        QVERIFY(probe.waitForReadyRead(20000));
        const QString folder = QString::fromUtf8(probe.readLine()).trimmed();
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder + QString::fromUtf8(probe.readAllStandardError())));
        QProcess *player = m_pulse.play(m_longClicks, QStringLiteral("out"));
        QTRY_VERIFY_WITH_TIMEOUT(player->state() == QProcess::NotRunning, 120000);
        QCOMPARE(player->exitCode(), 0);
        QTest::qWait(400); // the last fragment reaches the capture
        probe.write("stop\n");
        QTRY_COMPARE_WITH_TIMEOUT(probe.state(), QProcess::NotRunning, 30000);
        QCOMPARE(probe.exitCode(), 0);
        const QByteArray stopped = probe.readAllStandardOutput().trimmed();
        QVERIFY2(stopped.startsWith("stopped "), stopped.constData());
        const double lag = stopped.mid(8).toDouble();

        const std::vector<double> system = test::clickTimes(test::readTrack(folder + QStringLiteral("/system.caf")));
        const std::vector<double> mic = test::clickTimes(test::readTrack(folder + QStringLiteral("/mic.caf")));
        const Pairing pairing = pairClicks(mic, system);
        qInfo("long meeting on %s: worst lag %.3f s, worst offset %.1f ms", qPrintable(test::PulseServer::serverName()),
              lag, pairing.worst() * 1000);
        QCOMPARE(int(system.size()), longClickCount);
        QCOMPARE(int(mic.size()), longClickCount);
        QVERIFY2(lag < lagTolerance, qPrintable(QString::number(lag)));
        QDir(folder).removeRecursively();
        QVERIFY2(pairing.worst() < alignmentTolerance, qPrintable(pairing.describe()));
    }

    // The microphone delivers nothing for its first second and a half (the
    // source is suspended, as a device that is still waking up): its track
    // is padded at its start, and its first click sits where the other
    // side's does.
    void lateMicrophoneIsPaddedAtItsStart()
    {
        if (test::PulseServer::pipewire())
            QSKIP("PipeWire's pulse server does not suspend a remapped source: no microphone starts late there");
        QVERIFY(useMonitorAsMicrophone());
        QVERIFY(m_pulse.pactl({QStringLiteral("suspend-source"), QStringLiteral("micmon"), QStringLiteral("1")}));
        MeetingRecorder recorder;
        QElapsedTimer clock;
        clock.start();
        recorder.start();
        QVERIFY2(recorder.recording(), qPrintable(recorder.message()));
        QProcess *player = m_pulse.play(m_clicks, QStringLiteral("out"));
        waitUntil(clock, 1500);
        QVERIFY(m_pulse.pactl({QStringLiteral("suspend-source"), QStringLiteral("micmon"), QStringLiteral("0")}));
        const double resumed = clock.elapsed() / 1000.0;
        QTRY_VERIFY_WITH_TIMEOUT(player->state() == QProcess::NotRunning, 60000);
        QTest::qWait(400);
        const std::optional<QString> folder = recorder.stop();
        QVERIFY(folder);

        const test::Track micTrack = test::readTrack(*folder + QStringLiteral("/mic.caf"));
        const std::vector<double> system = test::clickTimes(test::readTrack(*folder + QStringLiteral("/system.caf")));
        const std::vector<double> mic = test::clickTimes(micTrack);
        const Pairing pairing = pairClicks(mic, system);
        qInfo("late start: %s", qPrintable(pairing.describe()));
        QCOMPARE(system.size(), clickSchedule().size());
        // Silence up to about the moment the source came back.
        QVERIFY2(test::longestSilence(micTrack, 0.0, resumed) >= 1.2, qPrintable(QString::number(resumed)));
        QVERIFY2(mic.size() >= 5, qPrintable(pairing.describe()));
        QVERIFY2(pairing.worst() < alignmentTolerance, qPrintable(pairing.describe()));
        QDir(*folder).removeRecursively();
    }

    // The sound server goes away during a meeting (a crash, a restart by its
    // manager) and a new one comes up at the same address: both tracks go on
    // from its default devices, the time without a server is silence in both
    // (what is played afterwards sits where it was played), and the message
    // asking for the microphone goes once sound flows again.
    void serverRestartIsFollowed_data()
    {
        QTest::addColumn<int>("downMs");
        QTest::newRow("0.4 s") << 400;
        QTest::newRow("3 s") << 3000;
        QTest::newRow("30 s") << 30000;
    }
    void serverRestartIsFollowed()
    {
        QFETCH(int, downMs);
        QVERIFY(useMonitorAsMicrophone());
        MeetingRecorder recorder;
        recorder.start();
        QVERIFY2(recorder.recording(), qPrintable(recorder.message()));
        const QString folder = recorder.folder();
        const QString micFile = folder + QStringLiteral("/mic.caf");
        const QString systemFile = folder + QStringLiteral("/system.caf");
        // Seconds on the tracks' own time line.
        const auto sinceStart = [&] { return recorder.started().msecsTo(QDateTime::currentDateTime()) / 1000.0; };
        QTRY_VERIFY_WITH_TIMEOUT(m_pulse.isRecordingFrom(QStringLiteral("micmon"))
                                     && m_pulse.isRecordingFrom(QStringLiteral("out.monitor")),
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(test::readTrack(micFile).seconds() > 1.0, 20000);

        QElapsedTimer down;
        down.start();
        m_pulse.shutDown();
        m_monitorMic = -1; // gone with its server
        if (downMs >= 3000)
            QTRY_COMPARE_WITH_TIMEOUT(recorder.message(), noMicrophone, downMs);
        const qint64 left = downMs - down.elapsed();
        if (left > 0)
            QTest::qWait(int(left));
        QVERIFY(m_pulse.startAgain());
        const double wentAway = down.elapsed() / 1000.0;
        QElapsedTimer back;
        back.start();
        // The test's microphone again (the new server's default is "mic" until then).
        QVERIFY(useMonitorAsMicrophone());
        QTRY_VERIFY_WITH_TIMEOUT(m_pulse.isRecordingFrom(QStringLiteral("micmon"))
                                     && m_pulse.isRecordingFrom(QStringLiteral("out.monitor")),
                                 20000);
        const double followed = back.elapsed() / 1000.0;
        QTRY_COMPARE_WITH_TIMEOUT(recorder.message(), QString(), 10000);
        QVERIFY(recorder.recording());
        qInfo("%s away for %.2f s, both tracks back %.2f s after it", qPrintable(test::PulseServer::serverName()),
              wentAway, followed);

        const double playFrom = sinceStart();
        QProcess *player = m_pulse.play(m_shortClicks, QStringLiteral("out"));
        QTRY_VERIFY_WITH_TIMEOUT(player->state() == QProcess::NotRunning, 60000);
        QCOMPARE(player->exitCode(), 0);
        const double playedTo = sinceStart();
        const auto clicks = [](const QString &file) { return test::clickTimes(test::readTrack(file)); };
        QTRY_VERIFY_WITH_TIMEOUT(clicks(micFile).size() >= size_t(shortClickCount)
                                     && clicks(systemFile).size() >= size_t(shortClickCount),
                                 15000);
        const std::optional<QString> stopped = recorder.stop();
        const double wall = sinceStart();
        QCOMPARE(stopped, std::optional<QString>(folder));

        const test::Track mic = test::readTrack(micFile);
        const test::Track system = test::readTrack(systemFile);
        QVERIFY(mic.ok && system.ok);
        QVERIFY2(std::fabs(mic.seconds() - wall) < 0.3, qPrintable(describeTrack(mic, wall)));
        QVERIFY2(std::fabs(system.seconds() - wall) < 0.3, qPrintable(describeTrack(system, wall)));
        const std::vector<double> micClicks = test::clickTimes(mic);
        const std::vector<double> systemClicks = test::clickTimes(system);
        const Pairing pairing = pairClicks(micClicks, systemClicks);
        qInfo("after the restart: %s", qPrintable(pairing.describe()));
        QCOMPARE(int(systemClicks.size()), shortClickCount);
        QCOMPARE(int(micClicks.size()), shortClickCount);
        QVERIFY2(pairing.worst() < alignmentTolerance, qPrintable(pairing.describe()));
        // The time without a server was filled: the clicks sit within the
        // time they were played, not earlier by the gap.
        const std::vector<double> schedule = clickSchedule(shortClickCount);
        for (const std::vector<double> *track : {&micClicks, &systemClicks}) {
            QVERIFY2(track->front() > playFrom + schedule.front() - 0.05,
                     qPrintable(QStringLiteral("%1 played from %2").arg(track->front()).arg(playFrom)));
            QVERIFY2(track->back() < playedTo + 0.05,
                     qPrintable(QStringLiteral("%1 played to %2").arg(track->back()).arg(playedTo)));
        }
        QDir(folder).removeRecursively();
    }

    // The output's stream cannot be opened or started: the capture goes on
    // with the microphone alone, and no other side's track is left to save.
    void refusedTapLeavesNoSystemTrack_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("status");
        QTest::newRow("open") << int(RefusingOutput::Step::Open) << 2;
        QTest::newRow("start") << int(RefusingOutput::Step::Start) << 3;
    }
    void refusedTapLeavesNoSystemTrack()
    {
        QFETCH(int, step);
        QFETCH(int, status);
        MeetingRecorder recorder(
            [step] { return std::make_unique<RefusingOutput>(RefusingOutput::Step(step)); });
        recorder.start();
        QVERIFY2(recorder.recording(), qPrintable(recorder.message()));
        QVERIFY2(recorder.message().startsWith(QStringLiteral("相手の声（PCから出る音）を録れませんでした。")),
                 qPrintable(recorder.message()));
        QVERIFY2(recorder.message().contains(QStringLiteral("（%1）").arg(status)), qPrintable(recorder.message()));
        const QString folder = recorder.folder();
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/system.caf")));
        // Until the microphone's track holds a second of sound.
        QTRY_VERIFY_WITH_TIMEOUT(test::readTrack(folder + QStringLiteral("/mic.caf")).seconds() > 1.0, 20000);
        const std::optional<QString> stopped = recorder.stop();
        QCOMPARE(stopped, std::optional<QString>(folder));
        QVERIFY(!recorder.systemSilent());
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/system.caf")));

        Library library;
        std::optional<Recording> saved;
        bool finished = false;
        library.save(folder, QStringLiteral("相手なし"), recorder.started(), QString(),
                     [&](std::optional<Recording> record) {
                         saved = record;
                         finished = true;
                     });
        QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
        QVERIFY2(saved, qPrintable(library.message()));
        QCOMPARE(saved->tracks, std::optional<QStringList>(QStringList{QStringLiteral("mic.caf")}));
        QVERIFY(!QFileInfo::exists(saved->filePath(QStringLiteral("system.caf"))));
    }

    void cleanup()
    {
        // A player still running (the 40 s tone) would sound over the next
        // test's clicks.
        m_pulse.stopPlaying();
        if (m_monitorMic >= 0) {
            m_pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")});
            m_pulse.unloadModule(m_monitorMic);
            m_monitorMic = -1;
        }
    }

    // Nothing plays for 6 s: the other side counts as silent. Screen sampling
    // is asked for; without screen access only sound is recorded, and says so.
    void silentOtherSideAndScreenRequest()
    {
        Settings::setValue(QStringLiteral("captureScreen"), true);
        MeetingRecorder recorder;
        recorder.start();
        QVERIFY2(recorder.recording(), qPrintable(recorder.message()));
        const bool screenAllowed = ScreenSampler::screenCaptureAllowed();
        QCOMPARE(recorder.message(), screenAllowed ? QString() : screenText);
        QTest::qWait(6000);
        const std::optional<QString> folder = recorder.stop();
        Settings::setValue(QStringLiteral("captureScreen"), false);
        QVERIFY(folder);
        QVERIFY(recorder.systemSilent());
        if (!screenAllowed)
            QVERIFY(!QFileInfo::exists(*folder + QStringLiteral("/slides")));
        const test::Track system = test::readTrack(*folder + QStringLiteral("/system.caf"));
        QVERIFY(system.ok);
        QVERIFY2(system.seconds() > 5.7, qPrintable(QString::number(system.seconds())));

        // Stopping again: nothing happens and nothing changes.
        recorder.setMemo(QStringLiteral("メモ"));
        QCOMPARE(recorder.stop(), std::nullopt);
        QVERIFY(recorder.systemSilent());
        QCOMPARE(recorder.folder(), *folder);
        QCOMPARE(recorder.memo(), QStringLiteral("メモ"));
        QVERIFY(QFileInfo(*folder).isDir());
    }

    void withoutOutputTheMicrophoneIsRecordedAlone()
    {
        if (test::PulseServer::pipewire())
            QSKIP("PipeWire's pulse server has no sine source to stand in for a microphone without an output");
        QVERIFY(m_pulse.start(test::PulseServer::Options{false, true}));
        MeetingRecorder recorder;
        recorder.start();
        QVERIFY(recorder.recording());
        QVERIFY2(recorder.message().startsWith(QStringLiteral(
                     "相手の声（PCから出る音）を録れませんでした。サウンドの設定（pavucontrol など）で、"
                     "出力のモニターを録れるか確かめてください（")),
                 qPrintable(recorder.message()));
        QVERIFY(recorder.message().endsWith(QStringLiteral("）。マイクだけで録っています")));
        QTest::qWait(1500);
        const std::optional<QString> folder = recorder.stop();
        QVERIFY(folder);
        QVERIFY(!recorder.systemSilent());
        QVERIFY(!QFileInfo::exists(*folder + QStringLiteral("/system.caf")));
        const test::Track mic = test::readTrack(*folder + QStringLiteral("/mic.caf"));
        QVERIFY(mic.ok);
        QVERIFY2(mic.seconds() > 1.2, qPrintable(QString::number(mic.seconds())));
        QVERIFY(test::toneCoverage(mic, 440, 0.2, 1.2, 0.4) > 0.9);
    }

    // A server that takes the connection and never answers (one hung, or
    // still coming up) fails the start within a few seconds: the start runs
    // on the UI thread, and libpulse alone would hold it for half a minute.
    void silentServerDoesNotHoldTheStart()
    {
        // Listening, never accepting: a client's connection is taken into
        // the backlog and its greeting never answered.
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("silent")));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(silent >= 0);
        const auto closeSilent = qScopeGuard([&] { ::close(silent); });
        QVERIFY(::bind(silent, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0);
        QVERIFY(::listen(silent, 16) == 0);
        const QByteArray server = qgetenv("PULSE_SERVER");
        const auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", server); });
        qputenv("PULSE_SERVER", "unix:" + path);
        MeetingRecorder recorder;
        QElapsedTimer clock;
        clock.start();
        recorder.start();
        const qint64 took = clock.elapsed();
        QVERIFY(!recorder.recording());
        QVERIFY2(recorder.message().startsWith(QStringLiteral("マイクの録音を始められませんでした：")),
                 qPrintable(recorder.message()));
        // Well under libpulse's own 30 s.
        QVERIFY2(took < 20000, qPrintable(QString::number(took)));
    }

    void withoutServerTheStartFails()
    {
        m_pulse.stop();
        qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("dead"))));
        MeetingRecorder recorder;
        recorder.start();
        QVERIFY(!recorder.recording());
        QVERIFY2(recorder.message().startsWith(QStringLiteral("マイクの録音を始められませんでした：")),
                 qPrintable(recorder.message()));
        QCOMPARE(recorder.stop(), std::nullopt);
        // Nothing was recorded, so nothing is left behind.
        QVERIFY(!QFileInfo::exists(recorder.folder()));
    }

private:
    // The output's monitor as the default microphone ("micmon").
    bool useMonitorAsMicrophone()
    {
        m_monitorMic = m_pulse.loadModule(QStringLiteral("module-remap-source"),
                                          {QStringLiteral("master=out.monitor"), QStringLiteral("source_name=micmon")});
        return m_monitorMic >= 0
            && m_pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("micmon")});
    }

    QTemporaryDir m_dir;
    test::PulseServer m_pulse;
    QString m_clicks;
    QString m_longClicks;
    QString m_shortClicks;
    int m_monitorMic = -1;
};

QTEST_MAIN(TestMeetingRecorder)
#include "tst_meetingrecorder.moc"
