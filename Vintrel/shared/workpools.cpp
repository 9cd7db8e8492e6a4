#include "workpools.h"

#include <QString>
#include <QThread>

namespace vintrel::pools {

namespace {

// Never destroyed: a pool's destructor would wait at exit for a task that may
// no longer be able to end (a read of a hung file); quitting waits for what
// must finish by other means.
QThreadPool *makePool(const char *name, int threads)
{
    auto *pool = new QThreadPool;
    pool->setObjectName(QString::fromLatin1(name));
    pool->setMaxThreadCount(threads);
    return pool;
}

} // namespace

QThreadPool *search()
{
    // A keystroke over years of transcripts is the user's wait: every core.
    static QThreadPool *pool = makePool("search", qMax(2, QThread::idealThreadCount()));
    return pool;
}

QThreadPool *saving()
{
    static QThreadPool *pool = makePool("saving", 2);
    return pool;
}

QThreadPool *transcription()
{
    static QThreadPool *pool = makePool("transcription", 1);
    return pool;
}

QThreadPool *transcriptionTracks()
{
    static QThreadPool *pool = makePool("transcription-tracks", 1);
    return pool;
}

QThreadPool *files()
{
    static QThreadPool *pool = makePool("files", 4);
    return pool;
}

} // namespace vintrel::pools
