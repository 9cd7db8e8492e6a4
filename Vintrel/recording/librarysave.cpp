// Saving a finished capture as a recording, and the mix of its tracks.
#include "librarysave.h"

#include "calendarlink.h"
#include "library.h"
#include "slide.h"

#include "Vintrel/platform/audiomixer.h"
#include "Vintrel/platform/mediainfo.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/workpools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QStorageInfo>
#include <QtConcurrent>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace vintrel {

namespace {

const QStringList trackNames = {QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
// A track file that received no audio holds only its header.
constexpr qint64 emptyTrackBytes = 4096;

struct CopiedTracks {
    QStringList kept;
    QString error; // empty on success
    bool slides = false;
    bool slidesComplete = true;
};

// Copies `from` into `to` (made first); failures are left to the caller to ignore.
bool copyFolder(const QString &from, const QString &to)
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
            ok = copyFolder(entry.filePath(), target) && ok;
        else
            ok = isPlainFile(entry.filePath()) && copyFileInto(entry.filePath(), target).ok() && ok;
    }
    return ok;
}

// On a worker: the tracks of an hour-long meeting are large.
CopiedTracks copyTracks(const QString &capture, const QString &target)
{
    CopiedTracks result;
    for (const QString &name : trackNames) {
        const QString path = capture + u'/' + name;
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue; // no such track
        // A link or a FIFO in its place is never followed or read: the save
        // fails and the capture stays for the user to look at.
        if (!isPlainFile(path)) {
            result.error = name + QStringLiteral(" をコピーできません（ふつうのファイルではないか、リンクです）");
            return result;
        }
        if (st.st_size <= emptyTrackBytes)
            continue;
        if (const Result<void> copied = copyFileInto(path, target + u'/' + name); !copied) {
            // A full disk reads as a failed write: say what it is.
            const QStorageInfo storage(target);
            if (storage.isValid() && storage.bytesAvailable() < st.st_size)
                result.error = name + QStringLiteral(" をコピーできません（ディスクの空きが足りません。空き ")
                    + QString::number(storage.bytesAvailable() / (1024 * 1024)) + QStringLiteral(" MB、必要 ")
                    + QString::number((st.st_size + 1024 * 1024 - 1) / (1024 * 1024)) + QStringLiteral(" MB）");
            else
                result.error = name + QStringLiteral(" をコピーできません（") + copied.error().message + QStringLiteral("）");
            return result;
        }
        result.kept << name;
    }
    if (result.kept.isEmpty())
        return result;
    const QString slides = capture + QStringLiteral("/slides");
    if (!QDir(slides).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()) {
        // Whatever was copied is still read; the capture keeps the rest.
        result.slidesComplete = copyFolder(slides, target + QStringLiteral("/slides"));
        result.slides = true;
    }
    return result;
}

struct Finished {
    QString mixError;     // empty when audio.m4a was made
    QString lengthError;  // empty when its length is known
    QString infoError;    // empty when info.json was written
    QString memoError;    // empty when the memo was written (or there was none)
    double duration = 0;
};

// On a worker: mix, measure, and store the memo and the record; then the
// capture folder goes (`capture`, empty to keep it). All of it before the
// save reports back: an app that ends right after must leave no capture of
// a saved meeting for the next start to save again.
Finished finish(Recording record, const QStringList &tracks, const QString &memo, const QString &capture)
{
    Finished result;
    const QString audio = record.filePath(record.audioName);
    const Result<void> mixed = Library::mixTracks(tracks, audio);
    if (!mixed) {
        result.mixError = mixed.error().message;
    } else {
        const MixLength length = mixLength(audio, tracks);
        result.duration = length.seconds;
        result.lengthError = length.failure;
    }
    record.duration = result.duration;
    if (const Result<void> memoWritten = Library::writeMemoFile(record, memo); !memoWritten)
        result.memoError = memoWritten.error().message;
    const Result<void> written = writeFileAtomically(record.filePath(QStringLiteral("info.json")), record.encode());
    if (!written)
        result.infoError = written.error().message;
    else if (!capture.isEmpty())
        QDir(capture).removeRecursively();
    return result;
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

    const QString target = root() + u'/' + record.id;
    auto fail = [this, done, captureFolder, target](const QString &reason) {
        // A half-made recording folder would only take space the next try needs.
        if (!QFileInfo::exists(target + QStringLiteral("/info.json")) && QFileInfo(target).isDir()
            && !QFileInfo(target).isSymLink())
            QDir(target).removeRecursively();
        setMessage(QStringLiteral("会議の録音を保存できませんでした：") + reason + QStringLiteral("（録音は ")
                   + QDir::toNativeSeparators(captureFolder) + QStringLiteral(" に残っています）"));
        if (done)
            done(std::nullopt);
    };

    if (!QDir().mkpath(root()) || ::mkdir(QFile::encodeName(target).constData(), 0755) != 0) {
        const int err = errno;
        // Not ours to remove (it was there before, or never made).
        setMessage(QStringLiteral("会議の録音を保存できませんでした：") + fileErrorReason(err)
                   + QStringLiteral("（録音は ") + QDir::toNativeSeparators(captureFolder)
                   + QStringLiteral(" に残っています）"));
        if (done)
            done(std::nullopt);
        return;
    }

    QFuture<CopiedTracks> copying = QtConcurrent::run(pools::saving(), copyTracks, captureFolder, target);
    copying.then(this, [this, record, done, fail, captureFolder, ended, memo](const CopiedTracks &copied) mutable {
        if (!copied.error.isEmpty()) {
            fail(copied.error);
            return;
        }
        if (copied.kept.isEmpty()) {
            setMessage(QStringLiteral("音が録れていませんでした"));
            if (done)
                done(std::nullopt);
            return;
        }
        record.tracks = copied.kept;

        // A capture whose slides did not all arrive is kept, and says where.
        QStringList notes;
        if (!copied.slidesComplete)
            notes << QStringLiteral("録音は保存しましたが、画面の資料をコピーできませんでした（録音は ")
                    + QDir::toNativeSeparators(captureFolder) + QStringLiteral(" に残っています）");
        const bool keepCapture = !copied.slidesComplete;

        auto mixAndStore = [this, record, done, fail, captureFolder, ended, memo, notes, keepCapture]() mutable {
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
                tracks << record.filePath(name);
            // Everything is in the recording folder once info.json is.
            const QString removeAfter = !keepCapture && isCaptureFolder(captureFolder) ? captureFolder : QString();
            QFuture<Finished> finishing = QtConcurrent::run(pools::saving(), finish, record, tracks, memo, removeAfter);
            finishing.then(this, [this, record, done, fail, notes](const Finished &result) mutable {
                if (!result.infoError.isEmpty()) {
                    // Without info.json the recording would never show up.
                    fail(result.infoError);
                    return;
                }
                record.duration = result.duration;
                if (!result.memoError.isEmpty())
                    setMessage(QStringLiteral("メモを保存できませんでした：") + result.memoError);
                refresh(record.id);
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
            recognizeSlides(record.folderPath(), this, [mixAndStore](QList<Slide>) mutable { mixAndStore(); });
        else
            mixAndStore();
    });
}

} // namespace vintrel
