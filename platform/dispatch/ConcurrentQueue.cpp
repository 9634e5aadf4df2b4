#include "platform/dispatch/ConcurrentQueue.h"

#include <thread>

namespace {

constexpr auto kIdleThreadLifetime = std::chrono::seconds(20);

} // namespace

ConcurrentQueue::ConcurrentQueue(QString label, int maxThreads) : m_label(std::move(label)), m_maxThreads(maxThreads)
{
}

void ConcurrentQueue::async(dispatch::Work work)
{
    std::unique_lock lock(m_mutex);
    m_queue.push_back(std::move(work));
    if (m_idle > 0) {
        --m_idle; // reserve an idle thread for this item so two submits never share one waiter
        m_wakeups++;
        lock.unlock();
        m_cv.notify_one();
        return;
    }
    // At the limit the item waits; the next thread to finish its item takes it.
    if (m_maxThreads != unlimited && m_threads >= m_maxThreads)
        return;
    ++m_threads;
    lock.unlock();
    std::thread([this] { loop(); }).detach();
}

int ConcurrentQueue::threadCount()
{
    std::lock_guard lock(m_mutex);
    return m_threads;
}

int ConcurrentQueue::queuedCount()
{
    std::lock_guard lock(m_mutex);
    return int(m_queue.size());
}

void ConcurrentQueue::loop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_queue.empty()) {
            dispatch::Work work = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            dispatch::runGuarded(m_label, work);
            work = nullptr;
            lock.lock();
            continue;
        }
        ++m_idle;
        const bool woken = m_cv.wait_for(lock, kIdleThreadLifetime, [this] { return m_wakeups > 0; });
        if (woken) {
            --m_wakeups; // the submitter already took us off the idle count
            continue;
        }
        --m_idle;
        --m_threads;
        return;
    }
}
