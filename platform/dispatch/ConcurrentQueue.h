#pragma once

#include "platform/dispatch/Dispatch.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>

// A concurrent queue over an elastic pool: when no thread is idle a new one starts, so work that blocks for
// minutes never starves the work queued behind it. With a thread limit, work beyond it waits in order for a
// thread to come free. Threads that stay idle for a while end. The queue must outlive its work (the product's
// queues live as long as the process).
class ConcurrentQueue {
public:
    static constexpr int unlimited = 0;

    explicit ConcurrentQueue(QString label, int maxThreads = unlimited);
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    void async(dispatch::Work work);

    const QString& label() const { return m_label; }
    // Threads alive (idle or busy); for tests and diagnostics.
    int threadCount();
    // Work items waiting for a thread.
    int queuedCount();

private:
    void loop();

    const QString m_label;
    const int m_maxThreads;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<dispatch::Work> m_queue;
    int m_threads = 0;
    int m_idle = 0;
    int m_wakeups = 0;
};
