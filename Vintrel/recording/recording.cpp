/*
 * Converts a recording between its in-memory form and compact JSON, and locates and reads the
 * files in its folder. Loading goes from decode to fromJson and gives a value only when the
 * required keys have the right types; saving goes from toJson to encode. Paths are built in
 * folderPath and filePath, which return an empty string for a refused name, and readFile turns
 * that into an absent result. File texts are not cached, so each call reads the disk again.
 */
#include "recording.h"

#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/paths.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace vintrel {

namespace {
// JSON has no NaN or infinity (they would be written as null, and the record
// would no longer load): such a value is stored as 0, "not measured".
double storable(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

QJsonArray toArray(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

// Absent for a missing key or null; std::nullopt in `ok` for a wrong type.
bool readOptionalList(const QJsonObject &o, const char *key, std::optional<QStringList> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        out.reset();
        return true;
    }
    // A wrong type is reported through the return value with `out` left as it was; fromJson then
    // gives up the whole record.
    if (!v.isArray())
        return false;
    // Filled aside and assigned only after each item has proved to be a string, so ["a", 1] fails
    // without leaving half a list in `out`. An empty array gives an engaged, empty list, which
    // differs from an absent one.
    QStringList list;
    for (const QJsonValue &item : v.toArray()) {
        if (!item.isString())
            return false;
        list << item.toString();
    }
    out = list;
    return true;
}

bool readOptionalString(const QJsonObject &o, const char *key, std::optional<QString> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        out.reset();
        return true;
    }
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}
} // namespace

QDateTime Recording::dateTime() const
{
    return dateFromReferenceSeconds(date);
}

void Recording::setDateTime(const QDateTime &when)
{
    date = referenceSecondsFromDate(when);
}

// The optionals are tested for being set, not for having content: an empty tag list is written as
// [] and loads as an empty list again, which operator== tells apart from no list.
QJsonObject Recording::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("date"), storable(date));
    o.insert(QStringLiteral("duration"), storable(duration));
    o.insert(QStringLiteral("audioName"), audioName);
    if (tracks)
        o.insert(QStringLiteral("tracks"), toArray(*tracks));
    if (attendees)
        o.insert(QStringLiteral("attendees"), toArray(*attendees));
    if (calendarTitle)
        o.insert(QStringLiteral("calendarTitle"), *calendarTitle);
    if (tags)
        o.insert(QStringLiteral("tags"), toArray(*tags));
    if (group)
        o.insert(QStringLiteral("group"), *group);
    if (capture)
        o.insert(QStringLiteral("capture"), *capture);
    return o;
}

QByteArray Recording::encode() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

std::optional<Recording> Recording::fromJson(const QJsonObject &o)
{
    const QJsonValue id = o.value(QLatin1String("id"));
    const QJsonValue title = o.value(QLatin1String("title"));
    const QJsonValue date = o.value(QLatin1String("date"));
    const QJsonValue duration = o.value(QLatin1String("duration"));
    const QJsonValue audioName = o.value(QLatin1String("audioName"));
    if (!id.isString() || !title.isString() || !date.isDouble() || !duration.isDouble() || !audioName.isString())
        return std::nullopt;
    Recording r;
    r.id = id.toString();
    r.title = title.toString();
    r.date = date.toDouble();
    r.duration = duration.toDouble();
    r.audioName = audioName.toString();
    if (!readOptionalList(o, "tracks", r.tracks) || !readOptionalList(o, "attendees", r.attendees)
        || !readOptionalString(o, "calendarTitle", r.calendarTitle) || !readOptionalList(o, "tags", r.tags)
        || !readOptionalString(o, "group", r.group))
        return std::nullopt;
    // Only a trace of where the recording came from: an odd value is dropped,
    // never a reason to hide the recording.
    if (const QJsonValue capture = o.value(QLatin1String("capture")); capture.isString())
        r.capture = capture.toString();
    return r;
}

std::optional<Recording> Recording::decode(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Valid JSON can also have an array at its root, and object() would then give an empty object.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}

QString Recording::folderPath() const
{
    // The id may come straight from decoded JSON, so it is tested before it becomes part of a
    // path. Callers must check for an empty result: appending "/name" to it would point at the
    // filesystem root.
    if (!isSafeFileName(id))
        return QString();
    return recordingsRoot() + u'/' + id;
}

QString Recording::filePath(const QString &name) const
{
    const QString folder = folderPath();
    if (folder.isEmpty() || !isSafeFileName(name))
        return QString();
    return folder + u'/' + name;
}

std::optional<QString> Recording::readFile(const QString &name) const
{
    const QString path = filePath(name);
    if (path.isEmpty())
        return std::nullopt;
    // Only the head of a huge file: what is searched, shown or sent stays bounded.
    std::optional<TextHead> head = readUtf8Head(path, kTextFileLimit);
    if (!head)
        return std::nullopt;
    return std::move(head->text);
}

std::optional<QString> Recording::memoText() const
{
    return readFile(QStringLiteral("memo.txt"));
}

std::optional<QString> Recording::transcriptText() const
{
    return readFile(QStringLiteral("transcript.txt"));
}

QString Recording::partnerName() const
{
    // Exactly one attendee gives a name: "Name <address>" is cut at the first " <" to "Name", and
    // an entry without that mark is used whole. With no attendee or several, the generic Japanese
    // word for the other party is returned.
    if (attendees && attendees->size() == 1) {
        const QString &entry = attendees->first();
        const qsizetype at = entry.indexOf(QStringLiteral(" <"));
        return at < 0 ? entry : entry.left(at);
    }
    return QStringLiteral("相手");
}

// Mixes in the same members that the defaulted operator== compares, so equal recordings hash
// alike.
size_t qHash(const Recording &r, size_t seed)
{
    QtPrivate::QHashCombine combine;
    // An absent optional counts as 0 and a set one as its hash plus 1, which usually separates
    // absent from empty. Should the two coincide, it is only a collision, which operator==
    // resolves.
    auto optHash = [](const auto &opt) -> size_t { return opt ? qHash(*opt) + 1 : 0; };
    seed = combine(seed, r.id);
    seed = combine(seed, r.title);
    seed = combine(seed, r.date);
    seed = combine(seed, r.duration);
    seed = combine(seed, r.audioName);
    seed = combine(seed, optHash(r.tracks));
    seed = combine(seed, optHash(r.attendees));
    seed = combine(seed, optHash(r.calendarTitle));
    seed = combine(seed, optHash(r.tags));
    seed = combine(seed, optHash(r.group));
    seed = combine(seed, optHash(r.capture));
    return seed;
}

} // namespace vintrel
