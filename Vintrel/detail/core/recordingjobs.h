#pragma once
// The registry of recording jobs: one per recording id, so work outlives the
// panes that started it. A job that panes hold is dropped once the last of
// them is gone and it has nothing left to do; one still working stays until
// it is done, and when it ends with a status line no pane has shown yet, it
// stays for the next pane of its id to show.
#include "recordingjob.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

namespace vintrel {

class Library;
class LocalModel;

class RecordingJobs : public QObject {
    Q_OBJECT
public:
    explicit RecordingJobs(Library *library, QObject *parent = nullptr, LocalModel *model = nullptr);

    // The job of the recording's id, made on first use. A pane calls this
    // when it is shown and binds to the job it gets, passing itself as
    // `holder`: the job is kept at least as long as a holder lives. A job
    // asked for without a holder is kept for the registry's life.
    RecordingJob *job(const Recording &recording, QObject *holder = nullptr);
    // The job of an id when one exists.
    RecordingJob *find(const QString &id) const;
    // Any job busy (the quit guard may ask).
    bool anyBusy() const;
    // How many jobs are kept.
    int count() const { return int(m_jobs.size()); }

signals:
    // A job was made (e.g. to watch every job's pending confirmations).
    void jobCreated(RecordingJob *job);

private:
    static bool idle(const RecordingJob *job);
    void release(RecordingJob *job);
    void workChanged(RecordingJob *job);
    void drop(RecordingJob *job);

    Library *m_library;
    LocalModel *m_model;
    QHash<QString, RecordingJob *> m_jobs;
    // Panes holding each held job; a job never held is not counted.
    QHash<RecordingJob *, int> m_holders;
    // Jobs whose panes are gone while they still work.
    QSet<RecordingJob *> m_unheldWorking;
    // Jobs asked for without a holder: kept.
    QSet<RecordingJob *> m_kept;
};

} // namespace vintrel
