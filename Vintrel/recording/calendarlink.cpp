#include "calendarlink.h"

#include "Vintrel/platform/freedesktopnotifier.h"
#include "Vintrel/platform/icalcalendarstore.h"

#include <algorithm>
#include <charconv>

namespace vintrel {

namespace {
const QString kCategory = QStringLiteral("MEETING");
const QString kStartAction = QStringLiteral("START");
const QString kUntitled = QStringLiteral("会議");
} // namespace

const QStringList &onlineMeetingDomains()
{
    static const QStringList domains = {
        QStringLiteral("zoom.us"),
        QStringLiteral("meet.google.com"),
        QStringLiteral("teams.microsoft.com"),
        QStringLiteral("teams.live.com"),
        QStringLiteral("webex.com"),
    };
    return domains;
}

QString googleMeetHost()
{
    return onlineMeetingDomains().at(1);
}

CalendarLink &CalendarLink::shared()
{
    static CalendarLink *link =
        new CalendarLink(std::make_unique<ICalCalendarStore>(), new FreedesktopNotifier());
    return *link;
}

CalendarLink::CalendarLink(std::unique_ptr<CalendarStore> store, Notifier *notifier, QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_notifier(notifier)
{
    if (m_notifier) {
        m_notifier->setParent(this);
        connect(m_notifier, &Notifier::answered, this,
                [this](const QString &, const QString &action, const QVariantMap &userInfo) {
                    const QVariant title = userInfo.value(QStringLiteral("title"));
                    handleResponse(action, title.typeId() == QMetaType::QString ? title.toString() : kUntitled);
                });
    }
}

CalendarLink::~CalendarLink() = default;

void CalendarLink::start()
{
    const bool granted = m_store && m_store->accessGranted();
    if (granted != m_granted) {
        m_granted = granted;
        emit grantedChanged();
    }
    if (m_notifier) {
        m_notifier->requestAuthorization();
        m_notifier->setCategories({{kCategory, {{kStartAction, QStringLiteral("録音する")}}}});
    }
    if (m_granted)
        startTimer();
}

void CalendarLink::startTimer()
{
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
    }
    m_timer = new QTimer(this);
    m_timer->setInterval(30 * 1000);
    connect(m_timer, &QTimer::timeout, this, &CalendarLink::checkUpcomingMeetings);
    m_timer->start();
    checkUpcomingMeetings();
}

void CalendarLink::checkUpcomingMeetings()
{
    if (!m_store)
        return;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    const QList<CalendarEvent> events = m_store->events(now, now.addSecs(120));
    for (const CalendarEvent &event : events) {
        if (event.allDay || !isOnlineMeeting(event))
            continue;
        const QString key = meetingKey(event);
        const double dt = now.msecsTo(event.start) / 1000.0;
        if (!(dt > -60 && dt <= 70))
            continue;
        if (m_notified.contains(key))
            continue;
        m_notified.insert(key);
        if (!m_notifier)
            continue;
        const QString title = event.title.value_or(kUntitled);
        NotificationRequest request;
        request.identifier = key;
        request.categoryIdentifier = kCategory;
        request.title = QStringLiteral("会議が始まります");
        request.body = title + QStringLiteral("を録音しますか？");
        request.userInfo = {{QStringLiteral("title"), title}};
        request.sound = true;
        m_notifier->post(request);
    }
}

void CalendarLink::handleResponse(const QString &actionIdentifier, const QString &title)
{
    if (actionIdentifier != kStartAction && actionIdentifier != Notifier::defaultActionIdentifier())
        return;
    if (onStartRequested)
        onStartRequested(title);
}

bool CalendarLink::isOnlineMeeting(const CalendarEvent &event)
{
    const QString text = QStringList {event.location.value_or(QString()), event.notes.value_or(QString()),
                                      event.url.value_or(QString())}
                             .join(u' ')
                             .toLower();
    return std::any_of(onlineMeetingDomains().cbegin(), onlineMeetingDomains().cend(),
                       [&](const QString &domain) { return text.contains(domain); });
}

double CalendarLink::overlap(const CalendarEvent &event, const QDateTime &start, const QDateTime &end)
{
    const QDateTime from = std::max(event.start, start);
    const QDateTime to = std::min(event.end, end);
    return std::max(0.0, from.msecsTo(to) / 1000.0);
}

QString CalendarLink::shortestDecimal(double value)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc())
        return QString::number(value, 'f', 1);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

QString CalendarLink::meetingKey(const CalendarEvent &event)
{
    const QString name = event.identifier ? *event.identifier : event.title.value_or(QString());
    return name + shortestDecimal(event.start.toMSecsSinceEpoch() / 1000.0);
}

std::optional<CalendarEvent> CalendarLink::matchEvent(const QDateTime &start, const QDateTime &end)
{
    if (!m_granted || !m_store)
        return std::nullopt;
    std::optional<CalendarEvent> best;
    double bestOverlap = 0;
    for (const CalendarEvent &event : m_store->events(start.addSecs(-600), end.addSecs(600))) {
        if (event.allDay)
            continue;
        const double o = overlap(event, start, end);
        if (!best || o > bestOverlap) {
            best = event;
            bestOverlap = o;
        }
    }
    if (best && bestOverlap > 0)
        return best;
    return std::nullopt;
}

QList<QPair<QString, QString>> CalendarLink::attendees(const CalendarEvent &event) const
{
    QList<QPair<QString, QString>> out;
    for (const CalendarAttendee &a : event.attendees) {
        if (a.isCurrentUser)
            continue;
        // Calendar files write the scheme in either case ("MAILTO:").
        QString email = a.url;
        email.remove(QStringLiteral("mailto:"), Qt::CaseInsensitive);
        out.append({a.name.value_or(email), email});
    }
    return out;
}

} // namespace vintrel
