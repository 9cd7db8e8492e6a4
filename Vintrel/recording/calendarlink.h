#pragma once
// The calendar link: meeting-start notifications and the event that names a
// recording. One shared instance on the main thread.
#include "Vintrel/platform/calendarstore.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace vintrel {

class Notifier;

// Web domains of online meetings: Zoom, Google Meet, Microsoft Teams (work),
// Microsoft Teams (personal), Webex; lower case.
const QStringList &onlineMeetingDomains();
// The Google Meet host (also a title keyword of the screen sampler).
QString googleMeetHost();

class CalendarLink : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool granted READ granted NOTIFY grantedChanged)
public:
    // Over the iCalendar files of calendarsFolder(), notifying through the
    // session bus.
    static CalendarLink &shared();

    // Takes the store; the notifier becomes a child of the link.
    CalendarLink(std::unique_ptr<CalendarStore> store, Notifier *notifier, QObject *parent = nullptr);
    ~CalendarLink() override;

    // Asks for access, registers the "MEETING" category and, with access,
    // starts the 30 s scan (replacing an earlier one; one scan at once).
    void start();
    bool granted() const { return m_granted; }
    // Called with the meeting's title when the user answers a notice.
    std::function<void(const QString &title)> onStartRequested;

    // The event, not all-day, that overlaps [start, end] the most (above 0 s;
    // the first on a tie), from the events of start - 600 s to end + 600 s.
    // Absent without calendar access.
    std::optional<CalendarEvent> matchEvent(const QDateTime &start, const QDateTime &end);
    // (name, e-mail address) of the event's other participants, in order.
    QList<QPair<QString, QString>> attendees(const CalendarEvent &event) const;

    // -- the parts, for the scan and for tests --
    // The clock the scan reads (now by default).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    void checkUpcomingMeetings();
    void handleResponse(const QString &actionIdentifier, const QString &title);
    bool timerActive() const { return m_timer && m_timer->isActive(); }
    const QSet<QString> &notified() const { return m_notified; }
    static bool isOnlineMeeting(const CalendarEvent &event);
    // Seconds the event shares with [start, end]; 0 when none.
    static double overlap(const CalendarEvent &event, const QDateTime &start, const QDateTime &end);
    // Identifier (or title) and the start as seconds since 1970, e.g. "abc1700000000.0".
    static QString meetingKey(const CalendarEvent &event);
    // Shortest text that reads back to the same number, with a fraction: "1700000000.0".
    static QString shortestDecimal(double value);

signals:
    void grantedChanged();

private:
    void startTimer();

    std::unique_ptr<CalendarStore> m_store;
    QPointer<Notifier> m_notifier;
    bool m_granted = false;
    QPointer<QTimer> m_timer;
    QSet<QString> m_notified;
    std::function<QDateTime()> m_clock;
};

} // namespace vintrel
