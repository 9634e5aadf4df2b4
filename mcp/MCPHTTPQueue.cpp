#include "mcp/MCPHTTPQueue.h"

#include "platform/dispatch/Dispatch.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

MCPHTTPQueue::MCPHTTPQueue(const QString& label)
    : m_label(label)
    , m_thread(new QThread)
    , m_context(new QObject)
{
    m_thread->setObjectName(label);
    m_context->moveToThread(m_thread);
    m_thread->start();
}

MCPHTTPQueue::~MCPHTTPQueue()
{
    finish({});
}

bool MCPHTTPQueue::async(Work work)
{
    std::lock_guard lock(m_mutex);
    if (!m_open)
        return false;
    // Posting under the lock: finish() cannot free the context in between.
    QMetaObject::invokeMethod(
        m_context, [label = m_label, work = std::move(work)] { dispatch::runGuarded(label, work); },
        Qt::QueuedConnection);
    return true;
}

void MCPHTTPQueue::finish(Work last)
{
    QThread* thread = nullptr;
    QObject* context = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_open = false; // work queued before this still runs, ahead of last
        thread = std::exchange(m_thread, nullptr);
        context = std::exchange(m_context, nullptr);
    }
    if (!thread)
        return;
    auto close = [label = m_label, last = std::move(last)] {
        if (last)
            dispatch::runGuarded(label, last);
    };
    if (QThread::currentThread() == thread) {
        // Ending from inside (the last owner let go on this thread): the thread cannot wait for itself, so it
        // ends once the current item returns and cleans up after itself.
        close();
        context->deleteLater();
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->quit();
        return;
    }
    QMetaObject::invokeMethod(context, close, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
    delete context;
    delete thread;
}

bool MCPHTTPQueue::isCurrent() const
{
    std::lock_guard lock(m_mutex);
    return m_thread && QThread::currentThread() == m_thread;
}
