/*
 * Keeps the numbers of running work in a set and signals when that set changes or empties.
 */
#include "pendingwork.h"

namespace vintrel {

PendingWork::PendingWork(QObject *parent) : QObject(parent) {}

int PendingWork::begin()
{
    const int id = m_next++;
    m_running.insert(id);
    emit countChanged();
    return id;
}

void PendingWork::finish(int id)
{
    if (!m_running.remove(id))
        return;
    emit countChanged();
    // Checked after countChanged, whose slots may have begun new work.
    if (m_running.isEmpty())
        emit becameIdle();
}

} // namespace vintrel
