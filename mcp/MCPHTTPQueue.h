#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;

// The serial context of one HTTP server: a thread of its own running an event loop, so that socket notifiers
// and timers fire on it and work posted from any thread runs there in order.
class MCPHTTPQueue {
public:
    using Work = std::function<void()>;

    explicit MCPHTTPQueue(const QString& label);
    ~MCPHTTPQueue(); // finish() with nothing more to run
    MCPHTTPQueue(const MCPHTTPQueue&) = delete;
    MCPHTTPQueue& operator=(const MCPHTTPQueue&) = delete;

    // Queues work; answers false (and drops it) once the queue has finished.
    bool async(Work work);
    // Runs last on the queue, accepts no further work and ends the thread. Waits for all of that, except when
    // called on the queue itself.
    void finish(Work last);
    bool isCurrent() const;

private:
    QString m_label;
    mutable std::mutex m_mutex;
    bool m_open = true;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
};
