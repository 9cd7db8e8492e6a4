#include "memowriter.h"

#include "Vintrel/recording/library.h"
#include "Vintrel/shared/workpools.h"

#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent>

namespace vintrel {

namespace {
// The recording went to the Trash meanwhile: its memo goes with it, no
// folder is made again and nothing is reported.
Result<void> writeMemo(const Recording &recording, const QString &text)
{
    const QString folder = recording.folderPath();
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return {};
    return Library::writeMemoFile(recording, text);
}
} // namespace

MemoWriter::MemoWriter(const Recording &recording, QObject *parent) : QObject(parent), m_recording(recording) {}

MemoWriter::~MemoWriter()
{
    // Quitting with a keystroke not yet written: write it now rather than lose it.
    m_current.waitForFinished();
    if (m_waiting)
        (void)writeMemo(m_recording, m_next);
}

void MemoWriter::save(const QString &text)
{
    m_last = text;
    m_hasText = true;
    m_next = text;
    const bool wasIdle = idle();
    m_waiting = true;
    if (!m_running)
        startNext();
    if (wasIdle)
        emit idleChanged(false);
}

bool MemoWriter::idle() const
{
    return !m_running && !m_waiting;
}

void MemoWriter::startNext()
{
    m_running = true;
    m_waiting = false;
    const QString text = m_next;
    m_current = QtConcurrent::run(pools::files(), [recording = m_recording, text] { return writeMemo(recording, text); });
    m_current.then(this, [this](const Result<void> &written) {
        m_running = false;
        if (!written)
            emit failed(written.error().message);
        if (m_waiting) {
            startNext();
            return;
        }
        emit idleChanged(true);
    });
}

} // namespace vintrel
