#pragma once
// Notifications through org.freedesktop.Notifications on the session bus.
// Answers (ActionInvoked) count only when they come from the bus name's
// current owner and name a notice this program posted.
#include "notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>

namespace vintrel {

class FreedesktopNotifier : public Notifier {
    Q_OBJECT
public:
    explicit FreedesktopNotifier(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                                 QObject *parent = nullptr);

    void post(const NotificationRequest &request) override;

    // & < > as entities, for servers that render body markup.
    static QString escapeMarkup(const QString &text);

private slots:
    void onActionInvoked(uint id, const QString &action, const QDBusMessage &message);
    void onNotificationClosed(uint id, uint reason, const QDBusMessage &message);

private:
    struct Posted {
        QString identifier;
        QVariantMap userInfo;
        QString server; // unique name that answered Notify
    };
    void send(const NotificationRequest &request, bool markup);

    QDBusConnection m_bus;
    QHash<uint, Posted> m_posted;
};

} // namespace vintrel
