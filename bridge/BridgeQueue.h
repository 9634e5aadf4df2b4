#pragma once

#include "bridge/HTTPConnection.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The concurrent queue forwarded lines run on. Each worker keeps one connection to the endpoint alive for the
// work items it runs, so the number of workers is the number of connections: at most maxWorkers, added only
// when every worker is busy, and items beyond that wait their turn in arrival order.
class BridgeQueue {
public:
    using Job = std::function<void(HTTPConnection&)>;

    explicit BridgeQueue(int maxWorkers);
    ~BridgeQueue(); // runs what was submitted, then ends the workers
    BridgeQueue(const BridgeQueue&) = delete;
    BridgeQueue& operator=(const BridgeQueue&) = delete;

    void submit(Job job);
    int workerCount() const;

private:
    void work();

    const int m_maxWorkers;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::vector<std::thread> m_workers;
    int m_idle = 0;
    bool m_stopping = false;
};
