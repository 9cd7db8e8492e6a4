#pragma once
// The desktop's light or dark preference, from the freedesktop settings
// portal (org.freedesktop.appearance color-scheme). Qt 6.4 does not ask it on
// GNOME, so a dark desktop would get light windows.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

namespace vintrel {

enum class ColorScheme { NoPreference, Dark, Light };

class DesktopColorScheme : public QObject {
    Q_OBJECT
public:
    explicit DesktopColorScheme(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                                QObject *parent = nullptr);
    // Asks the portal without waiting and follows its changes; a desktop
    // without the portal leaves the preference at NoPreference.
    void start();
    ColorScheme scheme() const { return m_scheme; }
    // The portal's value: 1 asks for dark, 2 for light, anything else for nothing.
    static ColorScheme fromPortalValue(const QVariant &value);

signals:
    void schemeChanged(vintrel::ColorScheme scheme);

private slots:
    void onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void setScheme(ColorScheme scheme);

    QDBusConnection m_bus;
    ColorScheme m_scheme = ColorScheme::NoPreference;
    bool m_changeSeen = false;
};

} // namespace vintrel
