#include "folderclaim.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vintrel {

QString FolderClaim::lockName()
{
    return QStringLiteral(".owner");
}

std::unique_ptr<FolderClaim> FolderClaim::take(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder + u'/' + lockName());
    // Close-on-exec: a child process must not keep the claim after we end.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(fd);
        return nullptr;
    }
    // For a person looking into the folder: who holds it.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0)
        (void)!::write(fd, pid.constData(), size_t(pid.size()));
    return std::unique_ptr<FolderClaim>(new FolderClaim(folder, fd));
}

bool FolderClaim::isHeld(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder + u'/' + lockName());
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false; // never claimed
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    ::close(fd); // also drops the lock just taken
    return locked != 0;
}

bool FolderClaim::renameTo(const QString &folder)
{
    if (::rename(QFile::encodeName(m_folder).constData(), QFile::encodeName(folder).constData()) != 0)
        return false;
    m_folder = folder;
    return true;
}

FolderClaim::~FolderClaim()
{
    ::close(m_fd);
}

} // namespace vintrel
