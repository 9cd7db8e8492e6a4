#pragma once
// The registry of recording jobs: one per recording id, alive as long as the
// registry (the main window's), so work outlives the panes that started it.
#include "recordingjob.h"

#include <QHash>
#include <QObject>
#include <QString>

namespace vintrel {

class Library;
class LocalModel;

class RecordingJobs : public QObject {
    Q_OBJECT
public:
    explicit RecordingJobs(Library *library, QObject *parent = nullptr, LocalModel *model = nullptr);

    // The job of the recording's id, made on first use. A pane calls this
    // when it is shown and binds to the job it gets.
    RecordingJob *job(const Recording &recording);
    // The job of an id when one exists.
    RecordingJob *find(const QString &id) const;
    // Any job busy (the quit guard may ask).
    bool anyBusy() const;

signals:
    // A job was made (e.g. to watch every job's pending confirmations).
    void jobCreated(RecordingJob *job);

private:
    Library *m_library;
    LocalModel *m_model;
    QHash<QString, RecordingJob *> m_jobs;
};

} // namespace vintrel
