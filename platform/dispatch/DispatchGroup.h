#pragma once

#include "platform/dispatch/Dispatch.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// Tracks a set of work items; notifies on the main queue (or wakes waiters) once all have left.
class DispatchGroup {
public:
    DispatchGroup() : m_state(std::make_shared<State>()) {}

    void enter()
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->count;
    }
    void leave()
    {
        std::vector<dispatch::Work> ready;
        {
            std::lock_guard lock(m_state->mutex);
            if (--m_state->count > 0)
                return;
            m_state->count = 0;
            ready.swap(m_state->notifications);
        }
        m_state->cv.notify_all();
        for (auto& work : ready)
            dispatch::main(std::move(work));
    }
    void async(dispatch::QoS qos, dispatch::Work work)
    {
        enter();
        dispatch::global(qos, [w = std::move(work), self = *this]() mutable {
            dispatch::runGuarded(QStringLiteral("group"), w);
            self.leave();
        });
    }
    // Queues work on the main queue once the group is empty (at once when it already is).
    void notify(dispatch::Work work)
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->count > 0) {
                m_state->notifications.push_back(std::move(work));
                return;
            }
        }
        dispatch::main(std::move(work));
    }
    bool wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->cv.wait_for(lock, timeout, [this] { return m_state->count == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
        std::vector<dispatch::Work> notifications;
    };
    std::shared_ptr<State> m_state;
};
