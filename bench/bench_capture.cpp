// Capture costs and timing:
//  1. a long two-track capture on the sound server this runs against (run it
//     inside scripts/world; VINTREL_SOUND=pipewire scripts/world for
//     PipeWire): clicks are played into the default output, whose monitor is
//     also made the default microphone, so both tracks hear every click at
//     once. Reported: the CPU time per second of audio beside two parecord
//     processes recording the same two sources at the same latency, the
//     worst lag of the capture behind the sound, the clicks each track lost,
//     the worst offset between the tracks, and how long the capture took to
//     follow device changes (the output at 5 s and at 120 s, a new default
//     microphone at 60 s; an output is rebuilt half a second after its
//     change by design);
//  2. the time to mix and encode a long two-track capture into audio.m4a,
//     against the ffmpeg command line doing the same mix (amix) of the same
//     files, as a ratio.
// Usage: bench_capture [--seconds N] [--offsets] [--minutes M] [--skip-capture] [--skip-save]
// (--offsets lists the offset of every click.)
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
#include <unistd.h>
#include <memory>
#include <vector>

using namespace vintrel;

namespace {

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU seconds of this process's threads named `name` (all when empty).
double threadCpuSeconds(const QByteArray &name)
{
    double total = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!name.isEmpty() && (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name))
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() >= 13)
            total += double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return total;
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

bool pactl(const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

int loadModule(const QStringList &arguments)
{
    QString out;
    if (!pactl(QStringList{QStringLiteral("load-module")} + arguments, &out))
        return -1;
    bool ok = false;
    const int index = out.trimmed().toInt(&ok);
    return ok ? index : -1;
}

// Whether a record stream of this process takes its sound from `source` (the
// parecord references and the remapped microphones record from the same
// monitors).
bool recordingFrom(const QString &source)
{
    QString sources, outputs;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources)
        || !pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}, &outputs))
        return false;
    QString index;
    for (const QString &line : sources.split(u'\n'))
        if (line.section(u'\t', 1, 1) == source)
            index = line.section(u'\t', 0, 0);
    if (index.isEmpty())
        return false;
    const QString ours = QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    for (const QString &block : outputs.split(QStringLiteral("Source Output #"), Qt::SkipEmptyParts)) {
        bool fromSource = false;
        for (const QString &line : block.split(u'\n'))
            if (line.trimmed() == QStringLiteral("Source: ") + index)
                fromSource = true;
        if (fromSource && block.contains(ours))
            return true;
    }
    return false;
}

// CPU seconds a child process has used so far (/proc/PID/stat).
double childCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15; the list starts at field 3.
    if (fields.size() < 13)
        return 0;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Clicks at uneven intervals (no shift pairs a click with the wrong one).
std::vector<double> clickSchedule(double seconds)
{
    std::vector<double> times;
    const double gaps[] = {0.55, 0.7, 0.85, 0.65, 0.8};
    for (double at = 1.0; at < seconds - 1.0; at += gaps[times.size() % 5])
        times.push_back(at);
    return times;
}

bool writeClicks(const QString &path, const std::vector<double> &times, double seconds)
{
    const int rate = 44100;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> data(size_t(seconds * rate), 0.0f);
    for (const double at : times)
        for (size_t i = 0; i < size_t(rate / 200); ++i)
            if (size_t(at * rate) + i < data.size())
                data[size_t(at * rate) + i] = float(0.8 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));
    const bool ok = sf_writef_float(file, data.data(), sf_count_t(data.size())) == sf_count_t(data.size());
    sf_close(file);
    return ok;
}

// Onsets of clicks in the first channel of a track, in seconds.
std::vector<double> clicksIn(const QString &path)
{
    std::vector<double> times;
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return times;
    std::vector<float> block(size_t(4096) * size_t(info.channels));
    const qint64 quiet = qint64(0.2 * info.samplerate);
    qint64 below = quiet, at = 0;
    sf_count_t n;
    while ((n = sf_readf_float(file, block.data(), 4096)) > 0) {
        for (sf_count_t i = 0; i < n; ++i, ++at) {
            if (std::fabs(block[size_t(i) * size_t(info.channels)]) > 0.3f) {
                if (below >= quiet)
                    times.push_back(double(at) / info.samplerate);
                below = 0;
            } else {
                ++below;
            }
        }
    }
    sf_close(file);
    return times;
}

void benchCapture(int seconds, bool printOffsets)
{
    QString info;
    if (!pactl({QStringLiteral("info")}, &info)) {
        std::printf("capture: no sound server answers\n");
        return;
    }
    const QString server = info.contains(QStringLiteral("PipeWire")) ? QStringLiteral("PipeWire") : QStringLiteral("PulseAudio");
    QString defaultSink, defaultSource;
    for (const QString &line : info.split(u'\n')) {
        if (line.startsWith(QStringLiteral("Default Sink: ")))
            defaultSink = line.mid(14).trimmed();
        if (line.startsWith(QStringLiteral("Default Source: ")))
            defaultSource = line.mid(16).trimmed();
    }
    std::printf("capture on %s, %d s (default output %s)\n", qPrintable(server), seconds, qPrintable(defaultSink));
    std::fflush(stdout);

    // The microphone hears what the output plays; a second output passes
    // its sound on to the first, so the microphone still hears the clicks
    // while the other side's track follows it.
    const QString out = defaultSink;
    const int micModule = loadModule({QStringLiteral("module-remap-source"), QStringLiteral("master=") + out + QStringLiteral(".monitor"),
                                      QStringLiteral("source_name=benchmic")});
    const int out2Module = loadModule({QStringLiteral("module-remap-sink"), QStringLiteral("master=") + out,
                                       QStringLiteral("sink_name=benchout2")});
    if (micModule < 0 || out2Module < 0) {
        std::printf("capture: could not make the bench devices\n");
        return;
    }
    pactl({QStringLiteral("set-default-source"), QStringLiteral("benchmic")});

    QTemporaryDir dir;
    const std::vector<double> schedule = clickSchedule(seconds + 3);
    const QString clicks = dir.filePath(QStringLiteral("clicks.wav"));
    if (!writeClicks(clicks, schedule, seconds + 3)) {
        std::printf("capture: could not write the clicks\n");
        return;
    }

    MeetingRecorder recorder;
    recorder.start();
    if (!recorder.recording()) {
        std::printf("capture: could not start: %s\n", recorder.message().toUtf8().constData());
        return;
    }
    if (!recorder.message().isEmpty())
        std::printf("capture: %s\n", recorder.message().toUtf8().constData());
    QElapsedTimer wall;
    wall.start();
    // Two parecord processes record the same two sources at the capture's
    // latency, into files as the capture does.
    std::vector<std::unique_ptr<QProcess>> references;
    for (const QString &source : {QStringLiteral("benchmic"), out + QStringLiteral(".monitor")}) {
        auto reference = std::make_unique<QProcess>();
        reference->setStandardOutputFile(dir.filePath(source + QStringLiteral(".raw")));
        reference->start(QStringLiteral("parecord"), {QStringLiteral("--raw"), QStringLiteral("--latency-msec=100"),
                                                      QStringLiteral("--format=float32le"), QStringLiteral("-d"), source});
        reference->waitForStarted(5000);
        references.push_back(std::move(reference));
    }
    QProcess player;
    // Into the default output, following it when it changes.
    player.start(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=20"), clicks});
    wait(1000); // past the start-up work
    const double cpuBefore = cpuSeconds();
    const double captureCpuBefore = threadCpuSeconds("sound-capture");
    double referenceBefore = 0;
    for (const auto &reference : references)
        referenceBefore += childCpuSeconds(reference->processId());
    const double measuredFrom = wall.elapsed() / 1000.0;

    // Device changes: how long until the capture records from the new device.
    struct Change {
        double at;
        QString what;
        QString device;   // set as the default
        QString recorded; // the source the capture must then record from
        bool output;
        double followed = -1;
    };
    std::vector<Change> changes{{5, QStringLiteral("output"), QStringLiteral("benchout2"), QStringLiteral("benchout2.monitor"), true},
                                {60, QStringLiteral("microphone"), QStringLiteral("benchmic2"), QStringLiteral("benchmic2"), false},
                                {120, QStringLiteral("output"), out, out + QStringLiteral(".monitor"), true}};
    int mic2Module = -1;
    double worstLag = 0;
    for (Change &change : changes) {
        if (change.at >= seconds)
            continue;
        while (wall.elapsed() / 1000.0 < change.at) {
            wait(200);
            worstLag = std::max(worstLag, recorder.worstLag());
        }
        // A microphone is plugged in, then chosen; the time counts from the
        // moment the change is asked for (the server may take its time to
        // answer the request itself).
        if (!change.output)
            mic2Module = loadModule({QStringLiteral("module-remap-source"), QStringLiteral("master=") + out + QStringLiteral(".monitor"),
                                     QStringLiteral("source_name=benchmic2")});
        const double from = wall.elapsed() / 1000.0;
        if (change.output) {
            pactl({QStringLiteral("set-default-sink"), change.device});
        } else {
            pactl({QStringLiteral("set-default-source"), change.device});
        }
        while (!recordingFrom(change.recorded) && wall.elapsed() / 1000.0 < from + 10)
            wait(20);
        change.followed = recordingFrom(change.recorded) ? wall.elapsed() / 1000.0 - from : -1;
    }
    while (wall.elapsed() / 1000.0 < seconds + 1) {
        wait(500);
        worstLag = std::max(worstLag, recorder.worstLag());
    }
    const double cpu = cpuSeconds() - cpuBefore;
    const double captureCpu = threadCpuSeconds("sound-capture") - captureCpuBefore;
    double referenceCpu = -referenceBefore;
    for (const auto &reference : references)
        referenceCpu += childCpuSeconds(reference->processId());
    const double elapsed = wall.elapsed() / 1000.0 - measuredFrom;
    worstLag = std::max(worstLag, recorder.worstLag());
    const std::optional<QString> folder = recorder.stop();
    for (const auto &reference : references) {
        reference->kill();
        reference->waitForFinished();
    }
    player.kill();
    player.waitForFinished();
    pactl({QStringLiteral("set-default-sink"), out});
    pactl({QStringLiteral("set-default-source"), defaultSource});
    for (const int module : {mic2Module, out2Module, micModule})
        if (module >= 0)
            pactl({QStringLiteral("unload-module"), QString::number(module)});

    std::printf("capture: %.1f s used %.2f ms of CPU per second of audio (%.2f %% of one core); "
                "two parecord: %.2f ms per second; ours / parecord = %.2f\n",
                elapsed, cpu / elapsed * 1000.0, cpu / elapsed * 100.0, referenceCpu / elapsed * 1000.0,
                referenceCpu > 0 ? cpu / referenceCpu : 0.0);
    std::printf("capture: of it the two capture threads %.2f ms per second; ours / parecord = %.2f (the rest: this "
                "process's main thread, with the level meter, the timers and the bench's own work)\n",
                captureCpu / elapsed * 1000.0, referenceCpu > 0 ? captureCpu / referenceCpu : 0.0);
    std::printf("capture: worst lag behind the sound %.3f s\n", worstLag);
    for (const Change &change : changes)
        if (change.at < seconds)
            std::printf("capture: %s changed at %.0f s followed after %.2f s%s\n", qPrintable(change.what), change.at,
                        change.followed, change.output ? " (0.5 s of it the settling delay)" : "");
    if (!folder)
        return;
    const std::vector<double> mic = clicksIn(*folder + QStringLiteral("/mic.caf"));
    const std::vector<double> system = clicksIn(*folder + QStringLiteral("/system.caf"));
    // A click lost to a device change is expected (the settling delay pads
    // silence); any other is a hole.
    auto nearChange = [&](double t) {
        for (const Change &change : changes)
            if (t > change.at - 0.5 && t < change.at + 2.5)
                return true;
        return false;
    };
    double worstOffset = 0, worstAt = 0, worstNearChange = 0;
    int paired = 0;
    for (const double m : mic) {
        double best = 1e9;
        for (const double t : system)
            if (std::fabs(m - t) < std::fabs(best))
                best = m - t;
        if (std::fabs(best) >= 0.3)
            continue;
        ++paired;
        if (printOffsets)
            std::printf("offset at %.2f s: %.1f ms\n", m, best * 1000);
        // Right after an output change the player's sound takes a second
        // path (the new output passes it on to the old one): that stretch
        // is told apart.
        if (nearChange(m)) {
            if (std::fabs(best) > std::fabs(worstNearChange))
                worstNearChange = best;
        } else if (std::fabs(best) > std::fabs(worstOffset)) {
            worstOffset = best;
            worstAt = m;
        }
    }
    // Clicks follow each other within 0.85 s: a longer stretch without one,
    // away from the device changes, is a hole in the track.
    auto holes = [&](const std::vector<double> &found, double *longest) {
        int count = 0;
        *longest = 0;
        for (size_t i = 1; i < found.size(); ++i) {
            const double gap = found[i] - found[i - 1];
            if (gap > 1.0 && !nearChange(found[i - 1]) && !nearChange(found[i])) {
                ++count;
                *longest = std::max(*longest, gap);
            }
        }
        return count;
    };
    double micHole = 0, systemHole = 0;
    const int micHoles = holes(mic, &micHole), systemHoles = holes(system, &systemHole);
    std::printf("capture: %zu clicks played; microphone track %zu, other side %zu; holes outside the device "
                "changes: microphone %d (longest %.2f s), other side %d (longest %.2f s)\n",
                schedule.size(), mic.size(), system.size(), micHoles, micHole, systemHoles, systemHole);
    std::printf("capture: %d clicks paired, worst offset %.1f ms (at %.1f s), around the device changes %.1f ms\n",
                paired, worstOffset * 1000, worstAt, worstNearChange * 1000);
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
        benchCapture(int(number(QStringLiteral("--seconds"), number(QStringLiteral("--capture-seconds"), 20))),
                     args.contains(QStringLiteral("--offsets")));
    if (!args.contains(QStringLiteral("--skip-save")))
        benchSave(number(QStringLiteral("--minutes"), 60));
    return 0;
}
