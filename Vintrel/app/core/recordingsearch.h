#pragma once
// Runs the sidebar's filter and search off the UI thread, once per change of
// the items, the folder filter or the query; the answer of an older search
// that finishes late is dropped. Main thread.
#include "Vintrel/recording/recording.h"

#include <QList>
#include <QObject>
#include <QString>

namespace vintrel {

class RecordingSearch : public QObject {
    Q_OBJECT
public:
    explicit RecordingSearch(QObject *parent = nullptr);

    // Starts a search when anything differs from the last input.
    void setInput(const QList<Recording> &items, const QString &groupFilter, const QString &query);

    // The answer of the newest finished search, newest first.
    const QList<Recording> &results() const { return m_results; }
    // Whether a search for the newest input is still running.
    bool busy() const { return m_busy; }
    // Searches started so far (tests count them).
    int started() const { return m_started; }

signals:
    void resultsChanged();

private:
    QList<Recording> m_items;
    QString m_group;
    QString m_query;
    bool m_hasInput = false;
    quint64 m_generation = 0;
    bool m_busy = false;
    int m_started = 0;
    QList<Recording> m_results;
};

} // namespace vintrel
