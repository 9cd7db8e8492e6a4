// The app's whisper.cpp backend against whisper-cli built from the same
// source: same model file, same audio, same threads and decoding settings.
// Reports wall time and peak memory of each (as separate processes) and the
// ratios; goal: at most 1.05x the time and 1.1x the memory of whisper-cli.
//
//   bench_whisper [--cli PATH] [--seconds N] [--width W] [--runs R] [--threads T]
//
// whisper-cli is built with -DVINTREL_WHISPER_CLI=ON (bundled whisper.cpp
// only). No real weights can be fetched here, so the model is synthetic: the
// tests' tiny layout at a larger width (as wide as whisper's base model by
// default); the run decodes one word per window, so the encoder dominates.
#include "bench/benchkit.h"
#include "support/tinywhispermodel.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

using namespace vintrel;

namespace {

struct Measure {
    double seconds = 0;
    long peakKb = 0;
    int status = -1;
};

// Runs the program to its end; wall time and the child's peak resident memory.
Measure runChild(const QStringList &args)
{
    std::vector<QByteArray> bytes;
    for (const QString &a : args)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    Measure m;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return m;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    m.peakKb = usage.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

bool writeWav(const QString &path, const std::vector<float> &samples)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    auto put32 = [&f](quint32 v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&f](quint16 v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const quint32 data = quint32(samples.size() * 2);
    f.write("RIFF");
    put32(36 + data);
    f.write("WAVEfmt ");
    put32(16);
    put16(1);
    put16(1);
    put32(16000);
    put32(32000);
    put16(2);
    put16(16);
    f.write("data");
    put32(data);
    for (float s : samples)
        put16(quint16(qint16(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f))));
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // Child mode: the app's backend over one file, as the app runs it.
    // With --decode-only it stops before whisper.cpp: the app's own share of
    // the memory (Qt, FFmpeg, the samples), which whisper-cli does not carry.
    if (argc == 4 && (QByteArray(argv[1]) == "--backend" || QByteArray(argv[1]) == "--decode-only")) {
        QCoreApplication app(argc, argv);
        const Result<std::vector<float>> samples = loadSamples16k(QString::fromLocal8Bit(argv[3]));
        if (!samples)
            return 2;
        if (QByteArray(argv[1]) == "--decode-only")
            return 0;
        const auto result = runWhisper(QString::fromLocal8Bit(argv[2]), *samples);
        return result.ok() ? 0 : 3;
    }

    QCoreApplication app(argc, argv);
    QString cli;
#ifdef VINTREL_WHISPER_CLI_PATH
    cli = QStringLiteral(VINTREL_WHISPER_CLI_PATH);
#endif
    int seconds = 60;
    int width = 512;
    int runs = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--cli")
            cli = args[i + 1];
        else if (args[i] == u"--seconds")
            seconds = args[i + 1].toInt();
        else if (args[i] == u"--width")
            width = args[i + 1].toInt();
        else if (args[i] == u"--runs")
            runs = args[i + 1].toInt();
    }
    if (!whisperBuiltIn()) {
        std::fprintf(stderr, "built without whisper.cpp (VINTREL_WHISPER=off): nothing to measure\n");
        return 1;
    }
    const int threads = whisperThreadCount(QThread::idealThreadCount());

    QTemporaryDir dir;
    vintrel::test::TinyWhisperModel dims;
    dims.width = width;
    dims.heads = std::max(1, width / 64);
    dims.audioLayers = 2;
    dims.textLayers = 2;
    const QString model = dir.filePath(QStringLiteral("model.bin"));
    const QString wav = dir.filePath(QStringLiteral("audio.wav"));
    {
        QFile f(model);
        if (!f.open(QIODevice::WriteOnly) || f.write(vintrel::test::tinyWhisperModel(dims)) < 0)
            return 1;
    }
    std::vector<float> samples(size_t(seconds) * 16000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
    if (!writeWav(wav, samples))
        return 1;
    std::printf("model: width %d, %lld bytes; audio: %d s; threads: %d; %d runs each (median)\n", width,
                qlonglong(QFileInfo(model).size()), seconds, threads, runs);

    const QStringList backend{QCoreApplication::applicationFilePath(), QStringLiteral("--backend"), model, wav};
    // whisper-cli with the backend's settings: Japanese, beam 5, best of 5,
    // no text context carried over, flash attention, same threads.
    const QStringList reference{cli, QStringLiteral("-m"), model, QStringLiteral("-f"), wav, QStringLiteral("-l"),
                                QStringLiteral("ja"), QStringLiteral("-t"), QString::number(threads),
                                QStringLiteral("-bs"), QStringLiteral("5"), QStringLiteral("-bo"), QStringLiteral("5"),
                                QStringLiteral("-mc"), QStringLiteral("0"), QStringLiteral("-fa"), QStringLiteral("-np")};
    const bool haveCli = !cli.isEmpty() && QFileInfo(cli).isExecutable();
    std::vector<double> ourTime, cliTime, ourMem, cliMem;
    for (int r = 0; r < runs; ++r) {
        const Measure ours = runChild(backend);
        if (ours.status != 0) {
            std::fprintf(stderr, "backend run failed (%d)\n", ours.status);
            return 1;
        }
        ourTime.push_back(ours.seconds);
        ourMem.push_back(double(ours.peakKb));
        if (!haveCli)
            continue;
        const Measure theirs = runChild(reference);
        if (theirs.status != 0) {
            std::fprintf(stderr, "whisper-cli failed (%d)\n", theirs.status);
            return 1;
        }
        cliTime.push_back(theirs.seconds);
        cliMem.push_back(double(theirs.peakKb));
    }
    std::printf("backend:     %.2f s, peak %.1f MB\n", median(ourTime), median(ourMem) / 1024);
    if (!haveCli) {
        std::printf("whisper-cli: not built (configure with -DVINTREL_WHISPER_CLI=ON, or pass --cli PATH)\n");
        return 0;
    }
    const double time = median(ourTime) / median(cliTime);
    const double memory = median(ourMem) / median(cliMem);
    std::printf("whisper-cli: %.2f s, peak %.1f MB\n", median(cliTime), median(cliMem) / 1024);
    std::printf("ratio: time %.3fx (goal <= 1.05), memory %.3fx (goal <= 1.10): %s\n", time, memory,
                time <= 1.05 && memory <= 1.10 ? "met" : "NOT met");
    // What the process carries before whisper.cpp starts, for reading the
    // memory ratio on small models, where it weighs most.
    const Measure base = runChild({QCoreApplication::applicationFilePath(), QStringLiteral("--decode-only"), model, wav});
    if (base.status == 0)
        std::printf("backend stopping before whisper.cpp (Qt, FFmpeg, decoding): peak %.1f MB\n",
                    double(base.peakKb) / 1024);
    return 0;
}
