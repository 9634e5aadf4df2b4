#include "platform/dispatch/Dispatch.h"

#include "platform/core/PlatformLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace dispatch {

namespace {

constexpr auto kIdleThreadLifetime = std::chrono::seconds(20);

// A pool that never makes work wait for a thread: when no thread is idle, a new one is started.
class ElasticPool {
public:
    explicit ElasticPool(QString label) : m_label(std::move(label)) {}

    void submit(Work work)
    {
        std::unique_lock lock(m_mutex);
        m_queue.push_back(std::move(work));
        if (m_idle > 0) {
            --m_idle;  // reserve an idle thread for this item so two submits never share one waiter
            m_wakeups++;
            lock.unlock();
            m_cv.notify_one();
            return;
        }
        ++m_threads;
        lock.unlock();
        std::thread([this] { loop(); }).detach();
    }

    int threadCount()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_queue.empty()) {
                Work work = std::move(m_queue.front());
                m_queue.pop_front();
                lock.unlock();
                runGuarded(m_label, work);
                work = nullptr;
                lock.lock();
                continue;
            }
            ++m_idle;
            const bool woken = m_cv.wait_for(lock, kIdleThreadLifetime, [this] { return m_wakeups > 0; });
            if (woken) {
                --m_wakeups;  // the submitter already took us off the idle count
                continue;
            }
            --m_idle;
            --m_threads;
            return;
        }
    }

    const QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Work> m_queue;
    int m_threads = 0;
    int m_idle = 0;
    int m_wakeups = 0;
};

ElasticPool& pool(QoS qos)
{
    // Leaked on purpose: detached workers may still be running while static destructors run at exit.
    static auto* userInitiated = new ElasticPool(QStringLiteral("global.userInitiated"));
    static auto* utility = new ElasticPool(QStringLiteral("global.utility"));
    static auto* background = new ElasticPool(QStringLiteral("global.background"));
    switch (qos) {
    case QoS::userInitiated:
        return *userInitiated;
    case QoS::utility:
        return *utility;
    case QoS::background:
        break;
    }
    return *background;
}

} // namespace

void runGuarded(const QString& queueLabel, const Work& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        PlatformLog::error(QStringLiteral("dispatch(%1)").arg(queueLabel), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        PlatformLog::error(QStringLiteral("dispatch(%1)").arg(queueLabel), QStringLiteral("unknown exception"));
    }
}

void main(Work work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        PlatformLog::error(QStringLiteral("dispatch::main"), QStringLiteral("no application object; work dropped"));
        return;
    }
    QMetaObject::invokeMethod(
        app, [w = std::move(work)] { runGuarded(QStringLiteral("main"), w); }, Qt::QueuedConnection);
}

void global(QoS qos, Work work)
{
    pool(qos).submit(std::move(work));
}

void after(std::chrono::milliseconds delay, Work work)
{
    main([delay, w = std::move(work)]() mutable {
        QTimer::singleShot(delay, QCoreApplication::instance(), [w = std::move(w)] { runGuarded(QStringLiteral("main"), w); });
    });
}

bool isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

int poolThreadCount(QoS qos)
{
    return pool(qos).threadCount();
}

} // namespace dispatch
