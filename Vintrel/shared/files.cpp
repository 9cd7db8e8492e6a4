#include "files.h"

#include "paths.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vintrel {

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Folders whose contents come from outside: below them no link is followed.
// The folders themselves may be links (a library moved to another disk).
const QStringList &guardedRoots()
{
    static std::once_flag once;
    static QStringList roots;
    std::call_once(once, [] {
        const QString recordings = recordingsRoot();
        roots << recordings << recordings.left(recordings.lastIndexOf(u'/')) + QStringLiteral("/captures");
    });
    return roots;
}

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

// The folder holding the last part of `path`, opened so that nothing below a
// guarded root is reached through a link; `leaf` gets the last part.
int openParent(const QString &path, QString &leaf)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    leaf = path.mid(slash + 1);
    if (leaf.isEmpty() || leaf == u"." || leaf == u"..") {
        errno = EINVAL;
        return -1;
    }
    for (const QString &root : guardedRoots()) {
        if (!path.startsWith(root + u'/'))
            continue;
        Fd dir(::open(encoded(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0)
            return -1;
        const QStringList parts = path.mid(root.size() + 1).split(u'/');
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            const QString &part = parts.at(i);
            if (part.isEmpty() || part == u"." || part == u"..") {
                errno = EINVAL;
                return -1;
            }
            Fd next(::openat(dir.fd, encoded(part).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.fd < 0)
                return -1;
            std::swap(dir.fd, next.fd);
        }
        return dir.release();
    }
    const QString parent = slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
    return ::open(encoded(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool isGuardedRoot(const QString &path)
{
    return guardedRoots().contains(path);
}

// A regular file opened for reading, or -1.
int openForReading(const QString &path)
{
    QString leaf;
    Fd dir(openParent(path, leaf));
    if (dir.fd < 0)
        return -1;
    // O_NONBLOCK: a FIFO put in place of a file must not hang the open.
    Fd fd(::openat(dir.fd, encoded(leaf).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
}

int openFolder(const QString &path)
{
    if (isGuardedRoot(path))
        return ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QString leaf;
    Fd dir(openParent(path, leaf));
    if (dir.fd < 0)
        return -1;
    return ::openat(dir.fd, encoded(leaf).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Up to `most` bytes of an open file; absent on a read error.
std::optional<QByteArray> readUpTo(int fd, qint64 most)
{
    struct stat st {};
    const qint64 size = ::fstat(fd, &st) == 0 ? qint64(st.st_size) : 0;
    QByteArray data;
    // The size is only a hint (the file may grow while read): never trust it
    // beyond the cap.
    data.resize(qsizetype(qBound<qint64>(0, size, most)));
    qsizetype done = 0;
    for (;;) {
        if (done == data.size()) {
            if (done >= most)
                break;
            data.resize(qsizetype(qMin<qint64>(most, qMax<qint64>(done * 2, 64 * 1024))));
        }
        const ssize_t n = ::read(fd, data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        done += n;
    }
    data.truncate(done);
    return data;
}

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Length of `bytes` without a UTF-8 sequence left incomplete at its end.
qsizetype wholeCharacters(const QByteArray &bytes)
{
    qsizetype end = bytes.size();
    for (qsizetype back = 1; back <= 4 && back <= end; ++back) {
        const uchar c = uchar(bytes.at(end - back));
        if ((c & 0xC0) == 0x80)
            continue; // continuation byte
        const int need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? end - back : end;
    }
    return end;
}

QString fileErrorReasonText(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("ファイルまたはフォルダがありません");
    case ELOOP:
        return QStringLiteral("リンクになっているため使いませんでした");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("ディスクの空きが足りません");
    case EACCES:
    case EPERM:
        return QStringLiteral("読み書きする権限がありません");
    case EROFS:
        return QStringLiteral("読み取り専用の場所です");
    case EISDIR:
        return QStringLiteral("同じ名前のフォルダがあります");
    case EIO:
        return QStringLiteral("ディスクの読み書きに失敗しました");
    case EINVAL:
        return QStringLiteral("ふつうのファイルではありません");
    case EFBIG:
        return QStringLiteral("ファイルが大きすぎます");
    default:
        return QStringLiteral("ファイルを読み書きできませんでした（エラー番号 ") + QString::number(error) + u'）';
    }
}

Error writeError(int error)
{
    return Error{QStringLiteral("File"), 1, fileErrorReasonText(error)};
}

} // namespace

Result<void> writeFileAtomically(const QString &path, const QByteArray &data)
{
    QString leaf;
    Fd dir(openParent(path, leaf));
    if (dir.fd < 0)
        return writeError(errno);
    const QByteArray name = encoded(leaf);
    // An existing file keeps its permissions; a link in its place is replaced.
    mode_t mode = 0666;
    struct stat old {};
    const bool hadFile = ::fstatat(dir.fd, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    if (hadFile)
        mode = old.st_mode & 07777;
    else if (::fstatat(dir.fd, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode))
        return writeError(EISDIR);

    QByteArray temp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        temp = '.' + name.left(200) + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".tmp";
        out.fd = ::openat(dir.fd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (out.fd < 0 && errno != EEXIST)
            return writeError(errno);
    }
    if (out.fd < 0)
        return writeError(EEXIST);
    auto fail = [&](int error) {
        ::unlinkat(dir.fd, temp.constData(), 0);
        return writeError(error);
    };
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(out.fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        done += n;
    }
    if (hadFile && ::fchmod(out.fd, mode) != 0)
        return fail(errno);
    if (::fdatasync(out.fd) != 0)
        return fail(errno);
    if (::close(out.release()) != 0)
        return fail(errno);
    if (::renameat(dir.fd, temp.constData(), dir.fd, name.constData()) != 0)
        return fail(errno);
    return {};
}

std::optional<QByteArray> readFileBytes(const QString &path, qint64 limit)
{
    Fd fd(openForReading(path));
    if (fd.fd < 0)
        return std::nullopt;
    std::optional<QByteArray> bytes = readUpTo(fd.fd, limit + 1);
    if (!bytes || bytes->size() > limit)
        return std::nullopt;
    return bytes;
}

namespace {
// `relative` below `folderFd` with no link on the way, as a plain file: one
// openat2 where the kernel has it, else a walk of openat calls.
int openBelow(int folderFd, const QByteArray &relative)
{
    constexpr int fileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Every part a name: nothing absolute, no "." or "..", no empty part.
    for (qsizetype from = 0; from <= relative.size();) {
        qsizetype to = relative.indexOf('/', from);
        if (to < 0)
            to = relative.size();
        const QByteArrayView part(relative.constData() + from, to - from);
        if (part.isEmpty() || part == "." || part == "..") {
            errno = EINVAL;
            return -1;
        }
        from = to + 1;
    }
    static std::atomic<bool> walk{false};
    if (!walk.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = fileFlags;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, folderFd, relative.constData(), &how, sizeof how);
        if (fd >= 0)
            return int(fd);
        // An older kernel, or a sandbox that refuses the call.
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        walk.store(true, std::memory_order_relaxed);
    }
    const QList<QByteArray> parts = relative.split('/');
    Fd dir(::dup(folderFd));
    for (qsizetype i = 0; dir.fd >= 0 && i + 1 < parts.size(); ++i) {
        Fd next(::openat(dir.fd, parts.at(i).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::swap(dir.fd, next.fd);
    }
    return dir.fd < 0 ? -1 : ::openat(dir.fd, parts.last().constData(), fileFlags);
}
} // namespace

std::optional<QByteArray> readFileBytesBelow(int folderFd, const QByteArray &relativePath, qint64 limit)
{
    Fd fd(openBelow(folderFd, relativePath));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // One read of the size the file has (and a byte more, to see a file
    // grown past the limit); a short read of a plain file is its end.
    QByteArray data;
    data.resize(qsizetype(qBound<qint64>(0, qint64(st.st_size), limit) + 1));
    qsizetype done = 0;
    for (;;) {
        const ssize_t n = ::read(fd.fd, data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        done += n;
        if (n == 0 || done < data.size())
            break;
        if (done > limit)
            return std::nullopt;
        data.resize(qsizetype(qMin<qint64>(limit + 1, qMax<qint64>(done * 2, 64 * 1024))));
    }
    data.truncate(done);
    return data;
}

std::optional<QString> readUtf8File(const QString &path, qint64 limit)
{
    const std::optional<QByteArray> bytes = readFileBytes(path, limit);
    if (!bytes)
        return std::nullopt;
    return decodeUtf8(*bytes);
}

std::optional<TextHead> readUtf8Head(const QString &path, qint64 limit)
{
    Fd fd(openForReading(path));
    if (fd.fd < 0)
        return std::nullopt;
    std::optional<QByteArray> bytes = readUpTo(fd.fd, limit + 1);
    if (!bytes)
        return std::nullopt;
    TextHead head;
    if (bytes->size() > limit) {
        head.cut = true;
        bytes->truncate(qsizetype(limit));
        const qsizetype lastLine = bytes->lastIndexOf('\n');
        bytes->truncate(lastLine >= 0 ? lastLine + 1 : wholeCharacters(*bytes));
    }
    std::optional<QString> text = decodeUtf8(*bytes);
    if (!text)
        return std::nullopt;
    head.text = std::move(*text);
    return head;
}

QString cutTextNote()
{
    return QStringLiteral("ファイルが大きすぎるため、はじめの部分だけを表示しています");
}

bool isPlainFile(const QString &path)
{
    Fd fd(openForReading(path));
    return fd.fd >= 0;
}

int openPlainFile(const QString &path)
{
    return openForReading(path);
}

bool isPlainFolder(const QString &path)
{
    Fd fd(openFolder(path));
    return fd.fd >= 0;
}

QStringList plainFolderEntries(const QString &path)
{
    QStringList names;
    const int fd = openFolder(path);
    if (fd < 0)
        return names;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != u"." && name != u"..")
            names << name;
    }
    ::closedir(dir);
    return names;
}

bool removePlainFile(const QString &path)
{
    QString leaf;
    Fd dir(openParent(path, leaf));
    if (dir.fd < 0)
        return errno == ENOENT;
    return ::unlinkat(dir.fd, encoded(leaf).constData(), 0) == 0 || errno == ENOENT;
}

QString fileErrorReason(int error)
{
    return fileErrorReasonText(error);
}

Result<void> copyFileInto(const QString &source, const QString &target)
{
    // O_NONBLOCK and the type check: a FIFO or a device chosen as the source
    // would block a worker for good or fill the disk.
    Fd in(::open(encoded(source).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0)
        return writeError(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0)
        return writeError(errno);
    if (!S_ISREG(st.st_mode))
        return writeError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    QString leaf;
    Fd dir(openParent(target, leaf));
    if (dir.fd < 0)
        return writeError(errno);
    const QByteArray name = encoded(leaf);
    Fd out(::openat(dir.fd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.fd < 0)
        return writeError(errno);
    auto fail = [&](int error) {
        ::unlinkat(dir.fd, name.constData(), 0);
        return writeError(error);
    };
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(out.fd, buffer.constData() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return fail(errno);
            done += w;
        }
    }
    if (::close(out.release()) != 0)
        return fail(errno);
    return {};
}

bool isSafeFileName(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0));
}

} // namespace vintrel
