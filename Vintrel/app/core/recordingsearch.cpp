#include "recordingsearch.h"

#include "recordinglist.h"
#include "Vintrel/shared/workpools.h"

#include <QFuture>
#include <QtConcurrent>

namespace vintrel {

RecordingSearch::RecordingSearch(QObject *parent) : QObject(parent) {}

void RecordingSearch::setInput(const QList<Recording> &items, const QString &groupFilter, const QString &query)
{
    if (m_hasInput && items == m_items && groupFilter == m_group && query == m_query)
        return;
    m_hasInput = true;
    m_items = items;
    m_group = groupFilter;
    m_query = query;
    const quint64 generation = ++m_generation;
    ++m_started;
    if (query.isEmpty()) {
        // No file is read: answer at once, so the list never lags behind.
        m_busy = false;
        m_results = filterRecordings(items, groupFilter, query);
        emit resultsChanged();
        return;
    }
    m_busy = true;
    QtConcurrent::run(pools::search(), filterRecordings, items, groupFilter, query)
        .then(this, [this, generation](const QList<Recording> &found) {
            if (generation != m_generation)
                return;
            m_busy = false;
            m_results = found;
            emit resultsChanged();
        });
}

} // namespace vintrel
