// Saving a finished capture as a recording, and the mix of its tracks.
#include "librarysave.h"

#include "calendarlink.h"
#include "library.h"
#include "slide.h"

#include "Vintrel/platform/audiomixer.h"
#include "Vintrel/platform/mediainfo.h"
#include "meetingrecorder.h"

#include "Vintrel/shared/filelimits.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/folderclaim.h"
#include "Vintrel/shared/killpoint.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QtConcurrent>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

namespace {

const QStringList trackNames = {QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
// A track file that received no audio holds only its header.
constexpr qint64 emptyTrackBytes = 4096;
// A recording is assembled under a hidden name in the recordings folder and
// renamed into place whole: the library never sees it half-made.
const QString stagingPrefix = Library::savingPrefix();
const QString memoName = QStringLiteral("memo.txt");

QByteArray encodedPath(const QString &path)
{
    return QFile::encodeName(path);
}

// The same inode under a second name costs no space and no time when the
// capture and the library share a file system; elsewhere the bytes are
// copied. Only our own capture's files are linked: nobody changes them.
Result<void> linkOrCopy(const QString &from, const QString &to, bool mayLink)
{
    if (mayLink && ::link(encodedPath(from).constData(), encodedPath(to).constData()) == 0)
        return {};
    return copyFileInto(from, to);
}

bool sameFileSystem(const QString &a, const QString &b)
{
    struct stat x {}, y {};
    return ::stat(encodedPath(a).constData(), &x) == 0 && ::stat(encodedPath(b).constData(), &y) == 0
        && x.st_dev == y.st_dev;
}

// Bytes of the plain files under `folder` (the slides).
qint64 folderBytes(const QString &folder)
{
    qint64 total = 0;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            continue;
        total += entry.isDir() ? folderBytes(entry.filePath()) : entry.size();
    }
    return total;
}

QString megabytes(qint64 bytes)
{
    return QString::number((bytes + 1024 * 1024 - 1) / (1024 * 1024));
}

QString spaceFailure(qint64 available, qint64 needed)
{
    return QStringLiteral("録音をコピーできません（ディスクの空きが足りません。空き ")
        + QString::number(available / (1024 * 1024)) + QStringLiteral(" MB、必要 ") + megabytes(needed)
        + QStringLiteral(" MB）");
}

// `from` into `to` (made first); failures are left to the caller to ignore.
bool copyFolder(const QString &from, const QString &to, bool mayLink)
{
    if (!QDir().mkpath(to))
        return false;
    bool ok = true;
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString target = to + u'/' + entry.fileName();
        // Links and anything but plain files and folders stay behind (and
        // the capture with them, as for any file not copied).
        if (entry.isSymLink())
            ok = false;
        else if (entry.isDir())
            ok = copyFolder(entry.filePath(), target, mayLink) && ok;
        else
            ok = isPlainFile(entry.filePath()) && linkOrCopy(entry.filePath(), target, mayLink).ok() && ok;
    }
    return ok;
}

struct StagedTracks {
    QStringList kept;
    QString error; // empty on success
    bool slides = false;
    bool slidesComplete = true;
    // The capture's memo file holds something that cannot be read as the
    // memo (not UTF-8, or too large): the capture stays for it.
    bool oddMemo = false;
};

// On a worker: the tracks of an hour-long meeting are large.
StagedTracks stageTracks(const QString &capture, const QString &target, bool memoGiven, bool ownCapture)
{
    StagedTracks result;
    QList<QPair<QString, qint64>> wanted;
    for (const QString &name : trackNames) {
        const QString path = capture + u'/' + name;
        struct stat st {};
        if (::lstat(encodedPath(path).constData(), &st) != 0)
            continue; // no such track
        // A link or a FIFO in its place is never followed or read: the save
        // fails and the capture stays for the user to look at.
        if (!isPlainFile(path)) {
            result.error = name + QStringLiteral(" をコピーできません（ふつうのファイルではないか、リンクです）");
            return result;
        }
        if (st.st_size > emptyTrackBytes)
            wanted.append({name, qint64(st.st_size)});
    }
    const QString memoPath = capture + u'/' + memoName;
    struct stat memoStat {};
    result.oddMemo = !memoGiven && ::lstat(encodedPath(memoPath).constData(), &memoStat) == 0 && memoStat.st_size > 0
        && !readUtf8File(memoPath);
    if (wanted.isEmpty())
        return result;
    const QString slides = capture + QStringLiteral("/slides");
    result.slides =
        !QDir(slides).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();

    // Across file systems everything is copied: the space for all of it is
    // looked for first, and the message names that total.
    const bool copying = !ownCapture || !sameFileSystem(capture, target);
    qint64 needed = 0;
    if (copying) {
        for (const auto &track : wanted)
            needed += track.second;
        if (result.slides)
            needed += folderBytes(slides);
        const QStorageInfo storage(target);
        if (storage.isValid() && storage.bytesAvailable() < needed) {
            result.error = spaceFailure(storage.bytesAvailable(), needed);
            return result;
        }
    }
    for (const auto &track : wanted) {
        const QString &name = track.first;
        if (const Result<void> placed = linkOrCopy(capture + u'/' + name, target + u'/' + name, !copying); !placed) {
            // A full disk reads as a failed write: say what it is.
            const QStorageInfo storage(target);
            if (copying && storage.isValid() && storage.bytesAvailable() < track.second)
                result.error = spaceFailure(storage.bytesAvailable(), needed);
            else
                result.error = name + QStringLiteral(" をコピーできません（") + placed.error().message + QStringLiteral("）");
            return result;
        }
        result.kept << name;
    }
    killPoint("save-staged");
    // Whatever was copied is still read; the capture keeps the rest.
    if (result.slides)
        result.slidesComplete = copyFolder(slides, target + QStringLiteral("/slides"), !copying);
    return result;
}

// fsync of every file and folder under `folder`, the folder last.
bool syncTree(const QString &folder)
{
    bool ok = true;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            continue;
        if (entry.isDir()) {
            ok = syncTree(entry.filePath()) && ok;
            continue;
        }
        const int fd = ::open(encodedPath(entry.filePath()).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            ok = false;
            continue;
        }
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
    }
    const int dir = ::open(encodedPath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    ok = ::fsync(dir) == 0 && ok;
    ::close(dir);
    return ok;
}

struct Finished {
    QString id;           // the name the recording got
    QString mixError;     // empty when audio.m4a was made
    QString lengthError;  // empty when its length is known
    QString infoError;    // empty when the recording was put in place
    QString memoError;    // empty when the memo was written (or there was none)
    double duration = 0;
    // The record as read back from its place.
    std::optional<Recording> stored;
};

// Renames the assembled folder into place under a free id (another save may
// have taken the first choice meanwhile); never over an existing name.
QString putInPlace(const QString &staging, const QString &firstId, const QDateTime &started, int &error)
{
    QString id = firstId;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString target = Library::root() + u'/' + id;
        if (::renameat2(AT_FDCWD, encodedPath(staging).constData(), AT_FDCWD, encodedPath(target).constData(),
                        RENAME_NOREPLACE)
            == 0)
            return id;
        error = errno;
        if (error != EEXIST)
            return QString();
        id = Library::newRecordingId(started);
    }
    return QString();
}

// Removes a capture whose recording is in place. capture.json goes early, as
// a removal cut short may leave the rest.
void removeCapture(const QString &capture)
{
    QFile::remove(capture + u'/' + MeetingRecorder::startedFileName());
    killPoint("save-removing");
    QDir(capture).removeRecursively();
}

// On a worker: mix, measure, store the memo and the record in the hidden
// folder, make all of it durable, and put it in place; only then does the
// capture go (`capture`, empty to keep it). All of it before the save
// reports back: an app that ends right after must leave no capture of a
// saved meeting for the next start to save again.
Finished finish(Recording record, const QString &staging, const QStringList &tracks, const QString &memo,
                const QString &capture, bool keepCapture, std::shared_ptr<FolderClaim> claim)
{
    Finished result;
    const QDateTime started = record.dateTime();
    const QString audio = staging + u'/' + record.audioName;
    if (!tracks.isEmpty()) {
        const Result<void> mixed = Library::mixTracks(tracks, audio);
        if (!mixed) {
            result.mixError = mixed.error().message;
        } else {
            const MixLength length = mixLength(audio, tracks);
            result.duration = length.seconds;
            result.lengthError = length.failure;
        }
    }
    killPoint("save-mixed");
    record.duration = result.duration;
    if (!trimBlanksAndNewlines(memo).isEmpty()) {
        if (const Result<void> memoWritten = writeFileAtomically(staging + u'/' + memoName, memo.toUtf8()); !memoWritten)
            result.memoError = memoWritten.error().message;
    }
    if (const Result<void> written = writeFileAtomically(staging + QStringLiteral("/info.json"), record.encode());
        !written) {
        result.infoError = written.error().message;
        return result;
    }
    killPoint("save-written");
    if (!syncTree(staging)) {
        result.infoError = fileErrorReason(errno);
        return result;
    }
    // A capture kept on purpose says so before the recording appears: the
    // next start then knows it is saved.
    if (keepCapture && !capture.isEmpty())
        (void)writeFileAtomically(capture + u'/' + Library::keptMarkName(), record.id.toUtf8());
    // The lock goes before the rename, so that it is not in the recording;
    // the claim's descriptor keeps the folder held until this returns.
    QFile::remove(staging + u'/' + FolderClaim::lockName());
    int error = 0;
    result.id = putInPlace(staging, record.id, started, error);
    if (result.id.isEmpty()) {
        result.infoError = fileErrorReason(error);
        return result;
    }
    killPoint("save-renamed");
    (void)syncTree(Library::root() + u'/' + result.id);
    if (const int root = ::open(encodedPath(Library::root()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        root >= 0) {
        (void)::fsync(root);
        ::close(root);
    }
    claim.reset();
    if (!keepCapture && !capture.isEmpty())
        removeCapture(capture);
    result.stored = Library::readRecord(result.id);
    killPoint("save-done");
    return result;
}

// On a worker, when a save fails: the hidden folder goes, and a memo that
// exists only in memory is written into the capture, which stays.
void abandon(const QString &staging, const QString &capture, const QString &memo)
{
    if (!staging.isEmpty() && QFileInfo(staging).fileName().startsWith(stagingPrefix) && !QFileInfo(staging).isSymLink())
        QDir(staging).removeRecursively();
    if (!capture.isEmpty() && isPlainFolder(capture) && !trimBlanksAndNewlines(memo).isEmpty())
        (void)writeFileAtomically(capture + u'/' + memoName, memo.toUtf8());
}

// Only our own capture folders are ever removed, never a folder someone
// handed in from elsewhere.
bool isCaptureFolder(const QString &folder)
{
    const QFileInfo info(folder);
    return info.fileName().startsWith(QStringLiteral("meeting-"))
        && QFileInfo(info.absolutePath()).canonicalFilePath() == QFileInfo(capturesFolder()).canonicalFilePath();
}

QString attendeeText(const QPair<QString, QString> &pair)
{
    return pair.first == pair.second ? pair.second : pair.first + QStringLiteral(" <") + pair.second + u'>';
}

// Recording folders of the library, hidden ones included.
QStringList rootEntries()
{
    return QDir(Library::root())
        .entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
}

} // namespace

MixLength mixLength(const QString &audio, const QStringList &tracks)
{
    if (const std::optional<double> seconds = mediaDuration(audio))
        return {*seconds, {}};
    std::optional<double> longest;
    for (const QString &track : tracks) {
        if (const std::optional<double> seconds = mediaDuration(track))
            longest = std::max(longest.value_or(0.0), *seconds);
    }
    if (longest)
        return {*longest, {}};
    return {0, QStringLiteral("録音は保存しましたが、再生用の音声（audio.m4a）の長さを測れませんでした")};
}

Result<void> Library::mixTracks(const QStringList &trackFiles, const QString &output)
{
    return mixAudioFiles(trackFiles, output);
}

void Library::save(const QString &captureFolder, const QString &title, const QDateTime &started,
                   const QString &memo, Done done)
{
    // The meeting ended when the save began; recognising the slides may take
    // minutes and must not stretch the calendar window into the next meeting.
    save(captureFolder, title, started, QDateTime::currentDateTime(), memo, std::move(done));
}

void Library::save(const QString &captureFolder, const QString &title, const QDateTime &started,
                   const QDateTime &ended, const QString &memo, Done done)
{
    Recording record;
    record.id = newRecordingId(started);
    record.title = title;
    record.setDateTime(started);
    record.duration = 0;
    record.audioName = QStringLiteral("audio.m4a");
    const bool ownCapture = isCaptureFolder(captureFolder);
    if (ownCapture)
        record.capture = QFileInfo(captureFolder).fileName();
    // Only our own capture is written to or removed.
    const QString capture = ownCapture ? captureFolder : QString();

    const QString keptAt = QStringLiteral("（録音は ") + QDir::toNativeSeparators(captureFolder)
        + QStringLiteral(" に残っています）");
    QString staging;
    std::shared_ptr<FolderClaim> claim;
    if (QDir().mkpath(root())) {
        for (int attempt = 0; attempt < 20 && !claim; ++attempt) {
            const QString candidate = root() + u'/' + stagingPrefix + record.id + u'-'
                + QString::number(QRandomGenerator::global()->generate64(), 36);
            if (::mkdir(encodedPath(candidate).constData(), 0755) != 0) {
                if (errno == EEXIST)
                    continue;
                break;
            }
            staging = candidate;
            claim = FolderClaim::take(candidate);
        }
    }
    const int madeError = errno;

    auto fail = [this, done, staging, capture, memo, keptAt](const QString &reason) {
        QtConcurrent::run(pools::saving(), abandon, staging, capture, memo).then(this, [this, done, reason, keptAt] {
            setMessage(QStringLiteral("会議の録音を保存できませんでした：") + reason + keptAt);
            if (done)
                done(std::nullopt);
        });
    };
    if (!claim) {
        fail(fileErrorReason(madeError ? madeError : EIO));
        return;
    }

    QFuture<StagedTracks> staged =
        QtConcurrent::run(pools::saving(), stageTracks, captureFolder, staging, !trimBlanksAndNewlines(memo).isEmpty(),
                          ownCapture);
    staged.then(this, [this, record, done, fail, captureFolder, capture, ended, memo, keptAt, staging,
                       claim](const StagedTracks &copied) mutable {
        if (!copied.error.isEmpty()) {
            fail(copied.error);
            return;
        }
        QStringList notes;
        if (copied.kept.isEmpty()) {
            // Without sound, a memo still becomes a recording; a memo file that
            // cannot be read keeps the capture, which the message names.
            if (trimBlanksAndNewlines(memo).isEmpty()) {
                const QString said = copied.oddMemo ? QStringLiteral("音が録れていませんでした") + keptAt
                                                    : QStringLiteral("音が録れていませんでした");
                QtConcurrent::run(pools::saving(), abandon, staging, QString(), QString()).then(this, [this, done, said] {
                    setMessage(said);
                    if (done)
                        done(std::nullopt);
                });
                return;
            }
            notes << QStringLiteral("音が録れていませんでした");
        }
        record.tracks = copied.kept;

        // A capture whose slides did not all arrive, or whose memo file could
        // not be read, is kept, and says where.
        if (!copied.slidesComplete)
            notes << QStringLiteral("録音は保存しましたが、画面の資料をコピーできませんでした") + keptAt;
        if (copied.oddMemo)
            notes << QStringLiteral("録音は保存しましたが、録音中のメモのファイルを読めませんでした") + keptAt;
        const bool keepCapture = !copied.slidesComplete || copied.oddMemo;

        auto mixAndStore = [this, record, done, fail, capture, ended, memo, notes, keepCapture, staging,
                            claim]() mutable {
            if (std::optional<CalendarEvent> event = CalendarLink::shared().matchEvent(record.dateTime(), ended)) {
                record.calendarTitle = event->title;
                if (event->title && !event->title->isEmpty())
                    record.title = *event->title;
                const QList<QPair<QString, QString>> pairs = CalendarLink::shared().attendees(*event);
                if (!pairs.isEmpty()) {
                    QStringList attendees;
                    for (const auto &pair : pairs)
                        attendees << attendeeText(pair);
                    record.attendees = attendees;
                }
            }
            QStringList tracks;
            for (const QString &name : *record.tracks)
                tracks << staging + u'/' + name;
            QFuture<Finished> finishing = QtConcurrent::run(pools::saving(), finish, record, staging, tracks, memo,
                                                            capture, keepCapture, claim);
            claim.reset();
            finishing.then(this, [this, record, done, fail, notes](const Finished &result) mutable {
                if (!result.infoError.isEmpty()) {
                    // Without info.json the recording would never show up.
                    fail(result.infoError);
                    return;
                }
                record.id = result.id;
                record.duration = result.duration;
                if (!result.memoError.isEmpty())
                    setMessage(QStringLiteral("メモを保存できませんでした：") + result.memoError);
                applyRead(record.id, result.stored);
                if (!result.mixError.isEmpty())
                    notes << QStringLiteral("録音は保存しましたが、再生用の音声（audio.m4a）を作れませんでした：")
                            + result.mixError;
                else if (!result.lengthError.isEmpty())
                    notes << result.lengthError;
                if (!notes.isEmpty())
                    setMessage(notes.join(u'\n'));
                if (done)
                    done(record);
            });
        };

        if (copied.slides)
            recognizeSlides(staging, this, [mixAndStore](QList<Slide>) mutable { mixAndStore(); });
        else
            mixAndStore();
    });
}

void Library::removeLeftovers()
{
    const QString base = root();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QString &name : rootEntries()) {
        const QString folder = base + u'/' + name;
        if (name.startsWith(stagingPrefix)) {
            // Held: a save of a process that still runs.
            if (FolderClaim::take(folder))
                QDir(folder).removeRecursively();
            continue;
        }
        // The temporary file of an atomic write cut short. One of a moment
        // ago may be another program's write in flight.
        const QFileInfoList temps = QDir(folder).entryInfoList({QStringLiteral(".*.tmp")},
                                                               QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &temp : temps) {
            if (!temp.isSymLink() && now - temp.lastModified().toSecsSinceEpoch() > 60)
                removePlainFile(temp.filePath());
        }
    }
}

QSet<QString> Library::savedCaptures()
{
    QSet<QString> names;
    const QString base = root();
    for (const QString &name : rootEntries()) {
        if (name.startsWith(stagingPrefix))
            continue;
        const std::optional<QByteArray> bytes = readFileBytes(base + u'/' + name + QStringLiteral("/info.json"), kInfoFileLimit);
        if (!bytes)
            continue;
        if (const std::optional<Recording> record = Recording::decode(*bytes); record && record->capture)
            names.insert(*record->capture);
    }
    return names;
}

} // namespace vintrel
