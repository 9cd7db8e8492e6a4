#include "capturememowriter.h"

#include "Vintrel/shared/files.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QtConcurrent>

namespace vintrel {

namespace {
// True once the text is on disk, or there is no capture left to keep it in.
bool writeMemo(const QString &path, const QString &text)
{
    // The capture was saved and removed meanwhile: nothing to keep.
    if (!QFileInfo(QFileInfo(path).absolutePath()).isDir())
        return true;
    if (trimBlanksAndNewlines(text).isEmpty())
        return QFile::remove(path) || !QFileInfo::exists(path);
    return writeFileAtomically(path, text.toUtf8()).ok();
}
} // namespace

CaptureMemoWriter::CaptureMemoWriter(const QString &path, QObject *parent)
    : QObject(parent), m_path(path), m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    m_retry->setInterval(kRetryMs);
    connect(m_retry, &QTimer::timeout, this, &CaptureMemoWriter::flush);
}

CaptureMemoWriter::~CaptureMemoWriter()
{
    m_current.waitForFinished();
    if (m_waiting || m_failed)
        writeMemo(m_path, m_next);
}

void CaptureMemoWriter::save(const QString &text)
{
    m_next = text;
    m_waiting = true;
    if (!m_running)
        startNext();
}

void CaptureMemoWriter::flush()
{
    if (!m_failed || m_running)
        return;
    m_waiting = true;
    startNext();
}

void CaptureMemoWriter::startNext()
{
    m_retry->stop();
    m_running = true;
    m_waiting = false;
    m_failed = false;
    const QString text = m_next;
    m_current = QtConcurrent::run(pools::files(), writeMemo, m_path, text);
    m_current.then(this, [this](bool written) {
        m_running = false;
        if (m_waiting) {
            startNext();
            return;
        }
        if (!written) {
            // m_next is still the text that failed: kept until it is on disk.
            m_failed = true;
            m_retry->start();
            return;
        }
        emit becameIdle();
    });
}

} // namespace vintrel
