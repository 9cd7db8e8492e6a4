#include "trash.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

namespace {
Error trashError(int code)
{
    return Error{QStringLiteral("Trash"), 1, QString::fromLocal8Bit(std::strerror(code))};
}

bool makeFolder(const QByteArray &path)
{
    if (::mkdir(path.constData(), 0700) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st {};
    if (::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    errno = ENOTDIR;
    return false;
}
} // namespace

Result<QString> moveToTrash(const QString &path)
{
    // Qt's own QFile::moveToTrash (6.4) moves the item below the working
    // directory when the Trash cannot be made, and calls that a success.
    const QString source = QFileInfo(path).absoluteFilePath();
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        return trashError(ENOENT);
    const QString trash = home + QStringLiteral("/Trash");
    const QByteArray trashBytes = QFile::encodeName(trash);
    QDir().mkpath(home);
    if (!makeFolder(trashBytes) || !makeFolder(trashBytes + "/files") || !makeFolder(trashBytes + "/info"))
        return trashError(errno);

    struct stat st {};
    if (::lstat(QFile::encodeName(source).constData(), &st) != 0)
        return trashError(errno);

    const QString name = QFileInfo(source).fileName();
    const QByteArray info = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(source, "/")
        + "\nDeletionDate=" + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1()
        + "\n";
    for (int n = 1; n < 10000; ++n) {
        const QString trashName = n == 1 ? name : name + u' ' + QString::number(n);
        // The .trashinfo is made first and exclusively: it reserves the name.
        const QByteArray infoPath = trashBytes + "/info/" + QFile::encodeName(trashName) + ".trashinfo";
        const int fd = ::open(infoPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return trashError(errno);
        }
        const bool written = ::write(fd, info.constData(), size_t(info.size())) == info.size();
        const int writeErrno = errno;
        ::close(fd);
        if (!written) {
            ::unlink(infoPath.constData());
            return trashError(writeErrno ? writeErrno : EIO);
        }
        const QString target = trash + QStringLiteral("/files/") + trashName;
        const QByteArray targetBytes = QFile::encodeName(target);
        if (::lstat(targetBytes.constData(), &st) == 0) { // a stray item without its info
            ::unlink(infoPath.constData());
            continue;
        }
        if (::rename(QFile::encodeName(source).constData(), targetBytes.constData()) != 0) {
            const int renameErrno = errno;
            ::unlink(infoPath.constData());
            return trashError(renameErrno);
        }
        return target;
    }
    return trashError(EEXIST);
}

} // namespace vintrel
