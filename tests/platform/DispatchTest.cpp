/*
 * Checks the promises that other code relies on from the dispatch layer: which thread runs an
 * item, in what order, and how many items run at once. Work is held back with semaphores and
 * counted with atomics, so the tests can look at a queue in a known state. waitUntil keeps the
 * main queue running while it waits, which is why main-thread callbacks can arrive during a test.
 */
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing_support::waitUntil;

TEST(Dispatch, ElasticPoolRunsOneMoreItemWhileAllThreadsAreBlocked)
{
    // N items block until released; item N+1 must still run, or a deletion queued behind a start deadlocks.
    constexpr int blocked = 12;
    Semaphore release;
    std::atomic<int> started{0};
    for (int i = 0; i < blocked; ++i) {
        dispatch::global(dispatch::QoS::userInitiated, [&] {
            started++;
            release.wait();
        });
    }
    // From here on twelve threads are known to be stuck, so the extra item needs a thread of its
    // own.
    ASSERT_TRUE(waitUntil([&] { return started.load() == blocked; }, 5s));
    Semaphore extra;
    dispatch::global(dispatch::QoS::userInitiated, [&] { extra.signal(); });
    EXPECT_TRUE(extra.wait(5s));
    for (int i = 0; i < blocked; ++i)
        release.signal();
    // Twelve blocked threads plus one make at least 13. The pool is shared by the process, so
    // earlier work may have left more.
    EXPECT_GE(dispatch::poolThreadCount(dispatch::QoS::userInitiated), blocked + 1);
}

TEST(Dispatch, ALimitedQueueQueuesWorkBeyondItsThreads)
{
    // Leaked like the product's queues: its idle threads may outlive the test.
    auto* queue = new ConcurrentQueue(QStringLiteral("test.limited"), 2);
    Semaphore release;
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
        queue->async([&] {
            started++;
            release.wait();
        });
    }
    // Two items hold both threads and the other two wait in the queue.
    ASSERT_TRUE(waitUntil([&] { return started.load() == 2; }, 5s));
    EXPECT_EQ(queue->threadCount(), 2);
    EXPECT_EQ(queue->queuedCount(), 2);
    // Two signals free the running items; the other two let the later pair pass.
    for (int i = 0; i < 4; ++i)
        release.signal();
    ASSERT_TRUE(waitUntil([&] { return started.load() == 4; }, 5s));
    EXPECT_EQ(queue->threadCount(), 2);
    EXPECT_EQ(queue->queuedCount(), 0);
}

TEST(Dispatch, MainQueueIsAlwaysAsynchronousAndRunsOnTheMainThread)
{
    std::vector<int> order;
    bool onMain = false;
    dispatch::main([&] {
        order.push_back(2);
        onMain = dispatch::isMainThread();
    });
    // The caller is already on the main thread, yet its own 1 must come before the queued 2.
    order.push_back(1);
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(onMain);

    std::atomic<bool> fromWorker{false};
    dispatch::global(dispatch::QoS::background, [&] {
        dispatch::main([&] { fromWorker = dispatch::isMainThread(); });
    });
    EXPECT_TRUE(waitUntil([&] { return fromWorker.load(); }));
}

TEST(Dispatch, ThrowingWorkItemIsContainedAndTheQueueGoesOn)
{
    SerialQueue queue(QStringLiteral("test.serial"));
    std::vector<int> seen;
    queue.async([] { throw std::runtime_error("boom"); });
    queue.async([&] { seen.push_back(1); });
    queue.async([&] { seen.push_back(2); });
    // The serial queue works in order, so this empty item returns after both pushes and seen can
    // be read without a lock.
    queue.sync([] {});
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Dispatch, AfterDelaysOnTheMainQueue)
{
    bool fired = false;
    dispatch::after(30ms, [&] { fired = true; });
    // Five of the 30 milliseconds pass with the main queue running, so an early call would be
    // noticed.
    testing_support::pumpFor(5ms);
    EXPECT_FALSE(fired);
    EXPECT_TRUE(waitUntil([&] { return fired; }, 2s));
}

TEST(Dispatch, GroupNotifiesOnMainOnceAllItemsLeft)
{
    DispatchGroup group;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i)
        group.async(dispatch::QoS::utility, [&] {
            std::this_thread::sleep_for(5ms);
            done++;
        });
    bool notified = false;
    // The count is taken inside the callback; reading it later would hide a notification that came
    // too soon.
    int doneAtNotify = -1;
    group.notify([&] {
        notified = true;
        doneAtNotify = done.load();
    });
    ASSERT_TRUE(waitUntil([&] { return notified; }));
    EXPECT_EQ(doneAtNotify, 5);
    EXPECT_TRUE(group.wait(1s));
}

TEST(Dispatch, SemaphoreWaitHonoursItsDeadline)
{
    Semaphore s;
    EXPECT_FALSE(s.wait(20ms));
    // A signal with nobody waiting is kept for the next wait.
    s.signal();
    EXPECT_TRUE(s.wait(20ms));
}
