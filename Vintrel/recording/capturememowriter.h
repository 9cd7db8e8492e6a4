#pragma once
// Keeps the memo typed during a recording in its capture folder (memo.txt) as
// it is typed, so that a crash loses nothing of it. Writes run one at a time
// on a worker, in order; only the newest text waiting is written next.
#include <QFuture>
#include <QObject>
#include <QString>

namespace vintrel {

class CaptureMemoWriter : public QObject {
    Q_OBJECT
public:
    // `path` is the memo file in the capture folder.
    explicit CaptureMemoWriter(const QString &path, QObject *parent = nullptr);
    // Waits for a write in flight and writes a text still waiting.
    ~CaptureMemoWriter() override;

    // Queues the text (blank text removes the file). Returns at once.
    void save(const QString &text);
    bool idle() const { return !m_running && !m_waiting; }

signals:
    void becameIdle();

private:
    void startNext();

    QString m_path;
    bool m_running = false;
    bool m_waiting = false;
    QString m_next;
    QFuture<void> m_current;
};

} // namespace vintrel
