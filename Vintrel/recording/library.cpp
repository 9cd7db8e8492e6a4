#include "library.h"

#include "Vintrel/platform/mediainfo.h"
#include "Vintrel/platform/trash.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>
#include <algorithm>
#include <numeric>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <sys/stat.h>

namespace vintrel {

namespace {
const QString kInfoName = QStringLiteral("info.json");
const QString kMemoName = QStringLiteral("memo.txt");

// True for anything of that name, a dangling symbolic link included.
bool nameTaken(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Unicode scalar values after canonical composition: the same order on every
// machine, whatever the locale.
bool scalarLess(const QString &a, const QString &b)
{
    const QList<uint> x = a.toUcs4();
    const QList<uint> y = b.toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

struct CopyResult {
    QString error; // empty on success
    double duration = 0;
    // Set when the copy is in place: the record as written and read back.
    std::optional<Recording> stored;
    bool infoFailed = false;
};

// Runs on a worker: the copy of a large file and its probe never hold up the window.
CopyResult copyAndMeasure(const QString &source, const QString &target)
{
    CopyResult result;
    if (const Result<void> copied = copyFileInto(source, target); !copied) {
        result.error = copied.error().message;
        return result;
    }
    result.duration = mediaDuration(target).value_or(0.0);
    return result;
}

// name without its last "." and what follows; the extension is what follows.
void splitName(const QString &name, QString &stem, QString &extension)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1) {
        stem = name.left(dot);
        extension = name.mid(dot + 1);
    } else {
        stem = name;
        extension.clear();
    }
}
} // namespace

Library::Library(QObject *parent) : QObject(parent) {}

Library::~Library()
{
    // A title write in flight ends before what it uses goes.
    m_diskWrites.waitForFinished();
}

QString Library::root()
{
    return recordingsRoot();
}

QString Library::newRecordingId(const QDateTime &date)
{
    const QString base = posixDate(date, QStringLiteral("yyyy-MM-dd_HHmmss"));
    const QString folder = root() + u'/';
    QString candidate = base;
    for (int n = 2; nameTaken(folder + candidate); ++n)
        candidate = base + u'_' + QString::number(n);
    return candidate;
}

void Library::setMessage(const QString &message)
{
    if (m_message == message)
        return;
    m_message = message;
    emit messageChanged();
}

namespace {
// One folder's record from its info.json as read, or nothing when it does
// not decode.
std::optional<Recording> decodeRecord(const QString &name, const std::optional<QByteArray> &bytes)
{
    if (!bytes)
        return std::nullopt;
    std::optional<Recording> record = Recording::decode(*bytes);
    if (!record)
        return std::nullopt;
    // The folder name is the id: a folder copied in the file manager keeps
    // the id of its original inside, and a stored id is never a path.
    record->id = name;
    return record;
}

// A save still being assembled is never a recording.
bool mayBeRecording(const QString &name)
{
    return isSafeFileName(name) && !name.startsWith(Library::savingPrefix());
}

// One folder's record, or nothing when it has no readable, decodable info.json.
std::optional<Recording> loadRecord(const QString &folder, const QString &name)
{
    if (!mayBeRecording(name))
        return std::nullopt;
    // A linked folder, a FIFO or an oversized info.json is no recording.
    return decodeRecord(name, readFileBytes(folder + u'/' + name + u'/' + kInfoName, kInfoFileLimit));
}

// The same with the root open as `rootFd`: the many reads of a whole
// library walk no path from the top again (any thread).
std::optional<Recording> loadRecordBelow(int rootFd, const QString &name)
{
    if (!mayBeRecording(name))
        return std::nullopt;
    return decodeRecord(name, readFileBytesBelow(rootFd, QFile::encodeName(name + u'/' + kInfoName), kInfoFileLimit));
}

// The entries of `folder` in the order the file system returns them, and
// how many of them have names that are not UTF-8: Qt cannot name those (it
// makes a different name of them), so they can be neither read nor listed.
// One pass of readdir: a listing through QDir looks at every entry again.
struct Listing {
    QStringList names;
    int undecodable = 0;
};
Listing listRoot(const QString &folder)
{
    Listing listing;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return listing;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QString decoded = QString::fromUtf8(name);
        if (decoded.toUtf8() != name)
            ++listing.undecodable;
        else
            listing.names << decoded;
    }
    ::closedir(dir);
    return listing;
}

struct Loaded {
    QList<Recording> items;
    int undecodable = 0;
    // Only the newest, handed out while the rest is read.
    bool newest = false;
};

// The newest recordings handed out before the rest is read.
constexpr qsizetype kFirstPart = 1000;

// Any thread. The folders are read in parallel on `pool` (the calling
// thread takes part, so this never waits on a pool it is itself running on).
// With `first`, the folders are read newest first by name (an id is its
// folder's date) and the newest are handed to `first` before the rest is read.
Loaded loadAll(const QString &folder, QThreadPool *pool = pools::files(),
               const std::function<void(QList<Recording>)> &first = {})
{
    const Listing listing = listRoot(folder);
    const QStringList &names = listing.names;
    // Closed when the last read is done (every read below waits for its chunks).
    struct Root {
        int fd;
        ~Root()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } root{::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (root.fd < 0)
        return {{}, listing.undecodable};
    // Positions in the listing, in the order they are read.
    QList<qsizetype> order(names.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    if (first)
        std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return names.at(b) < names.at(a); });
    using Read = std::pair<qsizetype, Recording>; // the record and its place in the listing
    auto read = [&](qsizetype from, qsizetype to) {
        constexpr qsizetype kChunk = 128;
        QList<QList<qsizetype>> chunks;
        for (qsizetype i = from; i < to; i += kChunk)
            chunks << order.mid(i, qMin(kChunk, to - i));
        QList<QList<Read>> parts =
            QtConcurrent::blockingMapped(pool, chunks, [rootFd = root.fd, &names](const QList<qsizetype> &chunk) {
                QList<Read> part;
                part.reserve(chunk.size());
                for (const qsizetype at : chunk)
                    if (std::optional<Recording> record = loadRecordBelow(rootFd, names.at(at)))
                        part.append({at, std::move(*record)});
                return part;
            });
        QList<Read> loaded;
        loaded.reserve(to - from);
        for (QList<Read> &part : parts)
            for (Read &read : part)
                loaded.append(std::move(read));
        return loaded;
    };
    // Later dates first; equal dates in the order of the listing. The
    // records are sorted by position and then moved once each: a record is
    // a dozen strings and lists, too many to move about in a sort.
    auto sorted = [](QList<Read> &&reads) {
        const QList<Read> &all = reads;
        std::vector<qsizetype> order(size_t(all.size()));
        std::iota(order.begin(), order.end(), qsizetype(0));
        std::sort(order.begin(), order.end(), [&all](qsizetype x, qsizetype y) {
            const Read &a = all.at(x);
            const Read &b = all.at(y);
            return a.second.date != b.second.date ? a.second.date > b.second.date : a.first < b.first;
        });
        QList<Recording> list;
        list.reserve(all.size());
        for (const qsizetype at : order)
            list.append(std::move(reads[at].second));
        return list;
    };
    const qsizetype firstCount = first ? qMin(kFirstPart, names.size()) : 0;
    QList<Read> loaded;
    loaded.reserve(names.size());
    if (firstCount > 0 && firstCount < names.size()) {
        loaded = read(0, firstCount);
        QList<Read> newest = loaded;
        first(sorted(std::move(newest)));
        loaded << read(firstCount, names.size());
    } else {
        loaded = read(0, names.size());
    }
    return {sorted(std::move(loaded)), listing.undecodable};
}

// The names in the root that are not among `items`, and the ids of `items`
// whose folder is gone. Any thread.
struct RootDifference {
    QList<std::pair<QString, std::optional<Recording>>> appeared;
    QStringList gone;
};
RootDifference compareRoot(const QString &folder, const QList<Recording> &items)
{
    const QStringList names = listRoot(folder).names;
    const QSet<QString> present(names.begin(), names.end());
    QSet<QString> known;
    known.reserve(items.size());
    RootDifference difference;
    for (const Recording &r : items) {
        known.insert(r.id);
        if (!present.contains(r.id))
            difference.gone << r.id;
    }
    for (const QString &name : names)
        if (!known.contains(name))
            difference.appeared.append({name, loadRecord(folder, name)});
    return difference;
}
} // namespace

void Library::reload()
{
    if (m_items.size() >= kBackgroundReload) {
        startReload();
        return;
    }
    ++m_reloadGeneration;
    m_reloading = false;
    Loaded loaded = loadAll(root());
    applyReload(std::move(loaded.items), loaded.undecodable);
}

void Library::loadInBackground()
{
    startReload(true);
}

void Library::startReload(bool firstRead)
{
    const quint64 generation = ++m_reloadGeneration;
    m_reloading = true;
    // The first read shows the newest recordings as soon as they are read,
    // and takes the search threads too (no search has anything to do yet).
    const bool early = firstRead && m_items.isEmpty();
    auto *watcher = new QFutureWatcher<Loaded>(this);
    // Handed back through the event loop even when the read is done before
    // this returns: the caller's code after this call runs first.
    connect(watcher, &QFutureWatcherBase::resultReadyAt, this, [this, watcher, generation](int at) {
        Loaded loaded = watcher->resultAt(at);
        if (generation != m_reloadGeneration)
            return;
        if (loaded.newest) {
            if (!m_items.isEmpty())
                return;
            m_items = std::move(loaded.items);
            emit itemsReloaded();
            emit itemsChanged();
            return;
        }
        m_reloading = false;
        applyReload(std::move(loaded.items), loaded.undecodable);
    });
    connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);
    watcher->setFuture(QtConcurrent::run(pools::files(), [folder = root(), early](QPromise<Loaded> &promise) {
        std::function<void(QList<Recording>)> first;
        if (early)
            first = [&promise](QList<Recording> newest) { promise.addResult(Loaded{std::move(newest), 0, true}); };
        promise.addResult(loadAll(folder, early ? pools::search() : pools::files(), first));
    }));
}

void Library::applyReload(QList<Recording> loaded, int undecodable)
{
    m_items = std::move(loaded);
    m_loaded = true;
    // Said, not skipped in silence: the user can rename such a folder.
    if (undecodable > 0)
        setMessage(QStringLiteral("名前を読めないフォルダが%1個あり、一覧に出していません（フォルダ名をUTF-8に直すと出ます）")
                       .arg(undecodable));
    const QSet<QString> again = std::exchange(m_refreshedWhileLoading, {});
    emit itemsReloaded();
    emit itemsChanged();
    // Saved, edited or removed while the folder was being read: the read may
    // have seen it before that.
    for (const QString &id : again)
        refresh(id);
    watchRoot();
}

void Library::refresh(const QString &id)
{
    if (id.isEmpty())
        return;
    // Nothing read yet: there is no list to change one record of.
    if (m_reloadGeneration == 0) {
        reload();
        return;
    }
    if (m_reloading)
        m_refreshedWhileLoading.insert(id);
    // Read on a worker, after the disk work asked for before.
    queueDisk(id, {}, QString());
}

void Library::applyRead(const QString &id, std::optional<Recording> record)
{
    if (m_reloadGeneration == 0) {
        reload();
        return;
    }
    if (m_reloading)
        m_refreshedWhileLoading.insert(id);
    applyRecord(id, std::move(record));
}

std::optional<Recording> Library::readRecord(const QString &id)
{
    return loadRecord(root(), id);
}

void Library::applyRecord(const QString &id, std::optional<Recording> record)
{
    // Looked for through const iterators: the list is shared with the views,
    // and a mutable look would copy every record before anything changed.
    const auto at = std::find_if(m_items.cbegin(), m_items.cend(), [&](const Recording &r) { return r.id == id; });
    const qsizetype index = at == m_items.cend() ? -1 : at - m_items.cbegin();
    if (!record) {
        if (index < 0)
            return;
        m_items.removeAt(index);
        emit itemRemoved(id);
        emit itemsChanged();
        return;
    }
    if (index >= 0 && m_items.at(index) == *record)
        return;
    if (index >= 0 && m_items.at(index).date == record->date) {
        // Same date, same place: changed where it stands.
        m_items[index] = std::move(*record);
        emit itemChanged(id);
        emit itemsChanged();
        return;
    }
    if (index >= 0)
        m_items.removeAt(index);
    // Newest first; among equal dates a newcomer goes last.
    const auto place = std::upper_bound(m_items.cbegin(), m_items.cend(), *record,
                                        [](const Recording &a, const Recording &b) { return a.date > b.date; });
    m_items.insert(place - m_items.cbegin(), *record);
    if (index >= 0)
        emit itemChanged(id);
    else
        emit itemAdded(id);
    emit itemsChanged();
}

void Library::watchRoot()
{
    const QString folder = root();
    if (!m_watcher) {
        m_watcher = new QFileSystemWatcher(this);
        m_rootSettle = new QTimer(this);
        m_rootSettle->setSingleShot(true);
        // A restore or a copy of many folders is one look, not one per folder.
        m_rootSettle->setInterval(150);
        connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_rootSettle, qOverload<>(&QTimer::start));
        connect(m_rootSettle, &QTimer::timeout, this, &Library::rootChanged);
    }
    if (m_watcher->directories().contains(folder))
        return;
    // Not there yet: its parent is watched until it is made.
    if (!m_watcher->directories().isEmpty())
        m_watcher->removePaths(m_watcher->directories());
    if (QFileInfo(folder).isDir())
        m_watcher->addPath(folder);
    else if (QFileInfo(QFileInfo(folder).path()).isDir())
        m_watcher->addPath(QFileInfo(folder).path());
}

void Library::rootChanged()
{
    watchRoot();
    if (m_reloading)
        return; // the reload reads the folder as it is now
    if (m_scanning) {
        m_scanAgain = true;
        return;
    }
    m_scanning = true;
    QtConcurrent::run(pools::files(), compareRoot, root(), m_items).then(this, [this](const RootDifference &difference) {
        m_scanning = false;
        if (std::exchange(m_scanAgain, false)) {
            rootChanged();
            return;
        }
        // A whole library put back is read again as a whole.
        if (difference.appeared.size() + difference.gone.size() > 64) {
            reload();
            return;
        }
        for (const QString &id : difference.gone)
            applyRecord(id, std::nullopt);
        bool again = false;
        for (const auto &[id, record] : difference.appeared) {
            if (record) {
                m_unreadableTries.remove(id);
                applyRecord(id, record);
            } else if (m_unreadableTries[id]++ < 3) {
                again = true;
            }
        }
        // A folder copied in file by file has its info.json a moment later
        // (its own writes do not reach the root's watch).
        if (again)
            QTimer::singleShot(1000, this, &Library::rootChanged);
    });
}

void Library::noteTextsChanged(const QString &id)
{
    emit textsChanged(id);
}

QStringList Library::groups() const
{
    // Canonically equal names are one folder; the first spelling met is shown.
    QList<std::pair<QString, QString>> found; // normalised, as stored
    // Years of meetings share a few folders: each spelling is looked at once.
    QSet<QString> met;
    for (const Recording &r : m_items) {
        if (!r.group || met.contains(*r.group))
            continue;
        met.insert(*r.group);
        const QString key = r.group->normalized(QString::NormalizationForm_C);
        if (std::none_of(found.begin(), found.end(), [&](const auto &f) { return f.first == key; }))
            found.append({key, *r.group});
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return scalarLess(a.first, b.first); });
    QStringList result;
    for (const auto &f : found)
        result << f.second;
    return result;
}

void Library::importFile(const QString &path, Done done)
{
    auto fail = [this, done](const QString &reason) {
        setMessage(QStringLiteral("取り込めませんでした：") + reason);
        if (done)
            done(std::nullopt);
    };

    // Only a regular file: a named pipe would block a worker forever, a
    // device would fill the disk, a folder would leave an empty recording.
    struct stat source {};
    if (::stat(QFile::encodeName(path).constData(), &source) != 0) {
        fail(fileErrorReason(errno));
        return;
    }
    if (!S_ISREG(source.st_mode)) {
        fail(S_ISDIR(source.st_mode) ? QStringLiteral("フォルダは取り込めません")
                                     : QStringLiteral("ふつうのファイルではありません"));
        return;
    }

    const QFileInfo info(path);
    QDateTime date = info.birthTime();
    if (!date.isValid())
        date = QDateTime::currentDateTime();

    Recording record;
    record.id = newRecordingId(date);
    QString extension;
    splitName(info.fileName(), record.title, extension);
    record.audioName = QStringLiteral("audio.") + (extension.isEmpty() ? QStringLiteral("m4a") : extension.toLower());
    record.setDateTime(date);

    const QString folder = root() + u'/' + record.id;
    QDir().mkpath(root());
    // mkdir, not mkpath: a name taken since newRecordingId must fail, not be shared.
    if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0) {
        fail(fileErrorReason(errno));
        return;
    }
    const QString target = folder + u'/' + record.audioName;

    // The copy, its probe and the write of info.json (with its fsync) on a worker.
    QFuture<CopyResult> copying = QtConcurrent::run(pools::saving(), [path, target, record]() mutable {
        CopyResult result = copyAndMeasure(path, target);
        if (!result.error.isEmpty())
            return result;
        record.duration = result.duration;
        if (const Result<void> written = writeFileAtomically(record.filePath(kInfoName), record.encode()); !written) {
            result.error = written.error().message;
            return result;
        }
        result.stored = loadRecord(root(), record.id);
        return result;
    });
    copying.then(this, [this, record, done, fail, folder](const CopyResult &result) mutable {
        if (!result.error.isEmpty()) {
            // Without its info.json the recording would never show up.
            QDir(folder).removeRecursively();
            fail(result.error);
            return;
        }
        record.duration = result.duration;
        applyRead(record.id, result.stored);
        setMessage(QString());
        if (done)
            done(record);
    });
}

namespace {
// Read, change one field, write back atomically. Nothing when the recording's
// folder is gone (no folder is ever made here); otherwise the reason of a
// failure, or an empty text.
QString updateStored(const Recording &recording, const std::function<void(Recording &)> &change)
{
    const QString path = recording.filePath(kInfoName);
    // A folder that is gone, or a link in its place, is not changed.
    if (path.isEmpty() || !isPlainFolder(recording.folderPath()) || !nameTaken(path))
        return QString();
    std::optional<Recording> stored;
    if (const std::optional<QByteArray> bytes = readFileBytes(path, kInfoFileLimit))
        stored = Recording::decode(*bytes);
    if (!stored)
        return QStringLiteral("録音の情報（info.json）を読めませんでした");
    stored->id = recording.id;
    change(*stored);
    const Result<void> written = writeFileAtomically(path, stored->encode());
    return written ? QString() : written.error().message;
}
} // namespace

void Library::changeStored(const Recording &given, const std::function<void(Recording &)> &change,
                           const QString &failurePrefix)
{
    // A copy: the caller's may be the very record in items that changes below.
    const Recording recording = given;
    // Shown at once: the record in the list takes the change now.
    const auto at =
        std::find_if(m_items.cbegin(), m_items.cend(), [&](const Recording &r) { return r.id == recording.id; });
    if (at != m_items.cend()) {
        Recording changed = *at;
        change(changed);
        if (!(changed == *at))
            applyRecord(recording.id, changed);
    }
    queueDisk(recording.id, [recording, change] { return updateStored(recording, change); }, failurePrefix);
}

void Library::queueDisk(const QString &id, std::function<QString()> work, const QString &failurePrefix)
{
    // Done in the order asked, one at a time; the record is read back so
    // that the list ends as the disk is.
    struct Done {
        QString failure;
        std::optional<Recording> stored;
    };
    auto step = [id, work] {
        Done done;
        if (work)
            done.failure = work();
        done.stored = loadRecord(root(), id);
        return done;
    };
    // After the one still running, if any (a future never started counts as
    // cancelled and would take its followers with it).
    QFuture<Done> stepped = m_diskWrites.isFinished() ? QtConcurrent::run(pools::files(), step)
                                                      : m_diskWrites.then(pools::files(), step);
    m_diskWrites = QFuture<void>(stepped);
    const quint64 serial = ++m_diskSerials[id];
    m_writes = stepped.then(this, [this, id, serial, failurePrefix](const Done &done) {
        if (!done.failure.isEmpty())
            setMessage(failurePrefix + done.failure);
        // A later step on the same recording reads it back itself.
        if (m_diskSerials.value(id) != serial)
            return;
        m_diskSerials.remove(id);
        if (m_reloading)
            m_refreshedWhileLoading.insert(id);
        applyRecord(id, done.stored);
    });
}

void Library::finishWrites()
{
    // The last step runs on this thread: let the event loop turn until it has.
    while (!m_writes.isFinished())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
}

void Library::setGroup(const Recording &recording, const QString &name)
{
    // Only the folder changes: what else is on disk may be newer than the caller's copy.
    const QString trimmed = trimBlanks(name);
    changeStored(
        recording,
        [trimmed](Recording &stored) {
            if (trimmed.isEmpty())
                stored.group.reset();
            else
                stored.group = trimmed;
        },
        QStringLiteral("フォルダを変更できませんでした："));
}

void Library::setTitle(const Recording &recording, const QString &title)
{
    changeStored(
        recording, [title](Recording &stored) { stored.title = title; }, QStringLiteral("題名を変更できませんでした："));
}

void Library::setTags(const Recording &recording, const std::optional<QStringList> &tags)
{
    changeStored(
        recording, [tags](Recording &stored) { stored.tags = tags; }, QStringLiteral("タグを変更できませんでした："));
}

Result<void> Library::writeMemoFile(const Recording &recording, const QString &text)
{
    const QString path = recording.filePath(kMemoName);
    if (path.isEmpty())
        return {};
    if (trimBlanksAndNewlines(text).isEmpty()) {
        removePlainFile(path);
        return {};
    }
    return writeFileAtomically(path, text.toUtf8());
}

void Library::saveMemo(const Recording &recording, const QString &text)
{
    const Result<void> written = writeMemoFile(recording, text);
    if (!written)
        setMessage(QStringLiteral("メモを保存できませんでした：") + written.error().message);
    noteTextsChanged(recording.id);
}

void Library::trash(const Recording &recording)
{
    // Gone from the list at once; moved on a worker (it is back, with the
    // reason, if the move fails). Taken first: the caller's record may be
    // the one in items that goes.
    const QString id = recording.id;
    const QString folder = recording.folderPath();
    applyRecord(id, std::nullopt);
    queueDisk(
        id,
        [folder] {
            if (folder.isEmpty() || !nameTaken(folder))
                return QString();
            const Result<QString> moved = moveToTrash(folder);
            return moved ? QString() : moved.error().message;
        },
        QStringLiteral("ゴミ箱に移せませんでした："));
}

} // namespace vintrel
