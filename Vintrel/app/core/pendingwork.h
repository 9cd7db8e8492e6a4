#pragma once
// Counts the saves and imports still running, so that quitting can wait for
// them: their last steps run on the event loop and would never run after it
// ends. Main thread.
#include <QObject>
#include <QSet>

namespace vintrel {

class PendingWork : public QObject {
    Q_OBJECT
public:
    explicit PendingWork(QObject *parent = nullptr);

    // A new piece of work; hand the number to finish() when it is done.
    int begin();
    // Idempotent; unknown numbers are ignored.
    void finish(int id);
    int count() const { return int(m_running.size()); }
    bool idle() const { return m_running.isEmpty(); }

    // Set once quitting has begun: queued work (the next file of a list) is
    // not started any more.
    bool closing() const { return m_closing; }
    void setClosing(bool closing) { m_closing = closing; }

signals:
    void countChanged();
    // The last running piece finished.
    void becameIdle();

private:
    QSet<int> m_running;
    int m_next = 1;
    bool m_closing = false;
};

} // namespace vintrel
