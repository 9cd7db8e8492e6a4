#include "playlistbait.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel::test {

namespace {
void wakeUp(int) {}

// A signal without SA_RESTART ends the writer's blocking open with EINTR.
void installWakeUp()
{
    struct sigaction action {};
    action.sa_handler = wakeUp;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR2, &action, nullptr);
}
} // namespace

FifoWitness::FifoWitness(const QString &path) : m_path(path)
{
    installWakeUp();
    const QByteArray name = QFile::encodeName(path);
    if (::mkfifo(name.constData(), 0600) != 0)
        return;
    m_valid = true;
    m_thread = std::thread([this, name] {
        while (!m_stop.load()) {
            const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                continue; // woken up: m_stop says whether to go on
            ++m_opens;
            // The reader gets an end of file at once.
            ::close(fd);
        }
        m_done = true;
    });
}

FifoWitness::~FifoWitness()
{
    if (!m_thread.joinable())
        return;
    m_stop = true;
    while (!m_done.load()) {
        ::pthread_kill(m_thread.native_handle(), SIGUSR2);
        QThread::msleep(5);
    }
    m_thread.join();
}

QByteArray playlistNaming(const QString &kind, const QString &segment)
{
    const QByteArray name = QFile::encodeName(segment);
    if (kind == u"hls")
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
               "#EXTINF:10.0,\n" + name + "\n#EXT-X-ENDLIST\n";
    if (kind == u"ffconcat")
        return "ffconcat version 1.0\nfile " + name + "\nduration 10\n";
    return "#EXTM3U\n#EXTINF:10,segment\n" + name + "\n";
}

bool writePlaylistBait(const QString &kind, const QString &file, const QString &fifo)
{
    QString segment = fifo;
    if (kind == u"ffconcat") {
        const QString link = QFileInfo(file).absolutePath() + QStringLiteral("/part.wav");
        QFile::remove(link);
        if (!QFile::link(fifo, link))
            return false;
        segment = QStringLiteral("part.wav");
    }
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return out.write(playlistNaming(kind, segment)) >= 0;
}

} // namespace vintrel::test
