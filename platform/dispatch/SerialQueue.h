#pragma once

#include "platform/dispatch/Dispatch.h"

#include <QString>

#include <memory>

// Runs its work items one at a time, in order, on a thread of its own that lives as long as the queue.
class SerialQueue {
public:
    explicit SerialQueue(QString label);
    ~SerialQueue();  // finishes the items already queued, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(dispatch::Work work);
    // Runs work on the queue and waits for it. Never call from the queue itself.
    void sync(const dispatch::Work& work);
    const QString& label() const;
    bool isCurrent() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
