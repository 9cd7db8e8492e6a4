#pragma once
// Saves a recording's memo on every keystroke without touching the disk on
// the calling (UI) thread: writes run one at a time on a worker, in order,
// and only the newest text waiting is written next (last write wins).
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QObject>
#include <QString>

namespace vintrel {

class MemoWriter : public QObject {
    Q_OBJECT
public:
    explicit MemoWriter(const Recording &recording, QObject *parent = nullptr);
    ~MemoWriter() override;

    // Queues the text; memo.txt is removed when it holds only blanks and line
    // breaks. Returns at once.
    void save(const QString &text);
    // Nothing waiting and nothing being written.
    bool idle() const;
    // The last text handed to save() (written or still waiting).
    QString lastText() const { return m_last; }
    bool hasText() const { return m_hasText; }

signals:
    // The newest text is on disk (or failed); the writer is idle again.
    void idleChanged(bool idle);
    // A write failed; the reason as the system gives it.
    void failed(const QString &reason);

private:
    void startNext();

    Recording m_recording;
    QString m_last;
    bool m_hasText = false;
    bool m_running = false;
    bool m_waiting = false;
    QString m_next;
    QFuture<Result<void>> m_current;
};

} // namespace vintrel
