/*
 * Gives one process per session bus a service name and lets a later one call the holder's Activate
 * slot. claim() sets m_owner only once the name is registered, and the destructor undoes the
 * registrations only then. Activate() passes the call on as a signal.
 */
#include "singleinstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace vintrel {

namespace {
const QString kPath = QStringLiteral("/jp/tamselward/Vintrel");
const QString kInterface = QStringLiteral("jp.tamselward.Vintrel");
} // namespace

QString SingleInstance::serviceName()
{
    return QStringLiteral("jp.tamselward.Vintrel");
}

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (m_owner) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(kPath);
        bus.unregisterService(m_service);
    }
}

bool SingleInstance::claim(const QString &service)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return true;
    m_service = service;
    // The object goes on the bus before the name, so a caller that finds the name also finds the
    // slot.
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots))
        return true;
    QDBusConnectionInterface *names = bus.interface();
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        names->registerService(service, QDBusConnectionInterface::DontQueueService,
                               QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_owner = true;
        return true;
    }
    bus.unregisterObject(kPath);
    // Without a valid reply the process carries on, but not as owner.
    if (!reply.isValid())
        return true;
    QDBusMessage call = QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("Activate"));
    // Waits up to 5000 ms; the reply is not looked at.
    bus.call(call, QDBus::Block, 5000);
    return false;
}

void SingleInstance::Activate()
{
    emit activationRequested();
}

} // namespace vintrel
