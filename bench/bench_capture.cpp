// Capture costs:
//  1. CPU time this process spends per second of a two-track capture (run it
//     where a sound server answers, e.g. inside scripts/world; a tone is played
//     into the default output with paplay so that both tracks carry sound);
//  2. the time to mix and encode a long two-track capture into audio.m4a,
//     against the ffmpeg command line doing the same mix (amix) of the same
//     files, as a ratio.
// Usage: bench_capture [--capture-seconds N] [--minutes M] [--skip-capture] [--skip-save]
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/meetingrecorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <random>
#include <sndfile.h>
#include <sys/resource.h>
#include <vector>

using namespace vintrel;

namespace {

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Speech-like test signal: a tone with noise, in chunks, so memory stays small.
bool writeTrack(const QString &path, int rate, int channels, double frequency, double seconds)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::mt19937 random(42);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    const qint64 total = qint64(seconds * rate);
    std::vector<float> block(size_t(rate) * size_t(channels));
    for (qint64 done = 0; done < total;) {
        const qint64 n = std::min<qint64>(rate, total - done);
        for (qint64 i = 0; i < n; ++i) {
            const float v = float(0.3 * std::sin(2 * M_PI * frequency * double(done + i) / rate)) + noise(random);
            for (int c = 0; c < channels; ++c)
                block[size_t(i) * size_t(channels) + size_t(c)] = v;
        }
        if (sf_writef_float(file, block.data(), n) != n) {
            sf_close(file);
            return false;
        }
        done += n;
    }
    sf_close(file);
    return true;
}

void benchCapture(int seconds)
{
    QTemporaryDir dir;
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"),
                                              QStringLiteral("-c"), QStringLiteral("2"), tone,
                                              QStringLiteral("synth"), QString::number(seconds + 5),
                                              QStringLiteral("sine"), QStringLiteral("660")});
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=20"), tone});

    MeetingRecorder recorder;
    recorder.start();
    if (!recorder.recording()) {
        std::printf("capture: could not start: %s\n", recorder.message().toUtf8().constData());
        return;
    }
    if (!recorder.message().isEmpty())
        std::printf("capture: %s\n", recorder.message().toUtf8().constData());
    wait(1000); // past the start-up work
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    wait(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = wall.elapsed() / 1000.0;
    const std::optional<QString> folder = recorder.stop();
    player.kill();
    player.waitForFinished();
    std::printf("capture: %.1f s of two-track capture used %.1f ms of CPU per second (%.2f %% of one core)\n",
                elapsed, cpu / elapsed * 1000.0, cpu / elapsed * 100.0);
    if (folder)
        QDir(*folder).removeRecursively();
}

void benchSave(double minutes)
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/bench-capture-XXXXXX"));
    const QString mic = dir.filePath(QStringLiteral("mic.caf"));
    const QString system = dir.filePath(QStringLiteral("system.caf"));
    std::printf("save: writing %.0f minutes of mic.caf (48 kHz mono) and system.caf (44.1 kHz stereo)...\n", minutes);
    std::fflush(stdout);
    if (!writeTrack(mic, 48000, 1, 440, minutes * 60) || !writeTrack(system, 44100, 2, 660, minutes * 60)) {
        std::printf("save: could not write the tracks\n");
        return;
    }

    QElapsedTimer timer;
    timer.start();
    const Result<void> mixed = Library::mixTracks({mic, system}, dir.filePath(QStringLiteral("audio.m4a")));
    const double ours = timer.elapsed() / 1000.0;
    if (!mixed) {
        std::printf("save: mix failed: %s\n", mixed.error().message.toUtf8().constData());
        return;
    }
    std::printf("save: mixTracks took %.2f s\n", ours);
    std::fflush(stdout);

    timer.restart();
    const int status = QProcess::execute(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), mic,
         QStringLiteral("-i"), system, QStringLiteral("-filter_complex"),
         QStringLiteral("amix=inputs=2:duration=longest:normalize=0"), QStringLiteral("-ar"),
         QStringLiteral("48000"), QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
         QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k"),
         dir.filePath(QStringLiteral("ffmpeg.m4a"))});
    const double reference = timer.elapsed() / 1000.0;
    if (status != 0) {
        std::printf("save: the ffmpeg command failed (%d)\n", status);
        return;
    }
    std::printf("save: ffmpeg amix took %.2f s; ours / ffmpeg = %.2f\n", reference, ours / reference);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto number = [&](const QString &name, double fallback) {
        const qsizetype at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toDouble() : fallback;
    };
    if (!args.contains(QStringLiteral("--skip-capture")))
        benchCapture(int(number(QStringLiteral("--capture-seconds"), 20)));
    if (!args.contains(QStringLiteral("--skip-save")))
        benchSave(number(QStringLiteral("--minutes"), 60));
    return 0;
}
