#pragma once
// The one in-memory view of the recordings folder and the operations that
// change the store as a whole. Lives on the main thread.
#include "recording.h"

#include "Vintrel/shared/error.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <functional>
#include <optional>

class QFileSystemWatcher;
class QTimer;

namespace vintrel {

class Library : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
public:
    using Done = std::function<void(std::optional<Recording>)>;

    explicit Library(QObject *parent = nullptr);
    ~Library() override;

    // The recordings root, worked out once per process.
    static QString root();
    // A new recording id for the date: "yyyy-MM-dd_HHmmss" in local time, with
    // "_2", "_3", ... while anything of that name exists in the root.
    static QString newRecordingId(const QDateTime &date);

    const QList<Recording> &items() const { return m_items; }
    QString message() const { return m_message; }
    void setMessage(const QString &message);

    // Rebuilds items from disk: at start and after an outside change to the
    // folder. A large library is read on a worker; the old list stays until
    // the new one is ready.
    void reload();
    // Whether a reload on a worker is still running.
    bool reloading() const { return m_reloading; }
    // The first read at start: always on a worker, the window shown meanwhile
    // with an empty list that fills when it is done.
    void loadInBackground();
    // Whether the folder has been read once (items empty before that says
    // nothing about the library).
    bool loaded() const { return m_loaded; }
    // Title, folder and tag edits, trashing and refreshes go to disk one
    // after another on a worker; this waits for those already asked for
    // (before quitting).
    void finishWrites();
    // Reads one recording's info.json again (on a worker) and updates, adds
    // or drops that one record, with a signal for it.
    void refresh(const QString &id);
    // Blocking, any thread: one recording's record as it is on disk.
    static std::optional<Recording> readRecord(const QString &id);
    // The app rewrote a recording's memo or transcript.
    void noteTextsChanged(const QString &id);
    QStringList groups() const;

    // Copies an audio or video file in as a new recording; `done` gets the
    // record, or nothing on failure (with `message` set). Called on the main thread.
    void importFile(const QString &path, Done done = {});
    void setGroup(const Recording &recording, const QString &name);
    // Change only that field of the record as it is on disk (never a stale
    // copy of the rest); no tags = the key left out. The change is in items
    // at once and written on a worker, in order (see finishWrites).
    void setTitle(const Recording &recording, const QString &title);
    void setTags(const Recording &recording, const std::optional<QStringList> &tags);
    void saveMemo(const Recording &recording, const QString &text);
    // The file work of saveMemo, for any thread: written atomically, or
    // removed when the text holds only blanks and line breaks.
    static Result<void> writeMemoFile(const Recording &recording, const QString &text);
    void trash(const Recording &recording);

    // Turns a finished capture folder into a recording (see librarysave.cpp).
    void save(const QString &captureFolder, const QString &title, const QDateTime &started,
              const QString &memo, Done done = {});
    // The same for a capture that ended at `ended` (one left by a crash).
    void save(const QString &captureFolder, const QString &title, const QDateTime &started,
              const QDateTime &ended, const QString &memo, Done done = {});
    // At start, before any save (blocking, any thread): removes what saves of
    // processes that died left behind (half-made hidden recording folders,
    // temporary files of atomic writes).
    static void removeLeftovers();
    // The start of the hidden name a recording is assembled under.
    static QString savingPrefix() { return QStringLiteral(".saving-"); }
    // Names of the capture folders the library's recordings were saved from
    // (blocking, any thread).
    static QSet<QString> savedCaptures();
    // In a capture kept on purpose after its save (a slide that could not be
    // copied): that capture is in the library already.
    static QString keptMarkName() { return QStringLiteral("saved"); }
    // Mixes the tracks from time 0 into an AAC-in-M4A file. Blocking: call it
    // off the main thread.
    static Result<void> mixTracks(const QStringList &trackFiles, const QString &output);

    // At this many recordings a reload runs on a worker.
    static constexpr int kBackgroundReload = 1000;

signals:
    // Any change of items (after each of the signals below).
    void itemsChanged();
    // items were replaced as a whole by a reload.
    void itemsReloaded();
    // One record was added, changed or dropped.
    void itemAdded(const QString &id);
    void itemChanged(const QString &id);
    void itemRemoved(const QString &id);
    void textsChanged(const QString &id);
    void messageChanged();

private:
    void startReload(bool firstRead = false);
    void applyReload(QList<Recording> loaded, int undecodable);
    // Puts what was read of one recording (nothing: it is gone) into items.
    void applyRecord(const QString &id, std::optional<Recording> record);
    // The same for a record read on a worker outside the queue below.
    void applyRead(const QString &id, std::optional<Recording> record);
    // The change in items at once, written to disk in order on a worker.
    void changeStored(const Recording &recording, const std::function<void(Recording &)> &change,
                      const QString &failurePrefix);
    // Runs `work` (its failure text, or "") on a worker after the disk work
    // asked for before, then reads the record back into items.
    void queueDisk(const QString &id, std::function<QString()> work, const QString &failurePrefix);
    // One watch on the recordings root: folders put back from the Trash or
    // removed by hand appear and go while the app runs.
    void watchRoot();
    void rootChanged();

    QList<Recording> m_items;
    QString m_message;
    bool m_reloading = false;
    bool m_loaded = false;
    quint64 m_reloadGeneration = 0;
    // Ids refreshed while a reload ran: read again once it is applied.
    QSet<QString> m_refreshedWhileLoading;
    // The disk work on the worker, and its last step here.
    QFuture<void> m_diskWrites;
    QFuture<void> m_writes;
    // Per recording, the newest step asked for.
    QHash<QString, quint64> m_diskSerials;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_rootSettle = nullptr;
    bool m_scanning = false;
    // Folders in the root without a readable record yet, and how often looked at.
    QHash<QString, int> m_unreadableTries;
    bool m_scanAgain = false;
};

} // namespace vintrel
