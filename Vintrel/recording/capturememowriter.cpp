#include "capturememowriter.h"

#include "Vintrel/shared/files.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"

#include <QFile>
#include <QFileInfo>
#include <QtConcurrent>

namespace vintrel {

namespace {
void writeMemo(const QString &path, const QString &text)
{
    // The capture was saved and removed meanwhile: nothing to keep.
    if (!QFileInfo(QFileInfo(path).absolutePath()).isDir())
        return;
    if (trimBlanksAndNewlines(text).isEmpty())
        QFile::remove(path);
    else
        (void)writeFileAtomically(path, text.toUtf8());
}
} // namespace

CaptureMemoWriter::CaptureMemoWriter(const QString &path, QObject *parent) : QObject(parent), m_path(path) {}

CaptureMemoWriter::~CaptureMemoWriter()
{
    m_current.waitForFinished();
    if (m_waiting)
        writeMemo(m_path, m_next);
}

void CaptureMemoWriter::save(const QString &text)
{
    m_next = text;
    m_waiting = true;
    if (!m_running)
        startNext();
}

void CaptureMemoWriter::startNext()
{
    m_running = true;
    m_waiting = false;
    m_current = QtConcurrent::run(pools::files(), writeMemo, m_path, m_next);
    m_current.then(this, [this] {
        m_running = false;
        if (m_waiting) {
            startNext();
            return;
        }
        emit becameIdle();
    });
}

} // namespace vintrel
