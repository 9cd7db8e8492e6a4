#pragma once
// The user's calendars: the events of a time span with their participants.
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace vintrel {

struct CalendarAttendee {
    std::optional<QString> name;
    QString url; // "mailto:..." as written in the calendar
    bool isCurrentUser = false;
};

struct CalendarEvent {
    std::optional<QString> identifier;
    std::optional<QString> title;
    QDateTime start;
    QDateTime end;
    bool allDay = false;
    std::optional<QString> location;
    std::optional<QString> notes;
    std::optional<QString> url;
    QList<CalendarAttendee> attendees;
};

class CalendarStore {
public:
    virtual ~CalendarStore() = default;
    // Whether the calendars may be read.
    virtual bool accessGranted() = 0;
    // Every event (each occurrence of a repeating one) that overlaps [from, to].
    virtual QList<CalendarEvent> events(const QDateTime &from, const QDateTime &to) = 0;
};

} // namespace vintrel
