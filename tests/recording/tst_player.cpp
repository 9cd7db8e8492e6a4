#include "Vintrel/recording/player.h"
#include "Vintrel/shared/paths.h"
#include "support/playlistbait.h"
#include "support/testenv.h"

#include <QDir>

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace vintrel;

namespace {
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

constexpr int kRate = 16000;

// Power of one frequency in 16-bit mono samples (Goertzel), per sample.
double powerAt(const QByteArray &pcm, double frequency)
{
    const auto *samples = reinterpret_cast<const qint16 *>(pcm.constData());
    const qsizetype n = pcm.size() / 2;
    if (n == 0)
        return 0;
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / kRate);
    double s1 = 0, s2 = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const double s = samples[i] / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / double(n) / double(n);
}

// Records what reaches the null sink "out" while it runs.
class MonitorRecorder {
public:
    bool start()
    {
        m_process.start(QStringLiteral("parec"), {"-d", "out.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                                                  "--latency-msec=20"});
        return m_process.waitForStarted(5000);
    }
    // Waits until the recorder delivers (it has reached the server), and
    // drops what came so far.
    bool waitUntilRecording()
    {
        if (!QTest::qWaitFor([this] { return m_process.bytesAvailable() > 0; }, 10000))
            return false;
        m_process.readAllStandardOutput();
        return true;
    }
    QByteArray stop()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
        return m_process.readAllStandardOutput();
    }

private:
    QProcess m_process;
};

// Two busy threads (a busy two-core machine), for as long as it lives; no
// more, so tests running beside this one keep their share.
class Load {
public:
    Load()
    {
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] {
                volatile double x = 1;
                while (!m_stop.load(std::memory_order_relaxed))
                    x = x * 1.0000001 + 1e-9;
            });
    }
    ~Load()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Whether `frequency` clearly dominates the 40 ms from `at` (bytes).
bool dominates(const QByteArray &pcm, qsizetype at, double frequency, const QList<double> &others)
{
    const QByteArray part = pcm.mid(at, 640 * 2);
    const double power = powerAt(part, frequency);
    if (power <= 1e-3)
        return false;
    for (double other : others) {
        if (power <= 20 * powerAt(part, other))
            return false;
    }
    return true;
}

// Where `frequency` is first heard (ms, -1: never) and for how long in all (ms).
std::pair<int, int> heard(const QByteArray &pcm, double frequency, const QList<double> &others)
{
    int first = -1;
    int steps = 0;
    constexpr int kStep = 320 * 2; // 20 ms
    for (qsizetype at = 0; at + 640 * 2 <= pcm.size(); at += kStep) {
        if (dominates(pcm, at, frequency, others)) {
            if (first < 0)
                first = int(at / 2 * 1000 / kRate);
            ++steps;
        }
    }
    return {first, steps * 20};
}
} // namespace

class TestPlayer : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_tone;  // 4 s at 1000 Hz
    QString m_short; // 0.6 s at 1000 Hz
    QString m_other; // 2 s at 700 Hz
    QString m_marked; // 0.1 s at 500 Hz, 0.9 s at 700 Hz, 5 s at 1000 Hz (the stem; .wav, .mp3, .m4a)

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        QVERIFY(m_dir.isValid());
        m_tone = m_dir.filePath("tone.wav");
        m_short = m_dir.filePath("short.wav");
        m_other = m_dir.filePath("other.m4a");
        QVERIFY(run("sox", {"-n", "-r", "44100", "-c", "2", m_tone, "synth", "4", "sine", "1000", "vol", "0.5"}));
        QVERIFY(run("sox", {"-n", "-r", "44100", "-c", "1", m_short, "synth", "0.6", "sine", "1000", "vol", "0.5"}));
        QVERIFY(run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=700:duration=2", "-c:a", "aac", m_other}));
        m_marked = m_dir.filePath("marked");
        QVERIFY(run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=500:duration=0.1:sample_rate=44100",
                               "-f", "lavfi", "-i", "sine=frequency=700:duration=0.9:sample_rate=44100", "-f", "lavfi",
                               "-i", "sine=frequency=1000:duration=5:sample_rate=44100", "-filter_complex",
                               "[0:a][1:a][2:a]concat=n=3:v=0:a=1,volume=4", m_marked + ".wav"}));
        for (const char *codec : {"libmp3lame", "aac"}) {
            const QString out = m_marked + (codec == QByteArray("aac") ? ".m4a" : ".mp3");
            QVERIFY(run("ffmpeg", {"-v", "error", "-i", m_marked + ".wav", "-c:a", codec, out}));
        }
    }

    void speedLabels()
    {
        QStringList labels;
        for (float rate : Player::speedChoices())
            labels << Player::speedLabel(rate);
        QCOMPARE(labels, (QStringList{"1×", "1.25×", "1.5×", "2×"}));
    }

    void clampedMilliseconds_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("ms");
        QTest::newRow("plain") << 1.2345 << 1235;
        QTest::newRow("nan") << std::nan("") << 0;
        QTest::newRow("infinity") << HUGE_VAL << std::numeric_limits<int>::max();
        QTest::newRow("1e300") << 1e300 << std::numeric_limits<int>::max();
        QTest::newRow("-1e300") << -1e300 << std::numeric_limits<int>::min();
    }
    void clampedMilliseconds()
    {
        QFETCH(double, seconds);
        QFETCH(int, ms);
        QCOMPARE(vintrel::clampedMilliseconds(seconds), ms);
    }

    void playbackIsHeard()
    {
        Player player;
        player.load(m_tone);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(player.duration() - 4.0) < 0.05, 5000);
        MonitorRecorder monitor;
        QVERIFY(monitor.start());
        QVERIFY(monitor.waitUntilRecording());
        player.toggle();
        QVERIFY(player.playing());
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 0.2, 5000);
        QTest::qWait(1000);
        player.stop();
        QVERIFY(!player.playing());
        const QByteArray pcm = monitor.stop();
        QVERIFY2(pcm.size() > kRate * 2, qPrintable(QString::number(pcm.size())));
        // The tone is heard for most of the time it played, not as a click.
        int loud = 0;
        const int window = kRate / 10 * 2; // 100 ms of 16-bit samples
        for (qsizetype at = 0; at + window <= pcm.size(); at += window) {
            const QByteArray part = pcm.mid(at, window);
            loud += powerAt(part, 1000) > 1e-3 && powerAt(part, 1000) > 100 * powerAt(part, 1300);
        }
        QVERIFY2(loud >= 8, qPrintable(QString::number(loud)));
        const double tone = powerAt(pcm, 1000);
        QVERIFY2(player.current() > 0.7 && player.current() < 2.5, qPrintable(QString::number(player.current())));

        // Stopped: nothing more is heard, and the file stays loaded.
        QVERIFY(monitor.start());
        QTest::qWait(800);
        const QByteArray quiet = monitor.stop();
        QVERIFY(powerAt(quiet, 1000) < tone / 100);
        QVERIFY(player.hasPlayer());
    }

    // The first press after opening plays from the first sample, on a busy
    // machine too: the 0.1 s mark at the file's start is heard, before the
    // tone after it, soon after the press, and the position moves.
    void firstPlayIsHeardFromTheStart_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<bool>("waitForLength");
        for (const char *extension : {"wav", "mp3", "m4a"}) {
            QTest::addRow("%s, pressed at once", extension) << QString::fromLatin1(extension) << false;
            QTest::addRow("%s, pressed a moment after opening", extension) << QString::fromLatin1(extension) << true;
        }
    }
    void firstPlayIsHeardFromTheStart()
    {
        QFETCH(QString, extension);
        QFETCH(bool, waitForLength);
        Load load;
        MonitorRecorder monitor;
        QVERIFY(monitor.start());
        QVERIFY(monitor.waitUntilRecording());
        Player player;
        player.load(m_marked + u'.' + extension);
        if (waitForLength) {
            QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 5.5, 10000);
            // The person reads the pane before pressing: the player sits
            // loaded and paused for a while first.
            QTest::qWait(2500);
        }
        player.toggle();
        QVERIFY(player.playing());
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 1.5, 15000);
        player.stop();
        const QByteArray pcm = monitor.stop();
        const auto [mark, markFor] = heard(pcm, 500, {700, 1000});
        const auto [voice, voiceFor] = heard(pcm, 700, {500, 1000});
        const auto [tone, toneFor] = heard(pcm, 1000, {500, 700});
        const QString found = QStringLiteral("500 Hz at %1 ms, 700 Hz at %2 ms for %3 ms, 1000 Hz at %4 ms")
                                  .arg(mark).arg(voice).arg(voiceFor).arg(tone);
        // The first 0.1 s is heard, then the next 0.9 s whole (nothing skipped
        // while the sound server starts), then the rest.
        QVERIFY2(mark >= 0 && markFor > 0, qPrintable(found));
        QVERIFY2(voice > mark && tone > voice, qPrintable(found));
        QVERIFY2(voiceFor >= 750, qPrintable(found));
        Q_UNUSED(toneFor);
    }

    void loadAndSeek()
    {
        Player player;
        QCOMPARE(player.duration(), 0.0);
        player.load(m_tone);
        QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 3.9, 5000);
        player.seek(-5, false);
        QCOMPARE(player.current(), 0.0);
        player.seek(99, false);
        QCOMPARE(player.current(), player.duration());
        player.seek(std::nan(""), false);
        QCOMPARE(player.current(), 0.0);
        player.seek(1.0, true);
        QVERIFY(player.playing());
        QTest::qWait(400);
        // Already playing: seeking with play only moves.
        player.seek(2.5, true);
        QVERIFY(player.playing());
        QCOMPARE(player.current(), 2.5);
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 2.6, 2000);

        // The same file again: nothing changes.
        const double before = player.current();
        player.load(m_tone);
        QVERIFY(player.playing());
        QVERIFY(player.current() >= before);

        // Another file: stopped, back at 0, the speed kept.
        player.setRate(1.5f);
        player.load(m_other);
        QVERIFY(!player.playing());
        QCOMPARE(player.current(), 0.0);
        QCOMPARE(player.rate(), 1.5f);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(player.duration() - 2.0) < 0.1, 5000);
    }

    // A jump asked for right after opening, before the backend knows the
    // length (a transcript line clicked at once), is kept and made once it does.
    void seekBeforeTheLengthIsKnown_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("play");
        QTest::addColumn<double>("expected"); // -1: the length
        QTest::newRow("paused") << 2.5 << false << 2.5;
        QTest::newRow("playing") << 2.0 << true << 2.0;
        QTest::newRow("past the end") << 99.0 << false << -1.0;
    }
    void seekBeforeTheLengthIsKnown()
    {
        QFETCH(double, seconds);
        QFETCH(bool, play);
        QFETCH(double, expected);
        Player player;
        player.load(m_tone);
        const bool lengthKnown = player.duration() > 0;
        player.seek(seconds, play);
        QCOMPARE(player.playing(), play);
        QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 3.9, 5000);
        if (lengthKnown)
            qInfo("the length was known at once: only the ordinary seek was tried");
        if (expected < 0) {
            QTRY_COMPARE_WITH_TIMEOUT(player.current(), player.duration(), 5000);
            return;
        }
        // From there on, never back near the start: the backend really moved.
        double lowest = player.current();
        connect(&player, &Player::currentChanged, &player, [&] { lowest = std::min(lowest, player.current()); });
        if (play) {
            QVERIFY2(player.current() >= expected, qPrintable(QString::number(player.current())));
        } else {
            QCOMPARE(player.current(), expected);
            player.toggle();
        }
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > expected + 0.3, 5000);
        QVERIFY2(lowest >= expected, qPrintable(QString::number(lowest)));
        player.stop();
    }

    void endOfFileStopsTheTick()
    {
        Player player;
        player.load(m_short);
        QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 0.5, 5000);
        QSignalSpy stopped(&player, &Player::playingChanged);
        player.toggle();
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 0, 5000);
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(!player.playing(), 5000);
        // What is left of 0.6 s of sound, and at most one tick more.
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(stopped.count(), 2);
        // No more ticks once stopped.
        QSignalSpy moved(&player, &Player::currentChanged);
        QTest::qWait(600);
        QCOMPARE(moved.count(), 0);

        // Played again, at another speed, it starts over and the position follows.
        player.setRate(1.5f);
        player.toggle();
        QCOMPARE(player.current(), 0.0);
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 0.2 && player.current() < 0.6, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!player.playing(), 5000);
    }

    // A speed chosen while paused is what playback then runs at: the 4 s
    // tone is heard for about 2 s, and the position keeps pace.
    void rateWhilePaused()
    {
        Player player;
        player.load(m_tone);
        QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 3.9, 5000);
        player.setRate(2.0f);
        MonitorRecorder monitor;
        QVERIFY(monitor.start());
        QVERIFY(monitor.waitUntilRecording());
        player.toggle();
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 0, 5000);
        QElapsedTimer clock;
        clock.start();
        const double from = player.current();
        QTest::qWait(1000);
        const double wall = clock.elapsed() / 1000.0;
        const double moved = player.current() - from;
        QVERIFY2(moved > 1.5 * wall && moved < 2.6 * wall, qPrintable(QStringLiteral("%1 s in %2 s").arg(moved).arg(wall)));
        QTRY_VERIFY_WITH_TIMEOUT(!player.playing(), 6000);
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(player.rate(), 2.0f);
        // Sound came out for about half the file's length (at double pitch:
        // the backend does not keep the pitch).
        const QByteArray pcm = monitor.stop();
        int sounding = 0;
        const int window = kRate / 10 * 2;
        for (qsizetype at = 0; at + window <= pcm.size(); at += window) {
            const QByteArray part = pcm.mid(at, window);
            sounding += powerAt(part, 1000) > 1e-3 || powerAt(part, 2000) > 1e-3;
        }
        QVERIFY2(sounding >= 15 && sounding <= 26, qPrintable(QString::number(sounding)));
    }

    // A speed changed while playing applies from that moment.
    void rateWhilePlaying()
    {
        Player player;
        player.load(m_tone);
        QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 3.9, 5000);
        player.toggle();
        QTRY_VERIFY_WITH_TIMEOUT(player.current() > 0.5, 5000);
        player.setRate(2.0f);
        const double from = player.current();
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(!player.playing(), 6000);
        // What was left, at double speed, plus the end tick and the sound
        // server draining what it holds (at 1× it would be 1.7 s longer).
        QVERIFY2(clock.elapsed() < (4.0 - from) / 2 * 1000 + 1000, qPrintable(QString::number(clock.elapsed())));
    }

    // However often the speed changes in mid-play, playback goes on to the
    // end and stops there by itself.
    void rateChangesWhilePlaying_data()
    {
        QTest::addColumn<QList<float>>("rates");
        QTest::newRow("2× and back to 1×") << QList<float>{2.0f, 1.0f};
        QTest::newRow("1.5×, 2×, 1.25×") << QList<float>{1.5f, 2.0f, 1.25f};
    }
    void rateChangesWhilePlaying()
    {
        QFETCH(QList<float>, rates);
        Player player;
        player.load(m_tone);
        QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 3.9, 5000);
        player.toggle();
        double last = 0;
        for (const float rate : rates) {
            QTRY_VERIFY_WITH_TIMEOUT(player.current() > last + 0.3, 5000);
            player.setRate(rate);
            QCOMPARE(player.rate(), rate);
            QVERIFY(player.playing());
            last = player.current();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!player.playing(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(player.current(), player.duration(), 1000);
    }

    void unplayableFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << "nothing.wav";
        QTest::newRow("text") << "notes.m4a";
        QTest::newRow("folder") << "folder.wav";
    }
    void unplayableFiles()
    {
        QFETCH(QString, name);
        QFile notes(m_dir.filePath("notes.m4a"));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("this is not audio");
        notes.close();
        QDir(m_dir.path()).mkdir("folder.wav");

        Player player;
        player.setRate(1.25f);
        player.load(m_dir.filePath(name));
        QTRY_VERIFY_WITH_TIMEOUT(!player.hasPlayer(), 5000);
        QCOMPARE(player.duration(), 0.0);
        player.toggle();
        QVERIFY(!player.playing());
        player.seek(3, true);
        QCOMPARE(player.current(), 0.0);
        QVERIFY(!player.playing());
        player.setRate(2.0f);
        QCOMPARE(player.rate(), 2.0f);
    }

    // A recording's audio that is a playlist naming a file outside the
    // library: the player never opens what it names.
    void playlistOpensNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("hls") << "hls";
        QTest::newRow("ffconcat") << "ffconcat";
        QTest::newRow("m3u") << "m3u";
    }
    void playlistOpensNothing()
    {
        QFETCH(QString, kind);
        const QString folder = recordingsRoot() + QStringLiteral("/2025-07-01_10000") + kind;
        QVERIFY(QDir().mkpath(folder));
        test::FifoWitness fifo(m_dir.filePath(kind + QStringLiteral("-private.ts")));
        QVERIFY(fifo.valid());
        QVERIFY(test::writePlaylistBait(kind, folder + QStringLiteral("/audio.m4a"), fifo.path()));

        Player player;
        player.load(folder + QStringLiteral("/audio.m4a"));
        // However the player settles, it has not reached the FIFO.
        QTRY_VERIFY_WITH_TIMEOUT(fifo.opens() > 0 || !player.hasPlayer(), 20000);
        QCOMPARE(fifo.opens(), 0);
        player.toggle();
        QVERIFY(!player.playing());
        QCOMPARE(fifo.opens(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPlayer)
#include "tst_player.moc"
