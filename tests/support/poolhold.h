#pragma once

#include <QSemaphore>
#include <QThreadPool>

#include <utility>

namespace vintrel::test {

// Every worker of a pool kept busy until release(): work queued meanwhile
// cannot start, so a test can act while it is surely still pending.
class PoolHold {
public:
    explicit PoolHold(QThreadPool *pool)
        : m_workers(pool->maxThreadCount())
    {
        for (int i = 0; i < m_workers; ++i)
            pool->start([this] {
                m_started.release();
                m_release.acquire();
                m_left.release();
            });
        m_started.acquire(m_workers);
    }
    ~PoolHold()
    {
        release();
        // The workers still touch the semaphores until they have left.
        m_left.acquire(m_workers);
    }
    PoolHold(const PoolHold &) = delete;
    PoolHold &operator=(const PoolHold &) = delete;

    void release()
    {
        if (!std::exchange(m_released, true))
            m_release.release(m_workers);
    }

private:
    int m_workers;
    bool m_released = false;
    QSemaphore m_started, m_release, m_left;
};

} // namespace vintrel::test
