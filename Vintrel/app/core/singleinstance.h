#pragma once
// One app per desktop session: the first process owns a name on the session
// bus; a later launch asks it to raise its window and ends. Main thread.
#include <QObject>
#include <QString>

namespace vintrel {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "jp.tamselward.Vintrel")
public:
    static QString serviceName();

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the session name. False when another process holds it; then
    // that one has been asked to show its window. True without a session bus
    // (nothing to coordinate with).
    bool claim(const QString &service = serviceName());
    bool owner() const { return m_owner; }

public slots:
    // Called over the bus by a second launch.
    Q_SCRIPTABLE void Activate();

signals:
    void activationRequested();

private:
    QString m_service;
    bool m_owner = false;
};

} // namespace vintrel
