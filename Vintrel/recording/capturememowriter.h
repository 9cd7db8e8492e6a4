#pragma once
// Keeps the memo typed during a recording in its capture folder (memo.txt) as
// it is typed, so that a crash loses nothing of it. Writes run one at a time
// on a worker, in order; only the newest text waiting is written next. A
// write that fails (a full disk) keeps its text and is tried again at the
// next keystroke, on a timer and at flush().
#include <QFuture>
#include <QObject>
#include <QString>

class QTimer;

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
    // Tries a failed write again now.
    void flush();
    // Nothing in flight, waiting or failed: the newest text is on disk.
    bool idle() const { return !m_running && !m_waiting && !m_failed; }

    // Between tries of a failed write.
    static constexpr int kRetryMs = 1000;

signals:
    void becameIdle();

private:
    void startNext();

    QString m_path;
    bool m_running = false;
    bool m_waiting = false;
    bool m_failed = false;
    QString m_next;
    QFuture<bool> m_current;
    QTimer *m_retry = nullptr;
};

} // namespace vintrel
