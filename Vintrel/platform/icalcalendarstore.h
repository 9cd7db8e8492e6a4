#pragma once
// Calendars as iCalendar files (*.ics) in one folder (by default
// calendarsFolder()). Repeating events are expanded (RRULE, RDATE, EXDATE,
// RECURRENCE-ID); times honour the file's VTIMEZONEs and IANA zone names.
// Main thread only; files are parsed again only when they change.
#include "calendarstore.h"

#include <QHash>
#include <QStringList>

typedef struct icalcomponent_impl icalcomponent;

namespace vintrel {

class ICalCalendarStore : public CalendarStore {
public:
    // An empty folder means calendarsFolder(), worked out at each use.
    explicit ICalCalendarStore(const QString &folder = QString());
    ~ICalCalendarStore() override;
    ICalCalendarStore(const ICalCalendarStore &) = delete;
    ICalCalendarStore &operator=(const ICalCalendarStore &) = delete;

    bool accessGranted() override;
    QList<CalendarEvent> events(const QDateTime &from, const QDateTime &to) override;

    // The user's own addresses (lower case, without "mailto:") from the
    // setting calendarOwnAddresses: a list, or text separated by commas,
    // semicolons or blanks.
    static QStringList ownAddresses();

private:
    struct Parsed {
        QDateTime modified;
        qint64 size = -1;
        icalcomponent *root = nullptr;
    };
    QString folder() const;
    void refresh();

    QString m_folder;
    QHash<QString, Parsed> m_files;
};

} // namespace vintrel
