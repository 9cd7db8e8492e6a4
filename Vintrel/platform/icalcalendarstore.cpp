#include "icalcalendarstore.h"

#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>
#include <algorithm>
#include <libical/ical.h>

namespace vintrel {

namespace {

constexpr qint64 kMaxFileSize = 64 * 1024 * 1024;
// Bound on the occurrences walked per repeating event and query.
constexpr int kMaxOccurrences = 100000;

QString text(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

std::optional<QString> optionalText(const char *s)
{
    if (!s)
        return std::nullopt;
    return QString::fromUtf8(s);
}

QString tzidOf(icalproperty *prop)
{
    icalparameter *param = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
    return param ? text(icalparameter_get_tzid(param)) : QString();
}

std::optional<QTimeZone> ianaZone(const QString &tzid)
{
    QString id = tzid;
    // Some producers prefix the IANA name ("/freeassociation.sourceforge.net/Asia/Tokyo").
    static const QRegularExpression prefix(QStringLiteral("^/[^/]+/(Tzfile/)?"));
    if (id.startsWith(u'/'))
        id.remove(prefix);
    const QByteArray bytes = id.toUtf8();
    if (QTimeZone::isTimeZoneIdAvailable(bytes))
        return QTimeZone(bytes);
    const QByteArray windows = QTimeZone::windowsIdToDefaultIanaId(bytes);
    if (!windows.isEmpty() && QTimeZone::isTimeZoneIdAvailable(windows))
        return QTimeZone(windows);
    return std::nullopt;
}

// A date-time of the calendar as an instant. Dates become local midnight;
// floating times are read as local time.
QDateTime toDateTime(icaltimetype t, const QString &tzid, icalcomponent *calendar)
{
    const QDate date(t.year, t.month, t.day);
    if (!date.isValid())
        return QDateTime();
    if (t.is_date)
        return QDateTime(date, QTime(0, 0), Qt::LocalTime);
    const QTime time(t.hour, t.minute, std::min(t.second, 59));
    if (icaltime_is_utc(t))
        return QDateTime(date, time, Qt::UTC);
    if (!tzid.isEmpty()) {
        const QByteArray id = tzid.toUtf8();
        if (icaltimezone *zone = calendar ? icalcomponent_get_timezone(calendar, id.constData()) : nullptr) {
            t.zone = nullptr;
            return QDateTime::fromSecsSinceEpoch(qint64(icaltime_as_timet_with_zone(t, zone)), Qt::UTC);
        }
        if (const auto zone = ianaZone(tzid))
            return QDateTime(date, time, *zone);
        icaltimezone *builtin = icaltimezone_get_builtin_timezone_from_tzid(id.constData());
        if (!builtin)
            builtin = icaltimezone_get_builtin_timezone(id.constData());
        if (builtin) {
            t.zone = nullptr;
            return QDateTime::fromSecsSinceEpoch(qint64(icaltime_as_timet_with_zone(t, builtin)), Qt::UTC);
        }
    }
    return QDateTime(date, time, Qt::LocalTime);
}

bool overlaps(const QDateTime &start, const QDateTime &end, const QDateTime &from, const QDateTime &to)
{
    if (start == end)
        return from <= start && start < to;
    return start < to && end > from;
}

struct Master {
    CalendarEvent base;   // fields shared by every occurrence
    icaltimetype dtstart; // wall-clock start, for the recurrence walk
    QString tzid;
    qint64 lengthMs = 0;
};

CalendarEvent eventFields(icalcomponent *event)
{
    CalendarEvent e;
    e.identifier = optionalText(icalcomponent_get_uid(event));
    e.title = optionalText(icalcomponent_get_summary(event));
    e.location = optionalText(icalcomponent_get_location(event));
    e.notes = optionalText(icalcomponent_get_description(event));
    if (icalproperty *url = icalcomponent_get_first_property(event, ICAL_URL_PROPERTY))
        e.url = optionalText(icalproperty_get_url(url));
    const QStringList own = ICalCalendarStore::ownAddresses();
    for (icalproperty *p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
        CalendarAttendee a;
        a.url = text(icalproperty_get_attendee(p));
        if (icalparameter *cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
            const QString name = text(icalparameter_get_cn(cn));
            if (!name.isEmpty())
                a.name = name;
        }
        QString address = a.url;
        address.remove(QStringLiteral("mailto:"), Qt::CaseInsensitive);
        a.isCurrentUser = own.contains(address.trimmed().toLower());
        e.attendees.append(a);
    }
    return e;
}

// Start, end and the all-day flag of one VEVENT; false when it has no usable start.
bool timesOf(icalcomponent *event, icalcomponent *calendar, Master &m)
{
    icalproperty *startProp = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    if (!startProp)
        return false;
    m.dtstart = icalproperty_get_dtstart(startProp);
    m.tzid = tzidOf(startProp);
    m.base.allDay = m.dtstart.is_date != 0;
    m.base.start = toDateTime(m.dtstart, m.tzid, calendar);
    if (!m.base.start.isValid())
        return false;
    if (icalproperty *endProp = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        m.base.end = toDateTime(icalproperty_get_dtend(endProp), tzidOf(endProp), calendar);
    } else if (icalproperty *dur = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
        m.base.end = m.base.start.addSecs(icaldurationtype_as_int(icalproperty_get_duration(dur)));
    } else if (m.base.allDay) {
        m.base.end = m.base.start.addDays(1);
    } else {
        m.base.end = m.base.start;
    }
    if (!m.base.end.isValid() || m.base.end < m.base.start)
        m.base.end = m.base.start;
    m.lengthMs = m.base.start.msecsTo(m.base.end);
    return true;
}

bool cancelled(icalcomponent *event)
{
    return icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED;
}

// The occurrence start of a wall-clock time from the recurrence walk.
QDateTime occurrenceStart(icaltimetype t, const Master &m, icalcomponent *calendar)
{
    t.is_date = m.dtstart.is_date;
    if (icaltime_is_utc(m.dtstart))
        t.zone = icaltimezone_get_utc_timezone();
    return toDateTime(t, m.tzid, calendar);
}

void expand(icalcomponent *calendar, const QDateTime &from, const QDateTime &to, QList<CalendarEvent> &out)
{
    // Instants replaced by a RECURRENCE-ID component, per UID.
    QHash<QString, QList<QDateTime>> moved;
    for (icalcomponent *c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        if (icalproperty *rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY))
            moved[text(icalcomponent_get_uid(c))].append(
                toDateTime(icalproperty_get_recurrenceid(rid), tzidOf(rid), calendar));
    }

    for (icalcomponent *c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        if (cancelled(c))
            continue;
        Master m;
        if (!timesOf(c, calendar, m))
            continue;
        const bool isOverride = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) != nullptr;
        icalproperty *rrule = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY);
        const bool rdate = icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY) != nullptr;
        const struct icalrecurrencetype rule = rrule ? icalproperty_get_rrule(rrule) : icalrecurrencetype {};
        m.base = [&] {
            CalendarEvent e = eventFields(c);
            e.start = m.base.start;
            e.end = m.base.end;
            e.allDay = m.base.allDay;
            return e;
        }();
        if (isOverride || (!rrule && !rdate)) {
            if (overlaps(m.base.start, m.base.end, from, to))
                out.append(m.base);
            continue;
        }

        QList<QDateTime> starts;
        if (rrule) {
            icalrecur_iterator *it = icalrecur_iterator_new(rule, m.dtstart);
            if (it) {
                // No zone is a day away: occurrences ending two days before
                // `from` need no conversion.
                const QDate earliest = from.toUTC().date().addDays(-2).addDays(-(m.lengthMs / 86400000));
                int n = 0;
                for (icaltimetype next = icalrecur_iterator_next(it); !icaltime_is_null_time(next) && n < kMaxOccurrences;
                     next = icalrecur_iterator_next(it), ++n) {
                    if (QDate(next.year, next.month, next.day) < earliest)
                        continue;
                    const QDateTime s = occurrenceStart(next, m, calendar);
                    if (!s.isValid())
                        continue;
                    if (s >= to)
                        break;
                    starts.append(s);
                }
                icalrecur_iterator_free(it);
            }
        } else {
            starts.append(m.base.start);
        }
        for (icalproperty *p = icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(c, ICAL_RDATE_PROPERTY)) {
            const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
            const icaltimetype t = icaltime_is_null_time(value.time) ? value.period.start : value.time;
            if (!icaltime_is_null_time(t))
                starts.append(toDateTime(t, tzidOf(p), calendar));
        }
        QList<QDateTime> excluded = moved.value(m.base.identifier.value_or(QString()));
        QList<QDate> excludedDates;
        for (icalproperty *p = icalcomponent_get_first_property(c, ICAL_EXDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(c, ICAL_EXDATE_PROPERTY)) {
            const icaltimetype t = icalproperty_get_exdate(p);
            if (t.is_date && !m.base.allDay)
                excludedDates.append(QDate(t.year, t.month, t.day));
            else
                excluded.append(toDateTime(t, tzidOf(p), calendar));
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        for (const QDateTime &s : std::as_const(starts)) {
            if (excluded.contains(s) || excludedDates.contains(s.toLocalTime().date()))
                continue;
            const QDateTime e = s.addMSecs(m.lengthMs);
            if (!overlaps(s, e, from, to))
                continue;
            CalendarEvent occurrence = m.base;
            occurrence.start = s;
            occurrence.end = e;
            out.append(occurrence);
        }
    }
}

} // namespace

ICalCalendarStore::ICalCalendarStore(const QString &folder) : m_folder(folder)
{
    // A malformed file must never abort the program.
    icalerror_set_errors_are_fatal(0);
}

ICalCalendarStore::~ICalCalendarStore()
{
    for (const Parsed &p : std::as_const(m_files)) {
        if (p.root)
            icalcomponent_free(p.root);
    }
}

QString ICalCalendarStore::folder() const
{
    return m_folder.isEmpty() ? calendarsFolder() : m_folder;
}

bool ICalCalendarStore::accessGranted()
{
    const QFileInfo info(folder());
    return info.isDir() && info.isReadable() && info.isExecutable();
}

QStringList ICalCalendarStore::ownAddresses()
{
    const QVariant value = Settings::value(QStringLiteral("calendarOwnAddresses"));
    QStringList parts;
    if (value.typeId() == QMetaType::QStringList) {
        parts = value.toStringList();
    } else {
        static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
        parts = value.toString().split(separators, Qt::SkipEmptyParts);
    }
    QStringList out;
    for (QString p : std::as_const(parts)) {
        p.remove(QStringLiteral("mailto:"), Qt::CaseInsensitive);
        p = p.trimmed().toLower();
        if (!p.isEmpty())
            out.append(p);
    }
    return out;
}

void ICalCalendarStore::refresh()
{
    QSet<QString> seen;
    QDirIterator it(folder(), {QStringLiteral("*.ics")}, QDir::Files | QDir::Readable,
                    QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        seen.insert(path);
        Parsed &entry = m_files[path];
        if (entry.size == info.size() && entry.modified == info.lastModified())
            continue;
        if (entry.root) {
            icalcomponent_free(entry.root);
            entry.root = nullptr;
        }
        entry.size = info.size();
        entry.modified = info.lastModified();
        if (info.size() > kMaxFileSize)
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = file.readAll();
        entry.root = icalparser_parse_string(data.constData());
        icalerror_clear_errno();
    }
    for (auto i = m_files.begin(); i != m_files.end();) {
        if (seen.contains(i.key())) {
            ++i;
            continue;
        }
        if (i->root)
            icalcomponent_free(i->root);
        i = m_files.erase(i);
    }
}

QList<CalendarEvent> ICalCalendarStore::events(const QDateTime &from, const QDateTime &to)
{
    QList<CalendarEvent> out;
    if (!accessGranted())
        return out;
    refresh();
    QStringList paths = m_files.keys();
    std::sort(paths.begin(), paths.end());
    for (const QString &path : std::as_const(paths)) {
        icalcomponent *root = m_files.value(path).root;
        if (!root)
            continue;
        if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
            expand(root, from, to, out);
            continue;
        }
        for (icalcomponent *c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
             c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT))
            expand(c, from, to, out);
    }
    return out;
}

} // namespace vintrel
