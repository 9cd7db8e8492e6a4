// A meeting as users wait for it: two tracks of the same length through the
// app's own transcribeTracks (whisper.cpp, one model, both tracks at once),
// against whisper-cli built from the same source on the same two files, run
// both ways a user could: one after the other with all the threads, and both
// at once with half each. Idle, or beside busy processes (--busy).
//
//   bench_whisper [--meeting SECONDS] [--shape small|turbo|tiny] [--busy [K]]
//                 [--threads T] [--runs R] [--cli PATH] [--vocab FILE] [--keep DIR]
//
// Prints wall time, real-time factor (wall / meeting length) and peak memory
// of each, then one line per shape and load:
//   whisper meeting <shape> <N> s x2 <idle|busy>: app A s, best whisper-cli B s
//   (<arrangement>), time ratio A/B, memory ratio M
// Goals: time ratio <= 1.0 and memory ratio <= 1.3 idle; under load no worse
// than whisper-cli under the same load.
//
// Peak memory is each child's own: children are started by a launcher forked
// before this process grew (a child forked from a big parent inherits the
// parent's high-water mark across exec), and read from wait4 of that child.
// Two processes at once count as the sum of their peaks.
//
// No weights can be fetched here: the model has the real shape (small, or
// large-v3-turbo: 32 encoder and 4 decoder layers, width 1280, 128 mels) with
// random weights and whisper.cpp's real vocabulary (models/for-tests-*.bin of
// its source); the decoder's last norm is fixed so that every window ends
// after a few tokens. The encoder costs what the real one does.
#include "bench/benchkit.h"
#include "support/tinywhispermodel.h"
#include "Vintrel/recording/recording.h"
#include "Vintrel/transcription/transcript.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whispertranscription.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vintrel;

namespace {

// ---- The launcher: a small process forked first thing, which starts the
// measured children and reports each one's wall time and own peak memory.

struct Command {
    std::vector<std::string> env; // "NAME=value" added to the launcher's environment
    std::vector<std::string> argv;
};

struct Figures {
    double seconds = 0;
    long peakKb = 0;
    int status = -1;
};

bool writeAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool readAll(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

void putString(std::string &out, const std::string &s)
{
    const uint32_t n = uint32_t(s.size());
    out.append(reinterpret_cast<const char *>(&n), 4);
    out += s;
}

bool getString(int fd, std::string &s)
{
    uint32_t n = 0;
    if (!readAll(fd, &n, 4))
        return false;
    s.resize(n);
    return n == 0 || readAll(fd, s.data(), n);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void launcherLoop(int fd)
{
    for (;;) {
        uint32_t count = 0;
        if (!readAll(fd, &count, 4))
            _exit(0);
        std::vector<Command> commands(count);
        for (Command &c : commands) {
            uint32_t envs = 0, args = 0;
            if (!readAll(fd, &envs, 4))
                _exit(1);
            c.env.resize(envs);
            for (std::string &e : c.env)
                getString(fd, e);
            if (!readAll(fd, &args, 4))
                _exit(1);
            c.argv.resize(args);
            for (std::string &a : c.argv)
                getString(fd, a);
        }
        std::vector<pid_t> pids(count, -1);
        std::vector<Figures> figures(count);
        const double start = now();
        for (uint32_t i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (std::string &e : commands[i].env)
                    putenv(e.data());
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                std::vector<char *> argv;
                for (std::string &a : commands[i].argv)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                execv(argv[0], argv.data());
                _exit(127);
            }
            pids[i] = pid;
        }
        for (uint32_t left = count; left > 0;) {
            int status = 0;
            rusage usage{};
            const pid_t pid = wait4(-1, &status, 0, &usage);
            if (pid < 0)
                break;
            for (uint32_t i = 0; i < count; ++i) {
                if (pids[i] != pid)
                    continue;
                figures[i].seconds = now() - start;
                figures[i].peakKb = usage.ru_maxrss;
                figures[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                --left;
            }
        }
        for (const Figures &f : figures)
            writeAll(fd, &f, sizeof f);
    }
}

int launcherFd = -1;

void startLauncher()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        launcherLoop(fds[1]);
    }
    close(fds[1]);
    launcherFd = pid > 0 ? fds[0] : -1;
}

// Runs the commands at the same time; the figures of each, from its start.
std::vector<Figures> launch(const std::vector<Command> &commands)
{
    std::string out;
    const uint32_t count = uint32_t(commands.size());
    out.append(reinterpret_cast<const char *>(&count), 4);
    for (const Command &c : commands) {
        const uint32_t envs = uint32_t(c.env.size()), args = uint32_t(c.argv.size());
        out.append(reinterpret_cast<const char *>(&envs), 4);
        for (const std::string &e : c.env)
            putString(out, e);
        out.append(reinterpret_cast<const char *>(&args), 4);
        for (const std::string &a : c.argv)
            putString(out, a);
    }
    std::vector<Figures> figures(commands.size());
    if (launcherFd < 0 || !writeAll(launcherFd, out.data(), out.size()))
        return figures;
    for (Figures &f : figures)
        readAll(launcherFd, &f, sizeof f);
    return figures;
}

// ---- Inputs

// The text tokens of a whisper.cpp model file (for-tests files hold the
// header, the mel filters and the vocabulary only).
QList<QByteArray> vocabulary(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    qsizetype at = 0;
    auto i32 = [&]() -> int32_t {
        int32_t v = 0;
        if (at + 4 <= b.size())
            std::memcpy(&v, b.constData() + at, 4);
        at += 4;
        return v;
    };
    if (uint32_t(i32()) != 0x67676d6c)
        return {};
    at += 11 * 4;
    const int32_t mels = i32(), ffts = i32();
    at += qsizetype(mels) * ffts * 4;
    const int32_t words = i32();
    QList<QByteArray> list;
    for (int32_t i = 0; i < words && at < b.size(); ++i) {
        const int32_t n = i32();
        list.append(b.mid(at, n));
        at += n;
    }
    return list;
}

// Two different signals (a voice-like band of noise with a tone), 16 kHz mono.
bool writeWav(const QString &path, int seconds, quint32 seed)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const quint32 samples = quint32(seconds) * 16000;
    auto put32 = [&f](quint32 v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&f](quint16 v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const quint32 data = samples * 2;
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
    QByteArray block;
    quint32 noise = seed * 2654435761u + 1;
    float low = 0;
    for (quint32 i = 0; i < samples; ++i) {
        noise = noise * 1664525u + 1013904223u;
        low = 0.9f * low + 0.1f * (float(noise >> 8) / float(1 << 24) - 0.5f);
        const double t = double(i) / 16000.0;
        const float v = 0.2f * float(std::sin(2 * M_PI * (180.0 + 40.0 * seed) * t)) * float(0.5 + 0.5 * std::sin(t * 3.0))
                        + 2.0f * low;
        const qint16 s = qint16(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        block.append(reinterpret_cast<const char *>(&s), 2);
        if (block.size() >= 1 << 16) {
            f.write(block);
            block.clear();
        }
    }
    f.write(block);
    return f.error() == QFile::NoError;
}

struct Shape {
    QString name;
    QString file; // where the app looks for it in ~/whisper-models
    test::TinyWhisperModel dims;
};

std::optional<Shape> shapeNamed(const QString &name)
{
    Shape s;
    s.name = name;
    test::TinyWhisperModel &d = s.dims;
    d.weightScale = 0.02f; // about what a trained model holds: nothing overflows
    if (name == u"small") {
        s.file = QStringLiteral("ggml-small.bin");
        d.width = 768;
        d.heads = 12;
        d.audioLayers = 12;
        d.textLayers = 12;
        d.mels = 80;
    } else if (name == u"turbo") {
        s.file = QStringLiteral("ggml-large-v3-turbo.bin");
        d.vocabulary = 51866;
        d.width = 1280;
        d.heads = 20;
        d.audioLayers = 32;
        d.textLayers = 4;
        d.mels = 128;
    } else if (name == u"tiny") {
        s.file = QStringLiteral("ggml-small.bin");
        d.width = 384;
        d.heads = 6;
        d.audioLayers = 4;
        d.textLayers = 4;
    } else {
        return std::nullopt;
    }
    return s;
}

// ---- Load beside the measurement

std::vector<pid_t> startBusy(int count)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

void stopBusy(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string str(const QString &s)
{
    return s.toStdString();
}

// ---- The app's side, in a child of its own

int appMeeting(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Recording r;
    r.id = QString::fromLocal8Bit(argv[2]);
    r.title = QStringLiteral("会議");
    r.audioName = QStringLiteral("audio.m4a");
    r.tracks = QStringList{QStringLiteral("system.caf"), QStringLiteral("mic.caf")};
    setWhisperThreadsForTesting(QByteArray(argv[3]).toInt());
    const QString out = QString::fromLocal8Bit(argv[4]);
    int code = 3;
    QFutureWatcher<Result<QString>> watcher;
    QObject::connect(&watcher, &QFutureWatcher<Result<QString>>::finished, &app, [&] {
        const Result<QString> text = watcher.result();
        if (text.ok()) {
            QFile f(out);
            if (f.open(QIODevice::WriteOnly))
                f.write(text->toUtf8());
            code = 0;
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(text.error().message));
        }
        app.quit();
    });
    watcher.setFuture(transcribeTracks(r, {}, QStringLiteral("whisper")));
    app.exec();
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && QByteArray(argv[1]) == "--app-meeting")
        return appMeeting(argc, argv);
    startLauncher(); // before this process holds anything

    QCoreApplication app(argc, argv);
    QString cli;
#ifdef VINTREL_WHISPER_CLI_PATH
    cli = QStringLiteral(VINTREL_WHISPER_CLI_PATH);
#endif
    QString vocab;
#ifdef VINTREL_WHISPER_MODELS_DIR
    vocab = QStringLiteral(VINTREL_WHISPER_MODELS_DIR "/for-tests-ggml-small.bin");
#endif
    int seconds = 60;
    int runs = 1;
    int busy = 0;
    int threads = whisperThreadCount(QThread::idealThreadCount());
    QString shapeName = QStringLiteral("small");
    QString keep;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (args[i] == u"--busy") {
            bool number = false;
            const int n = next.toInt(&number);
            busy = number ? n : QThread::idealThreadCount();
            i += number ? 1 : 0;
            continue;
        }
        if (next.isEmpty()) {
            std::fprintf(stderr, "%s needs a value\n", qPrintable(args[i]));
            return 2;
        }
        if (args[i] == u"--cli")
            cli = next;
        else if (args[i] == u"--meeting" || args[i] == u"--seconds")
            seconds = next.toInt();
        else if (args[i] == u"--runs")
            runs = std::max(1, next.toInt());
        else if (args[i] == u"--threads")
            threads = std::max(1, next.toInt());
        else if (args[i] == u"--shape")
            shapeName = next;
        else if (args[i] == u"--vocab")
            vocab = next;
        else if (args[i] == u"--keep")
            keep = next;
        else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(args[i]));
            return 2;
        }
        ++i;
    }
    if (!whisperBuiltIn()) {
        std::fprintf(stderr, "built without whisper.cpp (VINTREL_WHISPER=off): nothing to measure\n");
        return 1;
    }
    const std::optional<Shape> shape = shapeNamed(shapeName);
    if (!shape || seconds < 1) {
        std::fprintf(stderr, "--shape small|turbo|tiny, --meeting SECONDS (> 0)\n");
        return 2;
    }
    const bool haveCli = !cli.isEmpty() && QFileInfo(cli).isExecutable();
    if (!haveCli) {
        std::fprintf(stderr, "whisper-cli not built (configure with -DVINTREL_WHISPER_CLI=ON, or pass --cli PATH)\n");
        return 1;
    }

    QTemporaryDir tmp;
    const QString dir = keep.isEmpty() ? tmp.path() : keep;
    const QString home = dir + QStringLiteral("/home");
    const QString data = home + QStringLiteral("/.local/share");
    const QString model = home + QStringLiteral("/whisper-models/") + shape->file;
    const QString id = QStringLiteral("2026-01-01_100000");
    const QString folder = data + QStringLiteral("/TamselWard/recordings/") + id;
    QDir().mkpath(QFileInfo(model).absolutePath());
    QDir().mkpath(folder);

    test::TinyWhisperModel dims = shape->dims;
    dims.words = vocabulary(vocab);
    if (dims.words.isEmpty()) {
        std::fprintf(stderr, "no vocabulary in %s (pass --vocab models/for-tests-ggml-small.bin)\n", qPrintable(vocab));
        return 1;
    }
    dims.spokenToken = std::max(0, int(dims.words.indexOf(QByteArray("こんにちは"))));
    if (!QFileInfo::exists(model)) {
        QFile f(model);
        if (!f.open(QIODevice::WriteOnly) || !test::writeTinyWhisperModel(dims, &f)) {
            std::fprintf(stderr, "cannot write the model\n");
            return 1;
        }
    }
    const QString system = folder + QStringLiteral("/system.caf");
    const QString mic = folder + QStringLiteral("/mic.caf");
    if (!writeWav(system, seconds, 1) || !writeWav(mic, seconds, 2))
        return 1;
    // whisper-cli reads the same bytes under a name it knows.
    const QString systemWav = dir + QStringLiteral("/system.wav");
    const QString micWav = dir + QStringLiteral("/mic.wav");
    QFile::remove(systemWav);
    QFile::remove(micWav);
    if (!QFile::copy(system, systemWav) || !QFile::copy(mic, micWav))
        return 1;

    const std::vector<std::string> env{"HOME=" + str(home), "XDG_DATA_HOME=" + str(data),
                                       "XDG_CONFIG_HOME=" + str(home + QStringLiteral("/.config")),
                                       "XDG_CACHE_HOME=" + str(home + QStringLiteral("/.cache"))};
    const Command appCommand{env, {str(QCoreApplication::applicationFilePath()), "--app-meeting", str(id),
                                   std::to_string(threads), str(dir + QStringLiteral("/transcript.txt"))}};
    // whisper-cli with the app's settings: Japanese, beam 5, best of 5, no
    // text context carried over, flash attention.
    auto cliCommand = [&](const QString &wav, int t) {
        return Command{{}, {str(cli), "-m", str(model), "-f", str(wav), "-l", "ja", "-t", std::to_string(t), "-bs", "5",
                            "-bo", "5", "-mc", "0", "-fa", "-np"}};
    };
    const int half = std::max(1, threads / 2);

    std::printf("shape %s (width %d, %d+%d layers, %d mels), model %.0f MB; meeting %d s x2; threads %d "
                "(app and both-at-once: %d per track); load: %s; %d run(s), median\n",
                qPrintable(shape->name), dims.width, dims.audioLayers, dims.textLayers, dims.mels,
                double(QFileInfo(model).size()) / 1e6, seconds, threads, half,
                busy > 0 ? qPrintable(QStringLiteral("%1 busy processes").arg(busy)) : "none of ours", runs);
    std::fflush(stdout);

    const std::vector<pid_t> load = startBusy(busy);
    std::vector<double> appTime, appMem, serialTime, serialMem, bothTime, bothMem;
    bool failed = false;
    for (int r = 0; r < runs && !failed; ++r) {
        const Figures a = launch({appCommand})[0];
        const std::vector<Figures> s1 = launch({cliCommand(systemWav, threads)});
        const std::vector<Figures> s2 = launch({cliCommand(micWav, threads)});
        const std::vector<Figures> both = launch({cliCommand(systemWav, half), cliCommand(micWav, half)});
        for (const Figures &f : {a, s1[0], s2[0], both[0], both[1]})
            failed |= f.status != 0;
        if (failed) {
            std::fprintf(stderr, "a run failed: app %d, whisper-cli %d %d %d %d\n", a.status, s1[0].status,
                         s2[0].status, both[0].status, both[1].status);
            break;
        }
        appTime.push_back(a.seconds);
        appMem.push_back(double(a.peakKb));
        serialTime.push_back(s1[0].seconds + s2[0].seconds);
        serialMem.push_back(double(std::max(s1[0].peakKb, s2[0].peakKb)));
        bothTime.push_back(std::max(both[0].seconds, both[1].seconds));
        bothMem.push_back(double(both[0].peakKb + both[1].peakKb));
    }
    stopBusy(load);
    if (failed)
        return 1;

    const double at = median(appTime), st = median(serialTime), bt = median(bothTime);
    const double am = median(appMem), sm = median(serialMem), bm = median(bothMem);
    auto row = [seconds](const char *what, double t, double m) {
        std::printf("  %-44s %8.2f s  rtf %.3f  peak %7.1f MB\n", what, t, t / seconds, m / 1024);
    };
    row("app (one model, both tracks at once)", at, am);
    row(qPrintable(QStringLiteral("whisper-cli one after the other, %1 threads").arg(threads)), st, sm);
    row(qPrintable(QStringLiteral("whisper-cli both at once, %1 threads each").arg(half)), bt, bm);
    const bool serialBest = st <= bt;
    const double best = serialBest ? st : bt;
    const double bestMem = serialBest ? sm : bm;
    std::printf("whisper meeting %s %d s x2 %s: app %.1f s, best whisper-cli %.1f s (%s), time ratio %.3f, "
                "memory ratio %.3f\n",
                qPrintable(shape->name), seconds, busy > 0 ? "busy" : "idle", at, best,
                serialBest ? "one after the other" : "both at once", at / best, am / bestMem);
    std::printf("  memory ratio against one whisper-cli at a time %.3f, against two at once %.3f\n", am / sm, am / bm);
    return 0;
}
