#pragma once

#include <QString>

#include <chrono>
#include <functional>

// Work queues in the vocabulary the product is written in: the main queue (the Qt event loop of the process,
// always asynchronous), elastic global pools by quality of service, and delayed main-queue work.
// Every work item runs inside a catch-all that logs, so no exception crosses a queue hop.
namespace dispatch {

enum class QoS { userInitiated, utility, background };

using Work = std::function<void()>;

// Queues work on the main thread's event loop; never runs it inline, even from the main thread.
void main(Work work);
// Runs work on the global pool of the given quality. A pool adds a thread whenever all of its threads are busy,
// because work items may block for minutes (a start waits on a server, a deletion waits on a lock held by a start).
void global(QoS qos, Work work);
// Queues work on the main queue after the delay.
void after(std::chrono::milliseconds delay, Work work);
// True on the thread that runs the main queue.
bool isMainThread();
// Runs one work item, logging whatever it throws. Used by every queue of the layer.
void runGuarded(const QString& queueLabel, const Work& work);

// Threads currently alive in a pool (idle or busy); for tests and diagnostics.
int poolThreadCount(QoS qos);

} // namespace dispatch
