#pragma once
// Read-only view of the recordings folder. Names come from a language model
// that reads outside text, so every id is checked to be a real folder directly
// in the root, and nothing is reached through a link.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace tamsel {

struct RecordingInfo {
    QString id; // the folder's name
    QString title;
    double date = 0; // seconds since 2001-01-01 00:00:00 UTC
    double duration = 0;
    QJsonObject info; // the decoded info.json
};

class RecordingStore {
public:
    explicit RecordingStore(const QString &root);

    // Every folder whose info.json decodes, newest first.
    QList<RecordingInfo> list() const;
    // The recording in folder `id`; absent for a name that is not such a folder.
    std::optional<RecordingInfo> find(const QString &id) const;
    // A regular file of a recording folder as UTF-8 (invalid bytes replaced),
    // up to the app's text cap: `cut` tells whether the file holds more.
    // Absent when missing, not a plain file, or reached through a link.
    std::optional<QString> readText(const QString &id, const QString &fileName, bool *cut = nullptr) const;
    bool hasFile(const QString &id, const QString &fileName) const;
    // Template names that have a "summary_<name>.md" file, the usual five first.
    QStringList summaryNames(const QString &id) const;

    static bool isPlainName(const QString &name);

private:
    int openRoot() const;
    int openFolder(int rootFd, const QString &id) const;
    std::optional<RecordingInfo> load(int rootFd, const QString &id) const;
    // The whole file, absent when larger than `limit`; with `cut`, its first
    // `limit` bytes instead, `cut` telling whether there was more.
    static std::optional<QByteArray> readAt(int dirFd, const QString &fileName, qint64 limit, bool *cut = nullptr);

    QString m_root;
};

// The folder the program writes: ~/.local/share/TamselWard/recordings.
QString defaultRecordingsRoot();

// "2025年6月3日(火) 14:05" and "2025-06-03T14:05:09+09:00" in local time.
QString dateText(double referenceSeconds);
QString isoDate(double referenceSeconds);

} // namespace tamsel
