/*
 * Runs submitted jobs on a set of threads that grows on demand. submit() appends to m_jobs and
 * wakes or adds a worker, and work() takes jobs from the front; m_mutex guards this shared state
 * and is released while a job runs. The destructor sets m_stopping, but workers leave only once
 * the queue is empty too.
 */
#include "bridge/BridgeQueue.h"

#include "platform/core/PlatformLog.h"

#include <exception>

BridgeQueue::BridgeQueue(int maxWorkers) : m_maxWorkers(std::max(1, maxWorkers)) { }

BridgeQueue::~BridgeQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

void BridgeQueue::submit(Job job)
{
    std::unique_lock lock(m_mutex);
    // The size tested below includes this job: with one idle worker and one job still unclaimed it
    // is 2, so another worker is added if the limit allows.
    m_jobs.push_back(std::move(job));
    // Idle workers not yet woken for earlier items count as taken.
    if (m_idle >= qsizetype(m_jobs.size()) || int(m_workers.size()) >= m_maxWorkers) {
        lock.unlock();
        m_wake.notify_one();
        return;
    }
    m_workers.emplace_back([this] { work(); });
}

int BridgeQueue::workerCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_workers.size());
}

void BridgeQueue::work()
{
    HTTPConnection connection;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            if (m_stopping)
                return;
            ++m_idle;
            m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
            --m_idle;
            continue;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        // An exception that left a thread's function would end the whole process.
        try {
            job(connection);
        } catch (const std::exception& error) {
            PlatformLog::error(QStringLiteral("BridgeQueue"), QString::fromLocal8Bit(error.what()));
        } catch (...) {
            PlatformLog::error(QStringLiteral("BridgeQueue"), QStringLiteral("A work item failed."));
        }
        job = nullptr;
        lock.lock();
    }
}
