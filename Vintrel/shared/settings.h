#pragma once
// The stored settings: every key with its one default, read and written from
// any thread; one signal tells watchers which key changed.
#include <QObject>
#include <QString>
#include <QVariant>

namespace vintrel {

class Settings : public QObject {
    Q_OBJECT
public:
    static Settings &instance();

    // The stored value, or the key's default when nothing is stored.
    static QVariant value(const QString &key);
    static bool boolValue(const QString &key) { return value(key).toBool(); }
    static QString stringValue(const QString &key) { return value(key).toString(); }
    static bool contains(const QString &key);
    static void setValue(const QString &key, const QVariant &value);
    static void remove(const QString &key);
    // The default of a known key (an invalid QVariant for an unknown one).
    static QVariant defaultValue(const QString &key);

signals:
    void changed(const QString &key);

private:
    Settings() = default;
};

} // namespace vintrel
