#include "Vintrel/recording/alignedwriter.h"
#include "audiocheck.h"

#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <sndfile.h>
#include <thread>

using namespace vintrel;
using namespace std::chrono_literals;

namespace {

// The moment `seconds` after `started` on the writer's clock.
AlignedWriter::Clock::time_point after(AlignedWriter::Clock::time_point started, double seconds)
{
    return started + std::chrono::duration_cast<AlignedWriter::Clock::duration>(std::chrono::duration<double>(seconds));
}

std::vector<float> sine(qint64 frames, int channels, int rate, double frequency, double amplitude, qint64 offset = 0)
{
    std::vector<float> data(size_t(frames) * size_t(channels));
    for (qint64 i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[size_t(i) * size_t(channels) + size_t(c)] =
                float(amplitude * std::sin(2 * M_PI * frequency * double(offset + i) / rate));
    return data;
}

void writeSine(AlignedWriter &writer, const AudioFormat &format, qint64 frames, double frequency, double amplitude,
               qint64 offset = 0)
{
    const std::vector<float> data = sine(frames, format.channels, format.sampleRate, frequency, amplitude, offset);
    writer.write(AudioBuffer{data.data(), frames, format});
}

// Frames the file on disk says it holds, read while it may still be open.
qint64 framesOnDisk(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return -1;
    sf_close(file);
    return info.frames;
}

} // namespace

class TestAlignedWriter : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(m_dir.isValid()); }

    void sameFormatIsWrittenAsIs()
    {
        const QString path = m_dir.filePath(QStringLiteral("same.caf"));
        const AudioFormat format{48000, 1};
        auto writer = AlignedWriter::create(path, format);
        QVERIFY(writer.ok());
        for (int i = 0; i < 10; ++i)
            writeSine(**writer, format, 4096, 440, i < 5 ? 0.25 : 0.75, qint64(i) * 4096);
        QCOMPARE((*writer)->frames(), qint64(40960));
        QVERIFY(std::fabs((*writer)->peak() - 0.75f) < 0.001f);
        // Samples are collected and reach the file in large writes, with a
        // current header: a killed capture leaves a readable track that lacks
        // at most the last half second.
        const qint64 onDisk = framesOnDisk(path);
        QVERIFY2(onDisk >= 40960 - qint64(AlignedWriter::flushSeconds * 48000) && onDisk <= 40960,
                 qPrintable(QString::number(onDisk)));
        (*writer)->flush();
        QCOMPARE(framesOnDisk(path), qint64(40960));
        (*writer)->close();

        const test::Track track = test::readTrack(path);
        QVERIFY(track.ok);
        QCOMPARE(track.rate, 48000);
        const std::vector<float> expected = sine(4096, 1, 48000, 440, 0.25);
        for (size_t i = 0; i < expected.size(); ++i)
            QCOMPARE(track.first[i], expected[i]);
    }

    // One converter for all buffers of a source format: its resampler history
    // carries over, so a sine cut into 4096-frame buffers comes out unbroken.
    void resampledBuffersJoinWithoutGlitches()
    {
        const QString path = m_dir.filePath(QStringLiteral("resampled.caf"));
        auto writer = AlignedWriter::create(path, AudioFormat{44100, 1});
        QVERIFY(writer.ok());
        const AudioFormat source{48000, 2};
        const int buffers = 24;
        for (int i = 0; i < buffers; ++i)
            writeSine(**writer, source, 4096, 1000, 0.5, qint64(i) * 4096);
        const qint64 expected = qint64(buffers) * 4096 * 44100 / 48000;
        QVERIFY2((*writer)->frames() <= expected && (*writer)->frames() > expected - 100,
                 qPrintable(QString::number((*writer)->frames())));
        (*writer)->close();

        const test::Track track = test::readTrack(path);
        QVERIFY(track.ok);
        // A pure sine satisfies x[n] = 2cos(w) x[n-1] - x[n-2]; a seam between
        // two buffers (lost or repeated samples) breaks it by far more.
        const double c = 2 * std::cos(2 * M_PI * 1000 / 44100);
        double worst = 0;
        for (size_t n = 200; n + 200 < track.first.size(); ++n)
            worst = std::max(worst, std::fabs(track.first[n] - c * track.first[n - 1] + track.first[n - 2]));
        QVERIFY2(worst < 0.01, qPrintable(QString::number(worst)));
        QVERIFY(test::toneAmplitude(track, 1000, 0.1, 2.0) > 0.3); // the two channels are mixed down
    }

    void sourceFormatChangesAreConverted()
    {
        const QString path = m_dir.filePath(QStringLiteral("changes.caf"));
        auto writer = AlignedWriter::create(path, AudioFormat{48000, 1});
        QVERIFY(writer.ok());
        writeSine(**writer, AudioFormat{48000, 1}, 4800, 440, 0.5);
        QCOMPARE((*writer)->frames(), qint64(4800));
        writeSine(**writer, AudioFormat{44100, 2}, 44100, 440, 0.5);
        const qint64 afterStereo = (*writer)->frames();
        QVERIFY(afterStereo > 4800 + 48000 - 100 && afterStereo <= 4800 + 48000);
        writeSine(**writer, AudioFormat{16000, 1}, 16000, 440, 0.5);
        QVERIFY((*writer)->frames() > afterStereo + 48000 - 200);
        writeSine(**writer, AudioFormat{44100, 2}, 4410, 440, 0.5);
        QVERIFY((*writer)->frames() > afterStereo + 48000 - 200 + 4800 - 200);
        (*writer)->close();
        QCOMPARE(framesOnDisk(path), (*writer)->frames());
    }

    void unconvertibleBuffersAreDropped_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("no rate") << 0 << 1;
        QTest::newRow("no channels") << 48000 << 0;
        QTest::newRow("too many channels") << 48000 << 100;
    }
    void unconvertibleBuffersAreDropped()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        const QString path = m_dir.filePath(QStringLiteral("drop.caf"));
        auto writer = AlignedWriter::create(path, AudioFormat{48000, 1});
        QVERIFY(writer.ok());
        writeSine(**writer, AudioFormat{48000, 1}, 1000, 440, 0.5);
        std::vector<float> data(size_t(4096) * size_t(std::max(channels, 1)), 0.5f);
        (*writer)->write(AudioBuffer{data.data(), 4096, AudioFormat{rate, channels}});
        (*writer)->write(AudioBuffer{data.data(), 4096, AudioFormat{rate, channels}});
        QCOMPARE((*writer)->frames(), qint64(1000));
        // The next good buffer still goes in.
        writeSine(**writer, AudioFormat{48000, 1}, 1000, 440, 0.5);
        QCOMPARE((*writer)->frames(), qint64(2000));
    }

    void padToNowFillsUpToTheClock_data()
    {
        QTest::addColumn<double>("startedAgo");
        QTest::addColumn<qint64>("written");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("2.5 s, 2 s written") << 2.5 << qint64(96000) << qint64(120000);
        QTest::newRow("3.1 s, nothing written") << 3.1 << qint64(0) << qint64(148800);
        QTest::newRow("ahead of the clock") << 1.0 << qint64(96000) << qint64(96000);
    }
    void padToNowFillsUpToTheClock()
    {
        QFETCH(double, startedAgo);
        QFETCH(qint64, written);
        QFETCH(qint64, expected);
        const QString path = m_dir.filePath(QStringLiteral("pad.caf"));
        auto writer = AlignedWriter::create(path, AudioFormat{48000, 2});
        QVERIFY(writer.ok());
        (*writer)->setStarted(AlignedWriter::Clock::now()
                              - std::chrono::duration_cast<AlignedWriter::Clock::duration>(
                                  std::chrono::duration<double>(startedAgo)));
        if (written > 0)
            writeSine(**writer, AudioFormat{48000, 2}, written, 440, 0.5);
        (*writer)->padToNow();
        const qint64 frames = (*writer)->frames();
        // The clock moves on while the test runs: allow 0.2 s of it.
        QVERIFY2(frames >= expected && frames < expected + 9600, qPrintable(QString::number(frames)));
        (*writer)->close();

        const test::Track track = test::readTrack(path);
        QCOMPARE(qint64(track.first.size()), frames);
        if (frames > written)
            QCOMPARE(test::peakBetween(track, double(written) / 48000, 1e9), 0.0);
    }

    // A stream that starts anew after the track was padded to the clock (its
    // device changed) hands over sound from a little before it started: the
    // part for time the padding already holds is left out, the rest goes on
    // where it belongs, and the padding stays silent. Resampled buffers too.
    void soundForPaddedTimeIsLeftOut_data()
    {
        QTest::addColumn<double>("before"); // how far before the padded end the buffer starts, seconds
        QTest::addColumn<int>("rate");
        QTest::addColumn<qint64>("added"); // frames the buffer adds to the track
        QTest::newRow("50 ms before") << 0.05 << 48000 << qint64(4800 - 2400);
        QTest::newRow("all of it before") << 0.2 << 48000 << qint64(0);
        QTest::newRow("at the end") << 0.0 << 48000 << qint64(4800);
        QTest::newRow("50 ms before, at 24 kHz") << 0.05 << 24000 << qint64(9600 - 2400);
    }
    void soundForPaddedTimeIsLeftOut()
    {
        QFETCH(double, before);
        QFETCH(int, rate);
        QFETCH(qint64, added);
        const QString path = m_dir.filePath(QStringLiteral("padded.caf"));
        const AudioFormat format{48000, 1};
        auto writer = AlignedWriter::create(path, format);
        QVERIFY(writer.ok());
        const AlignedWriter::Clock::time_point started =
            AlignedWriter::Clock::now() - std::chrono::milliseconds(1000);
        (*writer)->setStarted(started);
        (*writer)->padToNow();
        const qint64 padded = (*writer)->frames();
        QVERIFY(padded >= 48000);
        const double end = double(padded) / 48000;
        const AudioFormat source{rate, 1};
        const std::vector<float> data = sine(4800, 1, rate, 440, 0.5);
        (*writer)->write(AudioBuffer{data.data(), 4800, source, after(started, end - before)});
        // (The resampler may hold back a few frames.)
        const qint64 frames = (*writer)->frames();
        QVERIFY2(frames <= padded + added && frames >= padded + added - (rate == 48000 ? 0 : 64),
                 qPrintable(QStringLiteral("%1 after %2 of padding").arg(frames).arg(padded)));
        (*writer)->close();
        const test::Track track = test::readTrack(path);
        QCOMPARE(test::peakBetween(track, 0, end), 0.0);
        if (added > 0)
            QVERIFY(test::peakBetween(track, end, 1e9) > 0.4);
    }

    // Buffers that carry their capture time: the first one sits at its true
    // time after the start (what lies before the start is left out); later
    // ones get silence before them only when more than lateSeconds late, and
    // are never moved earlier.
    void timedBuffersArePlacedByTheirTime_data()
    {
        QTest::addColumn<double>("first");  // capture time after the start, seconds
        QTest::addColumn<double>("second"); // < 0: no second buffer
        QTest::addColumn<qint64>("silenceBefore");
        QTest::addColumn<qint64>("frames");
        QTest::newRow("first late") << 0.25 << -1.0 << qint64(12000) << qint64(12000 + 4800);
        QTest::newRow("first before the start") << -0.05 << -1.0 << qint64(0) << qint64(4800 - 2400);
        QTest::newRow("all before the start") << -0.2 << -1.0 << qint64(0) << qint64(0);
        // Less is no gap: the buffer is stretched by its most (1000 ppm) towards its place.
        QTest::newRow("next 5 ms late") << 0.0 << 0.105 << qint64(0) << qint64(9600 + 5);
        QTest::newRow("next 3 ms early") << 0.0 << 0.097 << qint64(0) << qint64(9600 - 5);
        QTest::newRow("next 1 ms late") << 0.0 << 0.101 << qint64(0) << qint64(9600);
        QTest::newRow("next 10 ms late") << 0.0 << 0.11 << qint64(0) << qint64(9600 + 480);
        QTest::newRow("next 30 ms late") << 0.0 << 0.13 << qint64(0) << qint64(9600 + 1440);
        QTest::newRow("next early") << 0.0 << 0.05 << qint64(0) << qint64(9600);
    }
    void timedBuffersArePlacedByTheirTime()
    {
        QFETCH(double, first);
        QFETCH(double, second);
        QFETCH(qint64, silenceBefore);
        QFETCH(qint64, frames);
        const QString path = m_dir.filePath(QStringLiteral("timed.caf"));
        const AudioFormat format{48000, 1};
        auto writer = AlignedWriter::create(path, format);
        QVERIFY(writer.ok());
        const AlignedWriter::Clock::time_point started = AlignedWriter::Clock::now();
        (*writer)->setStarted(started);
        const std::vector<float> data = sine(4800, 1, 48000, 440, 0.5);
        (*writer)->write(AudioBuffer{data.data(), 4800, format, after(started, first)});
        if (second >= 0)
            (*writer)->write(AudioBuffer{data.data(), 4800, format, after(started, second)});
        QCOMPARE((*writer)->frames(), frames);
        (*writer)->close();
        const test::Track track = test::readTrack(path);
        QCOMPARE(qint64(track.first.size()), frames);
        if (silenceBefore > 0) {
            QCOMPARE(test::peakBetween(track, 0, double(silenceBefore) / 48000), 0.0);
            QVERIFY(test::peakBetween(track, double(silenceBefore) / 48000, 1e9) > 0.4);
        }
    }

    // A source whose clock runs slow or fast against ours hands over timed
    // buffers that drift later or earlier against the samples counted, with
    // some unsteadiness of the timing on top. Over ten minutes no silence is
    // added for that, and the track stays in place; a stretch in which the
    // source really produced nothing is still filled.
    void driftingSourceAddsNoSilence_data()
    {
        QTest::addColumn<double>("ppm"); // the source's rate against ours
        QTest::addColumn<double>("gap"); // seconds without anything, halfway
        QTest::newRow("300 ppm slow") << -300.0 << 0.0;
        QTest::newRow("50 ppm slow") << -50.0 << 0.0;
        QTest::newRow("steady") << 0.0 << 0.0;
        QTest::newRow("50 ppm fast") << 50.0 << 0.0;
        QTest::newRow("300 ppm fast") << 300.0 << 0.0;
        QTest::newRow("300 ppm slow, 0.2 s gap") << -300.0 << 0.2;
        QTest::newRow("300 ppm fast, 30 ms gap") << 300.0 << 0.03;
    }
    void driftingSourceAddsNoSilence()
    {
        QFETCH(double, ppm);
        QFETCH(double, gap);
        const QString path = m_dir.filePath(QStringLiteral("drift.caf"));
        const AudioFormat format{8000, 1};
        auto writer = AlignedWriter::create(path, format);
        QVERIFY(writer.ok());
        const AlignedWriter::Clock::time_point started = AlignedWriter::Clock::now();
        (*writer)->setStarted(started);
        const qint64 n = 800;
        const double actualRate = format.sampleRate * (1 + ppm * 1e-6);
        const int count = 6000; // ten minutes of source time
        quint32 seed = 12345;
        std::vector<float> data(static_cast<size_t>(n));
        double end = 0;
        for (int b = 0; b < count; ++b) {
            // Never exactly 0: any zero in the file is inserted silence.
            for (qint64 i = 0; i < n; ++i)
                data[size_t(i)] = float(0.3 + 0.2 * std::sin(2 * M_PI * 200 * double(b * n + i) / actualRate));
            seed = seed * 1664525u + 1013904223u;
            const double jitter = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.004; // ±2 ms
            const double at = double(b * n) / actualRate + (b >= count / 2 ? gap : 0.0);
            const double stamped = b == 0 ? at : at + jitter;
            (*writer)->write(AudioBuffer{data.data(), n, format,
                                         started + std::chrono::duration_cast<AlignedWriter::Clock::duration>(
                                                       std::chrono::duration<double>(stamped))});
            end = at + double(n) / actualRate;
        }
        (*writer)->close();
        const test::Track track = test::readTrack(path);
        QVERIFY(track.ok);
        const qint64 zeros = std::count(track.first.begin(), track.first.end(), 0.0f);
        const double placement = track.seconds() - end;
        qInfo("%+.0f ppm, gap %.3f s: %lld frames of silence added, the track ends %+.1f ms from its place", ppm, gap,
              zeros, placement * 1000);
        QVERIFY2(std::fabs(double(zeros) / format.sampleRate - gap) <= 0.006, qPrintable(QString::number(zeros)));
        QVERIFY2(std::fabs(placement) < 0.01, qPrintable(QString::number(placement)));
    }

    // Collected samples reach the file once half a second has passed, also
    // when little arrives.
    void collectedSamplesReachTheFileInTime()
    {
        const QString path = m_dir.filePath(QStringLiteral("intime.caf"));
        auto writer = AlignedWriter::create(path, AudioFormat{48000, 1});
        QVERIFY(writer.ok());
        writeSine(**writer, AudioFormat{48000, 1}, 100, 440, 0.5);
        std::this_thread::sleep_for(std::chrono::duration<double>(AlignedWriter::flushSeconds + 0.05));
        writeSine(**writer, AudioFormat{48000, 1}, 100, 440, 0.5, 100);
        QCOMPARE(framesOnDisk(path), qint64(200));
    }

    // A source ahead of the clock: what lies beyond now is cut at the stop;
    // a track behind the clock is left alone.
    void trimToNowCutsTheFuture()
    {
        const QString path = m_dir.filePath(QStringLiteral("trim.caf"));
        auto writer = AlignedWriter::create(path, AudioFormat{48000, 1});
        QVERIFY(writer.ok());
        (*writer)->setStarted(AlignedWriter::Clock::now() - 1s);
        writeSine(**writer, AudioFormat{48000, 1}, 48000 * 3, 440, 0.5);
        (*writer)->trimToNow();
        const qint64 frames = (*writer)->frames();
        QVERIFY2(frames >= 48000 && frames < 48000 + 9600, qPrintable(QString::number(frames)));
        writeSine(**writer, AudioFormat{48000, 1}, 4800, 440, 0.5);
        QCOMPARE((*writer)->frames(), frames + 4800);
        (*writer)->setStarted(AlignedWriter::Clock::now() - 10s);
        (*writer)->trimToNow();
        QCOMPARE((*writer)->frames(), frames + 4800);
        (*writer)->close();
        const test::Track track = test::readTrack(path);
        QCOMPARE(qint64(track.first.size()), frames + 4800);
        QVERIFY(test::toneAmplitude(track, 440, 0, track.seconds()) > 0.4);
    }

    void closedWriterWritesNothing()
    {
        const QString path = m_dir.filePath(QStringLiteral("closed.caf"));
        auto writer = AlignedWriter::create(path, AudioFormat{48000, 1});
        QVERIFY(writer.ok());
        writeSine(**writer, AudioFormat{48000, 1}, 4800, 440, 0.5);
        (*writer)->close();
        QVERIFY(!(*writer)->isOpen());
        writeSine(**writer, AudioFormat{48000, 1}, 4800, 440, 0.5);
        (*writer)->setStarted(AlignedWriter::Clock::now() - 10s);
        (*writer)->padToNow();
        QCOMPARE((*writer)->frames(), qint64(4800));
        QCOMPARE(framesOnDisk(path), qint64(4800));
    }

    // The audio thread writes while the main thread pads: the count always
    // matches what the file holds.
    void writesAndPadsFromTwoThreadsAgree()
    {
        const QString path = m_dir.filePath(QStringLiteral("threads.caf"));
        auto writer = AlignedWriter::create(path, AudioFormat{48000, 1});
        QVERIFY(writer.ok());
        std::shared_ptr<AlignedWriter> shared = *writer;
        shared->setStarted(AlignedWriter::Clock::now());
        std::thread audio([shared] {
            const std::vector<float> data = sine(1024, 2, 44100, 440, 0.5);
            for (int i = 0; i < 300; ++i)
                shared->write(AudioBuffer{data.data(), 1024, AudioFormat{44100, 2}});
        });
        for (int i = 0; i < 50; ++i) {
            shared->padToNow();
            std::this_thread::sleep_for(2ms);
        }
        audio.join();
        shared->close();
        QCOMPARE(framesOnDisk(path), shared->frames());
    }

    void fileThatCannotBeMadeIsAnError()
    {
        const auto writer = AlignedWriter::create(m_dir.filePath(QStringLiteral("missing/dir/x.caf")),
                                                  AudioFormat{48000, 1});
        QVERIFY(!writer.ok());
        QVERIFY(!writer.error().message.isEmpty());
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestAlignedWriter)
#include "tst_alignedwriter.moc"
