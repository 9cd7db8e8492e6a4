#include "recordingjobs.h"

#include "Vintrel/recording/library.h"

namespace vintrel {

RecordingJobs::RecordingJobs(Library *library, QObject *parent, LocalModel *model)
    : QObject(parent), m_library(library), m_model(model)
{
}

RecordingJob *RecordingJobs::job(const Recording &recording)
{
    if (RecordingJob *existing = m_jobs.value(recording.id))
        return existing;
    auto *made = new RecordingJob(recording, m_library, m_model, this);
    m_jobs.insert(recording.id, made);
    emit jobCreated(made);
    return made;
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

} // namespace vintrel
