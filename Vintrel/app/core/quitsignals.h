#pragma once
// The ways the system ends a program from outside (SIGTERM at log-out or
// shutdown, SIGINT from a terminal, SIGHUP when the terminal or session goes),
// turned into a Qt signal on the main thread. The handlers only write the
// signal's number into a pipe; everything else happens in the event loop.
#include <QObject>

class QSocketNotifier;

namespace vintrel {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one object per process.
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

signals:
    // On the main thread, once per signal that arrived.
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace vintrel
