/*
 * Runs queued work in order on one dedicated thread. Submitters append under the mutex and signal;
 * the thread takes the front item, releases the mutex and runs it. Destruction sets a stop flag,
 * which the thread obeys only once the list is empty.
 */
#include "platform/dispatch/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// The mutex guards items and stopping. The label is set before the thread starts and only read
// afterwards, so it needs no lock.
struct SerialQueue::State {
    QString label;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<dispatch::Work> items;
    bool stopping = false;
    std::thread thread;
};

SerialQueue::SerialQueue(QString label) : m_state(std::make_shared<State>())
{
    m_state->label = std::move(label);
    m_state->thread = std::thread([s = m_state.get()] {
        std::unique_lock lock(s->mutex);
        for (;;) {
            s->cv.wait(lock, [s] { return s->stopping || !s->items.empty(); });
            // Empty after the wait means stopping is set; while items remain they are run first,
            // even during shutdown.
            if (s->items.empty())
                return;
            dispatch::Work work = std::move(s->items.front());
            s->items.pop_front();
            lock.unlock();
            dispatch::runGuarded(s->label, work);
            // Destroys the captured objects before relocking, so a destructor that queues more
            // work here cannot deadlock on the mutex.
            work = nullptr;
            lock.lock();
        }
    });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->cv.notify_all();
    if (m_state->thread.joinable()) {
        if (m_state->thread.get_id() == std::this_thread::get_id())
            m_state->thread.detach();
        else
            m_state->thread.join();
    }
}

void SerialQueue::async(dispatch::Work work)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->items.push_back(std::move(work));
    }
    m_state->cv.notify_one();
}

void SerialQueue::sync(const dispatch::Work& work)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
        // The guard swallows exceptions, so done is set even when the work throws and the caller
        // is not left waiting.
        dispatch::runGuarded(m_state->label, work);
        std::lock_guard lock(m);
        done = true;
        // Notifying with the lock held keeps sync() from returning and destroying m and cv while
        // this call still uses them.
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

const QString& SerialQueue::label() const
{
    return m_state->label;
}

bool SerialQueue::isCurrent() const
{
    return m_state->thread.get_id() == std::this_thread::get_id();
}
