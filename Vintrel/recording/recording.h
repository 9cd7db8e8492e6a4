#pragma once
// One recording: a folder under the recordings root with info.json and the
// recording's files under fixed names.
#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

namespace vintrel {

struct Recording {
    QString id;
    QString title;
    double date = 0; // seconds since 2001-01-01 00:00:00 UTC, as stored
    double duration = 0;
    QString audioName;
    std::optional<QStringList> tracks;
    std::optional<QStringList> attendees;
    std::optional<QString> calendarTitle;
    std::optional<QStringList> tags;
    std::optional<QString> group;
    // The capture folder's name this recording was saved from: a start after
    // a crash never saves that capture again.
    std::optional<QString> capture;

    bool operator==(const Recording &) const = default;

    QDateTime dateTime() const;
    void setDateTime(const QDateTime &when);

    // The stored form: compact JSON, absent optionals omitted.
    QJsonObject toJson() const;
    QByteArray encode() const;
    static std::optional<Recording> fromJson(const QJsonObject &object);
    static std::optional<Recording> decode(const QByteArray &json);

    // Root / id; empty when the id is not a safe folder name.
    QString folderPath() const;
    // Root / id / name; empty when either is not a safe name.
    QString filePath(const QString &name) const;

    // A regular file of the folder as UTF-8, at most its first few megabytes
    // (cut after a whole line); absent when missing, reached through a link,
    // not a regular file or not UTF-8.
    std::optional<QString> readFile(const QString &name) const;
    std::optional<QString> memoText() const;
    std::optional<QString> transcriptText() const;
    QString partnerName() const;
};

size_t qHash(const Recording &recording, size_t seed = 0);

} // namespace vintrel

Q_DECLARE_METATYPE(vintrel::Recording)
