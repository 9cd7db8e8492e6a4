#include "pulseserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <cmath>
#include <sndfile.h>
#include <vector>

namespace vintrel::test {

PulseServer::~PulseServer()
{
    stop();
}

bool PulseServer::start(Options options)
{
    stop();
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/pulse-XXXXXX"));
    if (!m_dir->isValid())
        return false;
    const QString root = m_dir->path();
    QDir().mkpath(root + QStringLiteral("/run"));
    QFile::setPermissions(root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.remove(QStringLiteral("PULSE_SERVER"));
    // Not on the session bus, where the world's own daemon holds the name.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root + QStringLiteral("/no-bus"));
    env.remove(QStringLiteral("DISPLAY"));
    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProcessEnvironment(env);
    m_daemon->setProcessChannelMode(QProcess::MergedChannels);
    m_daemon->setStandardOutputFile(root + QStringLiteral("/pulse.log"));
    m_daemon->start(QStringLiteral("pulseaudio"), arguments);
    if (!m_daemon->waitForStarted(5000))
        return false;
    qputenv("PULSE_SERVER", m_address.toUtf8());
    QElapsedTimer timer;
    timer.start();
    while (!pactl({QStringLiteral("info")})) {
        if (timer.elapsed() > 15000 || m_daemon->state() != QProcess::Running)
            return false;
        QThread::msleep(50);
    }
    if (options.sink)
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("out")});
    if (options.mic)
        pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")});
    return true;
}

void PulseServer::stop()
{
    for (auto &player : m_players) {
        player->kill();
        player->waitForFinished(2000);
    }
    m_players.clear();
    if (m_daemon) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(3000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(3000);
        }
        m_daemon.reset();
    }
    m_dir.reset();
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

QProcess *PulseServer::play(const QString &file, const QString &sink, int latencyMs)
{
    auto player = std::make_unique<QProcess>();
    player->start(QStringLiteral("paplay"),
                  {QStringLiteral("--latency-msec=%1").arg(latencyMs), QStringLiteral("-d"), sink, file});
    player->waitForStarted(5000);
    m_players.push_back(std::move(player));
    return m_players.back().get();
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
