#pragma once
// The calendar link: meeting-start notifications and the event that names a
// recording. One shared instance on the main thread.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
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

class CalendarLink : public QObject {
    Q_OBJECT
public:
    static CalendarLink &shared();

    // The event, not all-day, that overlaps [start, end] the most (above 0 s;
    // the first on a tie), from the events of start - 600 s to end + 600 s.
    // Absent without calendar access.
    std::optional<CalendarEvent> matchEvent(const QDateTime &start, const QDateTime &end);
    // (name, e-mail address) of the event's other participants, in order.
    QList<QPair<QString, QString>> attendees(const CalendarEvent &event) const;

private:
    using QObject::QObject;
};

} // namespace vintrel
