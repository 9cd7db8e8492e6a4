#include "mediainput.h"

#include "mediaengine.h"

#include "Vintrel/shared/files.h"

#include <QFile>
#include <algorithm>
#include <cstring>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

MediaFileDevice::MediaFileDevice(int fd, qint64 size) : m_fd(fd), m_size(size) {}

MediaFileDevice::~MediaFileDevice()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::unique_ptr<MediaFileDevice> MediaFileDevice::open(const QString &path, const QByteArray &name)
{
    const int fd = openPlainFile(path);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<MediaFileDevice> device(new MediaFileDevice(fd, qint64(st.st_size)));
    if (!device->QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return nullptr;
    // The same choice the player's FFmpeg makes when it opens the device,
    // over the same bytes: everything read here is kept and served again.
    // A missing media module allows nothing.
    MediaEngine *engine = mediaEngine();
    if (!engine)
        return nullptr;
    device->m_recording = true;
    const bool allowed = engine->allowedContainer(device.get(), name);
    device->m_recording = false;
    if (!allowed)
        return nullptr;
    device->seek(0);
    return device;
}

qint64 MediaFileDevice::readFile(qint64 at, char *data, qint64 maxSize)
{
    for (;;) {
        const ssize_t n = ::pread(m_fd, data, size_t(maxSize), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : qint64(n);
    }
}

qint64 MediaFileDevice::readData(char *data, qint64 maxSize)
{
    const qint64 at = pos();
    if (m_recording) {
        const qint64 n = readFile(at, data, maxSize);
        if (n > 0 && at == m_head.size())
            m_head.append(data, n);
        return n;
    }
    if (at < m_head.size()) {
        const qint64 n = std::min<qint64>(maxSize, m_head.size() - at);
        memcpy(data, m_head.constData() + at, size_t(n));
        return n;
    }
    return readFile(at, data, maxSize);
}

} // namespace vintrel
