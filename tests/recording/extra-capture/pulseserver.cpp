#include "pulseserver.h"

#include "audiocheck.h"

#include <QCoreApplication>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <cmath>
#include <cstring>
#include <sndfile.h>
#include <vector>

namespace vintrel::test {

PulseServer::~PulseServer()
{
    stop();
}

bool PulseServer::pipewire()
{
    return qgetenv("VINTREL_SOUND") == "pipewire";
}

QString PulseServer::serverName()
{
    return pipewire() ? QStringLiteral("PipeWire") : QStringLiteral("PulseAudio");
}

bool PulseServer::waitFor(const std::function<bool()> &ready, int ms) const
{
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
        if (timer.elapsed() > ms)
            return false;
        for (const auto &daemon : m_daemons)
            if (daemon->state() != QProcess::Running)
                return false;
        QThread::msleep(50);
    }
    return true;
}

bool PulseServer::startDaemon(const QString &program, const QStringList &arguments, const QString &log)
{
    auto daemon = std::make_unique<QProcess>();
    daemon->setProcessEnvironment(m_env);
    daemon->setProcessChannelMode(QProcess::MergedChannels);
    daemon->setStandardOutputFile(log);
    daemon->start(program, arguments);
    const bool started = daemon->waitForStarted(5000);
    m_daemons.push_back(std::move(daemon));
    return started;
}

namespace {

// The test's sinks are null sinks, driven by a timer. When the machine stands
// still for a while (a busy virtual machine stops all its processors for up
// to a tenth of a second), that timer runs the periods it missed back to
// back, faster than the pulse server's streams in their own process can
// follow: each stream misses a few of them, not the same ones, and two
// recordings of one monitor drift apart by whole periods (a sound card's
// driver drops such a stretch for every stream alike). With periods longer
// than such a stop there is nothing to run back to back.
bool writeClockConfig(const QString &configHome)
{
    const QString folder = configHome + QStringLiteral("/pipewire/pipewire.conf.d");
    if (!QDir().mkpath(folder))
        return false;
    QFile file(folder + QStringLiteral("/test-devices.conf"));
    const QByteArray text = "context.properties = {\n"
                            "    default.clock.quantum = 8192\n"
                            "    default.clock.min-quantum = 8192\n"
                            "    default.clock.max-quantum = 8192\n"
                            "}\n";
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

// PipeWire, its session manager and its pulse server, as a desktop runs them
// (without the sink the pulse server makes up when there is none: a test
// takes every output away on purpose).
bool PulseServer::startPipeWire(const QString &root)
{
    QFile shipped(QStringLiteral("/usr/share/pipewire/pipewire-pulse.conf"));
    if (!shipped.open(QIODevice::ReadOnly))
        return false;
    QByteArray config = shipped.readAll();
    config.replace("{ cmd = \"load-module\" args = \"module-always-sink\"", "#{ cmd = \"load-module\" args = \"module-always-sink\"");
    QFile pulseConfig(root + QStringLiteral("/pipewire-pulse.conf"));
    if (!pulseConfig.open(QIODevice::WriteOnly) || pulseConfig.write(config) != config.size())
        return false;
    pulseConfig.close();
    if (!writeClockConfig(root + QStringLiteral("/config")))
        return false;
    const QString run = root + QStringLiteral("/run");
    // WirePlumber needs a session bus; one of its own, so that parallel
    // tests do not compete for its device names.
    const QString bus = root + QStringLiteral("/bus");
    if (!startDaemon(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                      QStringLiteral("--address=unix:path=") + bus},
                     root + QStringLiteral("/dbus.log"))
        || !waitFor([&] { return QFileInfo::exists(bus); }, 15000))
        return false;
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + bus);
    if (!startDaemon(QStringLiteral("pipewire"), {}, root + QStringLiteral("/pipewire.log"))
        || !waitFor([&] { return QFileInfo::exists(run + QStringLiteral("/pipewire-0")); }, 15000))
        return false;
    if (!startDaemon(QStringLiteral("wireplumber"), {}, root + QStringLiteral("/wireplumber.log"))
        || !startDaemon(QStringLiteral("pipewire"), {QStringLiteral("-c"), pulseConfig.fileName()},
                        root + QStringLiteral("/pipewire-pulse.log")))
        return false;
    m_address = QStringLiteral("unix:") + run + QStringLiteral("/pulse/native");
    qputenv("PULSE_SERVER", m_address.toUtf8());
    QString info;
    return waitFor([&] { return pactl({QStringLiteral("info")}, &info) && info.contains(QStringLiteral("PipeWire")); },
                   15000);
}

bool PulseServer::start(Options options)
{
    stop();
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/pulse-XXXXXX"));
    if (!m_dir->isValid())
        return false;
    m_options = options;
    return launch();
}

void PulseServer::shutDown()
{
    stopProcesses();
}

bool PulseServer::startAgain()
{
    if (!m_dir)
        return false;
    stopProcesses();
    // What a daemon killed the hard way may have left behind.
    const QString root = m_dir->path();
    for (const QString &left : {QStringLiteral("/bus"), QStringLiteral("/native"), QStringLiteral("/run/pipewire-0"),
                                QStringLiteral("/run/pipewire-0.lock"), QStringLiteral("/run/pulse/native")})
        QFile::remove(root + left);
    return launch();
}

bool PulseServer::launch()
{
    const Options options = m_options;
    const QString root = m_dir->path();
    QDir().mkpath(root + QStringLiteral("/run"));
    QFile::setPermissions(root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("HOME"), root);
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    m_env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
    m_env.remove(QStringLiteral("PULSE_SERVER"));
    m_env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    m_env.remove(QStringLiteral("PIPEWIRE_RUNTIME_DIR"));
    // Not on the session bus, where the world's own daemon holds the name.
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root + QStringLiteral("/no-bus"));
    m_env.remove(QStringLiteral("DISPLAY"));

    if (pipewire()) {
        if (!startPipeWire(root))
            return false;
        if (options.sink && loadModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=out")}) < 0)
            return false;
        if (options.mic && options.sink) {
            if (loadModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=micsink")}) < 0)
                return false;
            // A 440 Hz sine at amplitude 0.5 into "micsink", as module-sine does.
            auto sine = std::make_unique<QProcess>();
            auto player = std::make_unique<QProcess>();
            sine->setStandardOutputProcess(player.get());
            sine->start(QStringLiteral("sox"),
                        {QStringLiteral("-q"), QStringLiteral("-n"), QStringLiteral("-t"), QStringLiteral("raw"),
                         QStringLiteral("-r"), QStringLiteral("48000"), QStringLiteral("-c"), QStringLiteral("2"),
                         QStringLiteral("-e"), QStringLiteral("floating-point"), QStringLiteral("-b"),
                         QStringLiteral("32"), QStringLiteral("-"), QStringLiteral("synth"), QStringLiteral("86400"),
                         QStringLiteral("sine"), QStringLiteral("440"), QStringLiteral("vol"), QStringLiteral("0.5")});
            player->start(QStringLiteral("pacat"),
                          {QStringLiteral("--raw"), QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                           QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=500"), QStringLiteral("-d"),
                           QStringLiteral("micsink")});
            if (!sine->waitForStarted(5000) || !player->waitForStarted(5000))
                return false;
            m_players.push_back(std::move(player));
            m_players.push_back(std::move(sine));
            if (loadMicrophone(QStringLiteral("mic")) < 0)
                return false;
        }
        // WirePlumber makes the defaults: wait until it has.
        QString info;
        if (options.sink && !(pactl({QStringLiteral("set-default-sink"), QStringLiteral("out")})
                              && waitFor([&] { return pactl({QStringLiteral("info")}, &info)
                                                      && info.contains(QStringLiteral("Default Sink: out\n")); },
                                         10000)))
            return false;
        if (options.mic && options.sink
            && !(pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")})
                 && waitFor([&] { return pactl({QStringLiteral("info")}, &info)
                                         && info.contains(QStringLiteral("Default Source: mic\n")); },
                            10000)))
            return false;
        return true;
    }

    const QString socket = root + QStringLiteral("/native");
    m_address = QStringLiteral("unix:") + socket;
    QStringList arguments{QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("--disallow-exit"), QStringLiteral("--log-target=stderr"),
                          QStringLiteral("-L"),
                          QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket};
    if (options.sink)
        arguments << QStringLiteral("-L") << QStringLiteral("module-null-sink sink_name=out");
    if (options.mic && options.sink)
        arguments << QStringLiteral("-L") << QStringLiteral("module-null-sink sink_name=micsink") << QStringLiteral("-L")
                  << QStringLiteral("module-sine sink=micsink frequency=440") << QStringLiteral("-L")
                  << QStringLiteral("module-remap-source master=micsink.monitor source_name=mic");
    else if (options.mic)
        arguments << QStringLiteral("-L") << QStringLiteral("module-sine-source source_name=mic frequency=440");
    if (!startDaemon(QStringLiteral("pulseaudio"), arguments, root + QStringLiteral("/pulse.log")))
        return false;
    qputenv("PULSE_SERVER", m_address.toUtf8());
    if (!waitFor([&] { return pactl({QStringLiteral("info")}); }, 15000))
        return false;
    if (options.sink)
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("out")});
    if (options.mic)
        pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")});
    return true;
}

void PulseServer::stop()
{
    stopProcesses();
    m_dir.reset();
}

void PulseServer::stopProcesses()
{
    for (auto &player : m_players) {
        player->kill();
        player->waitForFinished(2000);
    }
    m_players.clear();
    m_played.clear();
    while (!m_daemons.empty()) {
        QProcess *daemon = m_daemons.back().get();
        daemon->terminate();
        if (!daemon->waitForFinished(3000)) {
            daemon->kill();
            daemon->waitForFinished(3000);
        }
        m_daemons.pop_back();
    }
}

bool PulseServer::pactl(const QStringList &arguments, QString *output) const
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

int PulseServer::loadModule(const QString &name, const QStringList &arguments) const
{
    QString out;
    if (!pactl(QStringList{QStringLiteral("load-module"), name} + arguments, &out))
        return -1;
    bool ok = false;
    const int index = out.trimmed().toInt(&ok);
    return ok ? index : -1;
}

bool PulseServer::unloadModule(int index) const
{
    return pactl({QStringLiteral("unload-module"), QString::number(index)});
}

int PulseServer::moduleIndex(const QString &text) const
{
    QString out;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &out))
        return -1;
    for (const QString &line : out.split(u'\n')) {
        if (line.contains(text))
            return line.section(u'\t', 0, 0).toInt();
    }
    return -1;
}

int PulseServer::loadMicrophone(const QString &name, int rate) const
{
    QStringList arguments{QStringLiteral("master=micsink.monitor"), QStringLiteral("source_name=") + name};
    if (rate > 0)
        arguments << QStringLiteral("rate=%1").arg(rate);
    return loadModule(QStringLiteral("module-remap-source"), arguments);
}

namespace {
// "pactl list short source-outputs" lines of client streams: a module's own
// stream has "-" for its client.
QStringList clientStreams(const QString &out)
{
    QStringList lines;
    for (const QString &line : out.split(u'\n', Qt::SkipEmptyParts))
        if (line.section(u'\t', 2, 2) != QLatin1String("-"))
            lines << line;
    return lines;
}
} // namespace

int PulseServer::recordStreamCount() const
{
    QString out;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &out))
        return -1;
    return int(clientStreams(out).size());
}

int PulseServer::recordStreamsFrom(const QString &source) const
{
    QString sources, outputs;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources)
        || !pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &outputs))
        return -1;
    QString index;
    for (const QString &line : sources.split(u'\n'))
        if (line.section(u'\t', 1, 1) == source)
            index = line.section(u'\t', 0, 0);
    if (index.isEmpty())
        return 0;
    int count = 0;
    for (const QString &line : clientStreams(outputs))
        if (line.section(u'\t', 1, 1) == index)
            ++count;
    return count;
}

bool PulseServer::isPlayingInto(const QString &sink) const
{
    QString sinks, inputs;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks)
        || !pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &inputs))
        return false;
    QString index;
    for (const QString &line : sinks.split(u'\n'))
        if (line.section(u'\t', 1, 1) == sink && line.section(u'\t', 4, 4) == QLatin1String("RUNNING"))
            index = line.section(u'\t', 0, 0);
    if (index.isEmpty())
        return false;
    for (const QString &line : clientStreams(inputs))
        if (line.section(u'\t', 1, 1) == index)
            return true;
    return false;
}

namespace {
// The record streams of pacat/parec clients (a listener of hearsTone()): the
// server names each client by its program.
int listenerStreams(const PulseServer &server)
{
    QString clients, outputs;
    if (!server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("clients")}, &clients)
        || !server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &outputs))
        return -1;
    QStringList listeners;
    for (const QString &line : clients.split(u'\n', Qt::SkipEmptyParts)) {
        const QString program = line.section(u'\t', 2, 2).trimmed();
        if (program == QLatin1String("pacat") || program == QLatin1String("parec"))
            listeners << line.section(u'\t', 0, 0);
    }
    int count = 0;
    for (const QString &line : outputs.split(u'\n', Qt::SkipEmptyParts))
        if (listeners.contains(line.section(u'\t', 2, 2)))
            ++count;
    return count;
}
} // namespace

bool PulseServer::hearsTone(const QString &sink, double frequency, int timeoutMs, double threshold) const
{
    // At the monitor's own rate: a listener at another one could make
    // PulseAudio change the rate of an idle sink, and with it the format the
    // code under test finds there. With the capture's own fragment size: a
    // smaller one would shrink PipeWire's graph quantum while it listens, and
    // its end then moves the timing of the streams that start next.
    const QString monitor = sink + QStringLiteral(".monitor");
    QString sources;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources))
        return false;
    int rate = 0;
    for (const QString &line : sources.split(u'\n'))
        if (line.section(u'\t', 1, 1) == monitor)
            rate = line.section(u'\t', 3, 3).section(u' ', -1).chopped(2).toInt();
    if (rate <= 0)
        return false;
    const qsizetype window = rate / 10;
    QProcess listener;
    listener.start(QStringLiteral("parec"),
                   {QStringLiteral("--raw"), QStringLiteral("--format=float32le"), QStringLiteral("--rate=%1").arg(rate),
                    QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=100"), QStringLiteral("-d"), monitor});
    bool heard = false;
    if (listener.waitForStarted(5000)) {
        QElapsedTimer timer;
        timer.start();
        QByteArray data;
        Track stretch;
        stretch.ok = true;
        stretch.rate = rate;
        stretch.channels = 1;
        int loud = 0;
        while (!heard && timer.elapsed() < timeoutMs && listener.state() == QProcess::Running) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            listener.waitForReadyRead(50);
            data += listener.readAllStandardOutput();
            while (!heard && data.size() >= window * qsizetype(sizeof(float))) {
                stretch.first.resize(size_t(window));
                std::memcpy(stretch.first.data(), data.constData(), size_t(window) * sizeof(float));
                data.remove(0, window * qsizetype(sizeof(float)));
                loud = toneAmplitude(stretch, frequency, 0, 0.1) > threshold ? loud + 1 : 0;
                heard = loud >= 2;
            }
        }
    }
    listener.kill();
    listener.waitForFinished(5000);
    // Gone from the server too: the tests count record streams.
    QElapsedTimer timer;
    timer.start();
    while (listenerStreams(*this) != 0) {
        if (timer.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return heard;
}

QProcess *PulseServer::play(const QString &file, const QString &sink, int latencyMs)
{
    auto player = std::make_unique<QProcess>();
    player->start(QStringLiteral("paplay"),
                  {QStringLiteral("--latency-msec=%1").arg(latencyMs), QStringLiteral("-d"), sink, file});
    player->waitForStarted(5000);
    m_played.push_back(player.get());
    m_players.push_back(std::move(player));
    return m_players.back().get();
}

void PulseServer::stopPlaying()
{
    for (QProcess *player : m_played) {
        if (player->state() != QProcess::NotRunning) {
            player->kill();
            player->waitForFinished(5000);
        }
    }
    m_played.clear();
}

ServerEvents::ServerEvents()
{
    // Line by line: into a pipe, pactl would hold its lines back in a block.
    m_process.start(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("pactl"), QStringLiteral("subscribe")});
    if (!m_process.waitForStarted(5000))
        return;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000 && m_process.state() == QProcess::Running) {
        // Muted and unmuted again: a change the server reports.
        for (int i = 0; i < 2; ++i)
            QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("set-sink-mute"),
                                                        QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("toggle")});
        if (m_process.waitForReadyRead(300) && count("on sink") > 0) {
            m_listening = true;
            return;
        }
    }
}

ServerEvents::~ServerEvents()
{
    m_process.kill();
    m_process.waitForFinished(3000);
}

int ServerEvents::count(const QByteArray &text)
{
    m_seen += m_process.readAllStandardOutput();
    return int(m_seen.count(text));
}

bool writeToneWav(const QString &path, double frequency, double seconds, int rate, int channels)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const qint64 frames = qint64(seconds * rate);
    std::vector<float> data(size_t(frames) * size_t(channels));
    for (qint64 i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[size_t(i) * size_t(channels) + size_t(c)] = float(0.5 * std::sin(2 * M_PI * frequency * double(i) / rate));
    const bool ok = sf_writef_float(file, data.data(), frames) == frames;
    sf_close(file);
    return ok;
}

} // namespace vintrel::test
