#include "freedesktopnotifier.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace vintrel {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
} // namespace

FreedesktopNotifier::FreedesktopNotifier(const QDBusConnection &bus, QObject *parent)
    : Notifier(parent), m_bus(bus)
{
    // Any sender may emit these signals; onActionInvoked checks who sent it.
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
}

QString FreedesktopNotifier::escapeMarkup(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

void FreedesktopNotifier::post(const NotificationRequest &request)
{
    // The body is escaped only for a server that renders markup in it.
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                             QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, request](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError())
            return; // no notification server
        send(request, reply.value().contains(QStringLiteral("body-markup")));
    });
}

void FreedesktopNotifier::send(const NotificationRequest &request, bool markup)
{
    QStringList actions;
    const QList<NotificationAction> categoryActions = m_categories.value(request.categoryIdentifier);
    if (!categoryActions.isEmpty()) {
        // A click on the notice answers with "default"; give it the first
        // action's title for servers that show it.
        actions << defaultActionIdentifier() << categoryActions.first().title;
        for (const NotificationAction &a : categoryActions)
            actions << a.identifier << a.title;
    }
    QVariantMap hints;
    if (request.sound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Vintrel") << uint(0) << QString() << request.title
         << (markup ? escapeMarkup(request.body) : request.body) << actions << hints << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    const Posted posted {request.identifier, request.userInfo, QString()};
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, posted](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError())
            return;
        Posted p = posted;
        p.server = reply.reply().service();
        m_posted.insert(reply.value(), p);
    });
}

void FreedesktopNotifier::onActionInvoked(uint id, const QString &action, const QDBusMessage &message)
{
    const auto it = m_posted.find(id);
    const QString sender = message.service();
    if (it == m_posted.end() || sender.isEmpty() || it->server != sender)
        return;
    // One answer per notice; taken now so that the NotificationClosed that
    // usually follows cannot drop it while the owner is checked.
    const Posted posted = *it;
    m_posted.erase(it);
    // The signal is a broadcast: it counts only from the service's current owner.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("GetNameOwner"));
    ask << kService;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, action, sender, posted](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const QDBusPendingReply<QString> owner = *w;
                if (owner.isError() || owner.value() != sender)
                    return;
                emit answered(posted.identifier, action, posted.userInfo);
            });
}

void FreedesktopNotifier::onNotificationClosed(uint id, uint, const QDBusMessage &message)
{
    const auto it = m_posted.find(id);
    if (it != m_posted.end() && it->server == message.service())
        m_posted.erase(it);
}

} // namespace vintrel
