/*
 * Reads recordings out of a folder tree: a subfolder of the root counts as a recording when its
 * info.json parses and has the expected fields. Nothing is cached but the root path, so every
 * query opens the root again and then goes down by descriptor, from root to folder to file. That
 * keeps the checks and the reads on the same directory even if a path is renamed meanwhile. Names
 * that come from outside pass isPlainName before they are opened, and failures come back as an
 * empty result.
 */
#include "recordingstore.h"

#include "Vintrel/shared/filelimits.h"

#include <QDateTime>
#include <QFileInfo>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

namespace {
// The same caps as the app's, so both list the same recordings and read the
// same part of a long text.
constexpr qint64 kInfoLimit = vintrel::kInfoFileLimit;
// A text over this limit is shortened, but an info.json over its own is refused: readText hands
// readAt a cut flag and load does not.
constexpr qint64 kTextLimit = vintrel::kTextFileLimit;

// Bytes of a whole UTF-8 text that the cut at the end of `bytes` left whole.
qsizetype wholeUtf8(const QByteArray &bytes)
{
    // Steps back over continuation bytes to the lead byte of the last character and compares the
    // length it announces with what is there. A tail of E3 81 gives back = 1 and length 3, more
    // than 2, so both bytes are dropped; E3 81 82 gives back = 2 and stays.
    qsizetype end = bytes.size();
    qsizetype back = 0;
    while (back < 4 && end - back > 0 && (uchar(bytes.at(end - back - 1)) & 0xC0) == 0x80)
        ++back;
    if (end - back > 0) {
        const uchar lead = uchar(bytes.at(end - back - 1));
        const qsizetype length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length > back + 1)
            return end - back - 1;
    }
    return end;
}
// The order matters: summaryNames returns these first, in this sequence.
const QStringList kTemplates = {QStringLiteral("録音メモ"), QStringLiteral("議事録"), QStringLiteral("やることだけ"),
                                QStringLiteral("3行まとめ"), QStringLiteral("考えの整理")};

// Owns one descriptor and closes it at the end of the scope. A negative value is accepted, so the
// result of a failed open can be wrapped at once and tested afterwards.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, perhaps after it was given to another file.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// A missing key, null and an empty array all pass; one element that is not a string fails the
// whole list.
bool optionalListOk(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isArray())
        return false;
    const QJsonArray a = v.toArray();
    return std::all_of(a.begin(), a.end(), [](const QJsonValue &item) { return item.isString(); });
}

bool optionalStringOk(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isUndefined() || v.isNull() || v.isString();
}

QDateTime localDate(double referenceSeconds)
{
    const double ms = 978307200000.0 + referenceSeconds * 1000.0;
    // NaN and infinities are treated like 0 seconds. The clamp keeps the conversion to qint64
    // within range, which would otherwise be undefined for huge values.
    const double clamped = std::clamp(std::isfinite(ms) ? ms : 978307200000.0, -8.0e15, 8.0e15);
    return QDateTime::fromMSecsSinceEpoch(qint64(clamped), Qt::UTC).toLocalTime();
}
} // namespace

QString defaultRecordingsRoot()
{
    // Only worked out, never created: this server writes nothing.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/TamselWard/recordings");
}

QString dateText(double referenceSeconds)
{
    return QLocale(QLocale::Japanese, QLocale::Japan).toString(localDate(referenceSeconds), QStringLiteral("yyyy年M月d日(ddd) H:mm"));
}

QString isoDate(double referenceSeconds)
{
    const QDateTime local = localDate(referenceSeconds);
    // Qt writes no offset for a plain local time, so the value is moved to a fixed offset first;
    // the text then ends in something like +09:00.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

RecordingStore::RecordingStore(const QString &root)
{
    // The root itself may be a link (a library moved to another disk); what
    // lies inside it may not.
    const QString canonical = QFileInfo(root).canonicalFilePath();
    // canonicalFilePath is empty when the path does not exist; the given path is then kept, so
    // opening it can still succeed later.
    m_root = canonical.isEmpty() ? root : canonical;
}

bool RecordingStore::isPlainName(const QString &name)
{
    // Without a slash or a dot name, openat cannot leave the given directory. A NUL would end the
    // C string early and open a different name from the one checked.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0))
        && name.size() <= 255;
}

int RecordingStore::openRoot() const
{
    return ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int RecordingStore::openFolder(int rootFd, const QString &id) const
{
    // Accepting a negative rootFd lets callers pass on a failed openRoot unchecked. The name check
    // is needed as well, since O_NOFOLLOW guards only the last part of a path.
    if (rootFd < 0 || !isPlainName(id))
        return -1;
    // O_NOFOLLOW: a link named like a recording is not a recording.
    return ::openat(rootFd, QFile::encodeName(id).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// With a limit of 100, a file of 150 bytes gives nullopt when cut is null, otherwise its first 100
// bytes with *cut set to true. An early failure leaves *cut untouched, so the caller must
// initialise it.
std::optional<QByteArray> RecordingStore::readAt(int dirFd, const QString &fileName, qint64 limit, bool *cut)
{
    if (dirFd < 0 || !isPlainName(fileName))
        return std::nullopt;
    // O_NONBLOCK keeps a planted FIFO from hanging the server.
    Fd fd(::openat(dirFd, QFile::encodeName(fileName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0)
        return std::nullopt;
    struct stat st {};
    // Checked on the open descriptor, so the type and size belong to the very file that is read.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || (!cut && st.st_size > limit))
        return std::nullopt;
    if (cut)
        *cut = st.st_size > limit;
    QByteArray data;
    data.resize(qsizetype(std::min<qint64>(st.st_size, limit)));
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd.fd, data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        // The file shrank after fstat; truncate below removes the unfilled rest of the buffer.
        if (n == 0)
            break;
        done += n;
    }
    data.truncate(done);
    return data;
}

std::optional<RecordingInfo> RecordingStore::load(int rootFd, const QString &id) const
{
    Fd folder(openFolder(rootFd, id));
    if (folder.fd < 0)
        return std::nullopt;
    const std::optional<QByteArray> bytes = readAt(folder.fd, QStringLiteral("info.json"), kInfoLimit);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    if (!o.value(QLatin1String("id")).isString() || !o.value(QLatin1String("title")).isString()
        || !o.value(QLatin1String("date")).isDouble() || !o.value(QLatin1String("duration")).isDouble()
        || !o.value(QLatin1String("audioName")).isString())
        return std::nullopt;
    if (!optionalListOk(o, "tracks") || !optionalListOk(o, "attendees") || !optionalStringOk(o, "calendarTitle")
        || !optionalListOk(o, "tags") || !optionalStringOk(o, "group"))
        return std::nullopt;
    RecordingInfo r;
    // The folder name is the id used everywhere; the "id" inside the JSON only has to be a string.
    r.id = id;
    r.title = o.value(QLatin1String("title")).toString();
    r.date = o.value(QLatin1String("date")).toDouble();
    r.duration = o.value(QLatin1String("duration")).toDouble();
    r.info = o;
    return r;
}

QList<RecordingInfo> RecordingStore::list() const
{
    QList<RecordingInfo> out;
    Fd root(openRoot());
    if (root.fd < 0)
        return out;
    // closedir also closes the descriptor it was given, so the listing gets a duplicate and
    // root.fd stays open for the load calls.
    const int listFd = ::dup(root.fd);
    if (listFd < 0)
        return out;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return out;
    }
    QStringList names;
    while (dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (isPlainName(name))
            names << name;
    }
    ::closedir(dir);
    for (const QString &name : names) {
        if (auto r = load(root.fd, name))
            out << *r;
    }
    // Newest first; equal dates fall back to descending id, so the order does not depend on
    // readdir.
    std::stable_sort(out.begin(), out.end(), [](const RecordingInfo &a, const RecordingInfo &b) {
        return a.date != b.date ? a.date > b.date : a.id > b.id;
    });
    return out;
}

std::optional<RecordingInfo> RecordingStore::find(const QString &id) const
{
    if (!isPlainName(id))
        return std::nullopt;
    Fd root(openRoot());
    return load(root.fd, id);
}

std::optional<QString> RecordingStore::readText(const QString &id, const QString &fileName, bool *cut) const
{
    Fd root(openRoot());
    Fd folder(openFolder(root.fd, id));
    bool longer = false;
    const std::optional<QByteArray> bytes = readAt(folder.fd, fileName, kTextLimit, &longer);
    if (cut)
        *cut = longer;
    if (!bytes)
        return std::nullopt;
    // Only a shortened text is trimmed to whole characters; half a character would otherwise
    // decode to a replacement mark.
    return QString::fromUtf8(longer ? bytes->left(wholeUtf8(*bytes)) : *bytes);
}

bool RecordingStore::hasFile(const QString &id, const QString &fileName) const
{
    Fd root(openRoot());
    Fd folder(openFolder(root.fd, id));
    if (folder.fd < 0 || !isPlainName(fileName))
        return false;
    struct stat st {};
    return ::fstatat(folder.fd, QFile::encodeName(fileName).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(st.st_mode);
}

QStringList RecordingStore::summaryNames(const QString &id) const
{
    Fd root(openRoot());
    Fd folder(openFolder(root.fd, id));
    if (folder.fd < 0)
        return {};
    const int listFd = ::dup(folder.fd);
    DIR *dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return {};
    }
    QStringList found;
    while (dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!name.startsWith(QStringLiteral("summary_")) || !name.endsWith(QStringLiteral(".md")))
            continue;
        struct stat st {};
        if (::fstatat(folder.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // 8 is the length of "summary_" and 3 that of ".md": "summary_議事録.md" has 14 characters,
        // so mid(8, 3) gives 議事録. "summary_.md" gives an empty name and is skipped.
        const QString templateName = name.mid(8, name.size() - 8 - 3);
        if (!templateName.isEmpty())
            found << templateName;
    }
    ::closedir(dir);
    QStringList ordered;
    for (const QString &t : kTemplates) {
        // removeAll also takes the name out of found, so what remains is only the other templates,
        // which follow in sorted order.
        if (found.removeAll(t) > 0)
            ordered << t;
    }
    found.sort();
    return ordered + found;
}

} // namespace tamsel
