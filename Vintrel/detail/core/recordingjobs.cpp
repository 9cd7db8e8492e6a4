#include "recordingjobs.h"

#include "Vintrel/recording/library.h"

namespace vintrel {

RecordingJobs::RecordingJobs(Library *library, QObject *parent, LocalModel *model)
    : QObject(parent), m_library(library), m_model(model)
{
}

RecordingJob *RecordingJobs::job(const Recording &recording, QObject *holder)
{
    RecordingJob *job = m_jobs.value(recording.id);
    if (!job) {
        job = new RecordingJob(recording, m_library, m_model, this);
        m_jobs.insert(recording.id, job);
        connect(job, &RecordingJob::busyChanged, this, [this, job] { workChanged(job); });
        connect(job, &RecordingJob::memoIdleChanged, this, [this, job] { workChanged(job); });
        emit jobCreated(job);
    }
    if (!holder) {
        m_kept.insert(job);
        return job;
    }
    m_unheldWorking.remove(job);
    ++m_holders[job];
    connect(holder, &QObject::destroyed, this, [this, job] { release(job); });
    return job;
}

RecordingJob *RecordingJobs::find(const QString &id) const
{
    return m_jobs.value(id);
}

bool RecordingJobs::anyBusy() const
{
    for (const RecordingJob *job : m_jobs) {
        if (job->busy() || !job->memoIdle())
            return true;
    }
    return false;
}

// Nothing running, nothing to write, no rules waiting for a pane to confirm them.
bool RecordingJobs::idle(const RecordingJob *job)
{
    return !job->busy() && !job->tagging() && job->memoIdle() && !job->hasPendingConfirmation();
}

void RecordingJobs::release(RecordingJob *job)
{
    auto held = m_holders.find(job);
    if (held == m_holders.end() || --held.value() > 0)
        return;
    m_holders.erase(held);
    if (m_kept.contains(job))
        return;
    if (idle(job))
        drop(job);
    else
        m_unheldWorking.insert(job);
}

void RecordingJobs::workChanged(RecordingJob *job)
{
    if (!m_unheldWorking.contains(job) || !idle(job))
        return;
    m_unheldWorking.remove(job);
    // Its outcome waits for the next pane of the id; without one to tell, it goes.
    if (job->status().isEmpty())
        drop(job);
}

void RecordingJobs::drop(RecordingJob *job)
{
    m_jobs.remove(job->id());
    m_unheldWorking.remove(job);
    // Later: this may run inside one of the job's own signals.
    job->deleteLater();
}

} // namespace vintrel
