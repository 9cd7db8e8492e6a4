#pragma once
// Local notifications: a category names the actions a notice offers; the
// user's answer comes back as `answered`.
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace vintrel {

struct NotificationAction {
    QString identifier;
    QString title;
};

struct NotificationRequest {
    QString identifier;
    QString categoryIdentifier;
    QString title;
    QString body;
    QVariantMap userInfo;
    bool sound = true;
};

class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The action identifier of a click on the notice itself.
    static QString defaultActionIdentifier() { return QStringLiteral("default"); }

    virtual void requestAuthorization() {}
    // Replaces the registered categories.
    virtual void setCategories(const QHash<QString, QList<NotificationAction>> &categories)
    {
        m_categories = categories;
    }
    // Shows the notice at once; the outcome is not reported.
    virtual void post(const NotificationRequest &request) = 0;

signals:
    // The user answered the notice `requestIdentifier` with `actionIdentifier`.
    void answered(const QString &requestIdentifier, const QString &actionIdentifier, const QVariantMap &userInfo);

protected:
    QHash<QString, QList<NotificationAction>> m_categories;
};

} // namespace vintrel
