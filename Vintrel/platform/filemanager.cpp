#include "filemanager.h"

#include "urlopener.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QUrl>

namespace vintrel {

namespace {
const QString kService = QStringLiteral("org.freedesktop.FileManager1");

bool callFileManager(const QString &method, const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // A file manager may be started on demand through its .service file.
    const QStringList activatable = bus.interface()->activatableServiceNames().value();
    if (!bus.interface()->isServiceRegistered(kService).value() && !activatable.contains(kService))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/FileManager1"),
                                                       kService, method);
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    return bus.send(call);
}
} // namespace

bool revealInFileManager(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (callFileManager(QStringLiteral("ShowItems"), absolute))
        return true;
    return openUrl(QUrl::fromLocalFile(QFileInfo(absolute).absolutePath()));
}

bool openFolderInFileManager(const QString &folder)
{
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    if (callFileManager(QStringLiteral("ShowFolders"), absolute))
        return true;
    return openUrl(QUrl::fromLocalFile(absolute));
}

} // namespace vintrel
