#pragma once
// The one in-memory view of the recordings folder and the operations that
// change the store as a whole. Lives on the main thread.
#include "recording.h"

#include "Vintrel/shared/error.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <functional>
#include <optional>

namespace vintrel {

class Library : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
public:
    using Done = std::function<void(std::optional<Recording>)>;

    explicit Library(QObject *parent = nullptr);

    // The recordings root, worked out once per process.
    static QString root();
    // A new recording id for the date: "yyyy-MM-dd_HHmmss" in local time, with
    // "_2", "_3", ... while anything of that name exists in the root.
    static QString newRecordingId(const QDateTime &date);

    const QList<Recording> &items() const { return m_items; }
    QString message() const { return m_message; }
    void setMessage(const QString &message);

    void reload();
    QStringList groups() const;

    // Copies an audio or video file in as a new recording; `done` gets the
    // record, or nothing on failure (with `message` set). Called on the main thread.
    void importFile(const QString &path, Done done = {});
    void setGroup(const Recording &recording, const QString &name);
    // Change only that field of the record as it is on disk (never a stale
    // copy of the rest), then reload; no tags = the key left out.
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
    // Mixes the tracks from time 0 into an AAC-in-M4A file. Blocking: call it
    // off the main thread.
    static Result<void> mixTracks(const QStringList &trackFiles, const QString &output);

signals:
    void itemsChanged();
    void messageChanged();

private:
    QList<Recording> m_items;
    QString m_message;
};

} // namespace vintrel
