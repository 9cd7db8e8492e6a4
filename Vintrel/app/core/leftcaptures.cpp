#include "leftcaptures.h"

#include "pendingwork.h"
#include "recordinglist.h"

#include "Vintrel/platform/mediainfo.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/folderclaim.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent>

namespace vintrel {

namespace {

const QStringList kTracks = {QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
// A track file that received no audio holds only its header.
constexpr qint64 kEmptyTrackBytes = 4096;

QDateTime startedOf(const QString &folder, double seconds)
{
    const QString path = folder + u'/' + MeetingRecorder::startedFileName();
    if (const std::optional<QString> text = readUtf8File(path)) {
        const QDateTime started = QDateTime::fromString(
            QJsonDocument::fromJson(text->toUtf8()).object().value(QStringLiteral("started")).toString(),
            Qt::ISODateWithMs);
        if (started.isValid())
            return started.toLocalTime();
    }
    // Captures made before the start was written down: the track was made
    // at the start and last written about when it ended.
    const QFileInfo mic(folder + QStringLiteral("/mic.caf"));
    if (mic.birthTime().isValid())
        return mic.birthTime();
    return mic.lastModified().addMSecs(-qint64(seconds * 1000));
}

void saveNext(QPointer<Library> library, QPointer<PendingWork> pending, int work, QList<LeftCapture> left,
              std::function<void()> done)
{
    if (!library || left.isEmpty()) {
        if (pending)
            pending->finish(work);
        if (done)
            done();
        return;
    }
    LeftCapture capture = left.takeFirst();
    library->save(capture.folder, meetingTitle(capture.started), capture.started, capture.ended, capture.memo,
                  [library, pending, work, left, done, capture](std::optional<Recording>) mutable {
                      capture.claim.reset();
                      saveNext(library, pending, work, left, done);
                  });
}

} // namespace

QList<LeftCapture> collectLeftCaptures()
{
    QList<LeftCapture> out;
    Library::removeLeftovers();
    std::optional<QSet<QString>> saved;
    const QDir captures(capturesFolder());
    const QStringList names =
        captures.entryList({QStringLiteral("meeting-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        const QString folder = captures.filePath(name);
        if (QFileInfo(folder).isSymLink())
            continue;
        // Held: a running capture, or one of a running app still being saved.
        std::shared_ptr<FolderClaim> claim = FolderClaim::take(folder);
        if (!claim)
            continue;
        if (QFileInfo::exists(folder + u'/' + MeetingRecorder::discardedFileName())) {
            QDir(folder).removeRecursively();
            continue;
        }
        // A save that was cut short after its recording was in place: the
        // meeting is in the library already. A capture kept on purpose after
        // its save stays as it is.
        if (!saved)
            saved = Library::savedCaptures();
        if (saved->contains(name)) {
            if (!QFileInfo::exists(folder + u'/' + Library::keptMarkName()))
                QDir(folder).removeRecursively();
            continue;
        }
        double seconds = 0;
        bool sound = false;
        for (const QString &track : kTracks) {
            const QFileInfo info(folder + u'/' + track);
            if (!info.exists() || info.size() <= kEmptyTrackBytes)
                continue;
            sound = true;
            seconds = std::max(seconds, mediaDuration(info.filePath()).value_or(0.0));
        }
        // A start that died before any sound: nothing to keep, unless a memo
        // was typed (the save keeps it, or the capture when it cannot be read).
        const QString memoPath = folder + u'/' + MeetingRecorder::memoFileName();
        const std::optional<QString> memo = readUtf8File(memoPath);
        const bool memoKept = memo ? !trimBlanksAndNewlines(*memo).isEmpty() : QFileInfo(memoPath).size() > 0;
        if (!sound && !memoKept) {
            QDir(folder).removeRecursively();
            continue;
        }
        LeftCapture capture;
        capture.folder = folder;
        capture.started = startedOf(folder, seconds);
        capture.ended = capture.started.addMSecs(qint64(seconds * 1000));
        capture.memo = memo.value_or(QString());
        capture.claim = std::move(claim);
        out << capture;
    }
    // Oldest first, as they were recorded.
    std::sort(out.begin(), out.end(),
              [](const LeftCapture &a, const LeftCapture &b) { return a.started < b.started; });
    return out;
}

void saveLeftCaptures(Library &library, PendingWork &pending, std::function<void()> done)
{
    const int work = pending.begin();
    QPointer<Library> lib(&library);
    QPointer<PendingWork> counter(&pending);
    QtConcurrent::run(pools::saving(), collectLeftCaptures)
        .then(&library, [lib, counter, work, done](const QList<LeftCapture> &left) {
            saveNext(lib, counter, work, left, done);
        });
}

} // namespace vintrel
