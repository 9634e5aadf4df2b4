#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A counting semaphore whose wait takes a deadline, as the product's worker waits do.
class Semaphore {
public:
    explicit Semaphore(int initial = 0) : m_count(initial) {}

    void signal()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
        }
        m_cv.notify_one();
    }
    // True when signalled before the timeout.
    bool wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [this] { return m_count > 0; }))
            return false;
        --m_count;
        return true;
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_count > 0; });
        --m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count;
};
