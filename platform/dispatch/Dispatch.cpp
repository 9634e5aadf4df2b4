/*
 * Sends work either to the application's event loop or to one of three elastic thread pools, and
 * wraps it so that exceptions end in the log. Delayed work goes through the main queue first and
 * sets its timer there. Main-queue work needs an application object; pool work does not.
 */
#include "platform/dispatch/Dispatch.h"

#include "platform/core/PlatformLog.h"
#include "platform/dispatch/ConcurrentQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <exception>

namespace dispatch {

namespace {

// All three pools are created together on the first call; their static initialisation is
// thread-safe, so concurrent first callers share the same set.
ConcurrentQueue& pool(QoS qos)
{
    // Leaked on purpose: detached workers may still be running while static destructors run at exit.
    static auto* userInitiated = new ConcurrentQueue(QStringLiteral("global.userInitiated"));
    static auto* utility = new ConcurrentQueue(QStringLiteral("global.utility"));
    static auto* background = new ConcurrentQueue(QStringLiteral("global.background"));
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
    // The queued connection posts to the application's thread even when the caller is already on
    // it, so main() returns before the work runs. Work still pending when the application object
    // is destroyed is discarded.
    QMetaObject::invokeMethod(
        app, [w = std::move(work)] { runGuarded(QStringLiteral("main"), w); }, Qt::QueuedConnection);
}

void global(QoS qos, Work work)
{
    pool(qos).async(std::move(work));
}

void after(std::chrono::milliseconds delay, Work work)
{
    // The timer is created on the main thread, whose event loop fires it. The delay counts from
    // when this item runs: 100 ms requested behind 50 ms of earlier work means at least 150 ms in
    // total.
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
