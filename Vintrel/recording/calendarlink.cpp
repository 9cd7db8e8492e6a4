#include "calendarlink.h"

namespace vintrel {

CalendarLink &CalendarLink::shared()
{
    static CalendarLink *link = new CalendarLink;
    return *link;
}

// Placeholder until the calendar store lands: no access, no match.
std::optional<CalendarEvent> CalendarLink::matchEvent(const QDateTime &, const QDateTime &)
{
    return std::nullopt;
}

QList<QPair<QString, QString>> CalendarLink::attendees(const CalendarEvent &) const
{
    return {};
}

} // namespace vintrel
