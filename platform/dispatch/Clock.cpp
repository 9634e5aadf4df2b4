/*
 * Supplies the current time and sleeps through one process-wide clock that can be swapped. Callers
 * fetch it from an atomic pointer, which falls back to the system clock while null. Waits on
 * descriptors measure their deadline in uptime, so a change of the wall clock neither shortens nor
 * stretches them.
 */
#include "platform/dispatch/Clock.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <poll.h>
#include <time.h>

namespace {
SystemClock g_system;
std::atomic<Clock*> g_current{nullptr};
} // namespace

Clock& Clock::current()
{
    Clock* c = g_current.load(std::memory_order_acquire);
    return c ? *c : g_system;
}

void Clock::install(Clock* clock)
{
    // Pairs with the acquire load in current(): a thread that sees the new pointer also sees the
    // clock it points to fully constructed.
    g_current.store(clock, std::memory_order_release);
}

std::chrono::nanoseconds SystemClock::uptime()
{
    // CLOCK_MONOTONIC stops during suspend, as the platform's uptime does.
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

QDateTime SystemClock::now()
{
    return QDateTime::currentDateTime();
}

void SystemClock::sleep(std::chrono::nanoseconds duration)
{
    std::this_thread::sleep_for(duration);
}

bool Clock::sleepUnlessReadable(const std::vector<int>&, std::chrono::nanoseconds duration)
{
    sleep(duration);
    return false;
}

bool SystemClock::sleepUnlessReadable(const std::vector<int>& descriptors, std::chrono::nanoseconds duration)
{
    if (descriptors.empty()) {
        sleep(duration);
        return false;
    }
    std::vector<pollfd> fds;
    for (const int fd : descriptors)
        fds.push_back({fd, POLLIN, 0});
    const auto until = uptime() + duration;
    for (;;) {
        // Recomputed each round because a signal can interrupt poll: a 500 ms wait interrupted
        // after 200 ms goes on for 300. Rounding up turns 0.4 ms into 1, not into a zero that ends
        // the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - uptime()).count();
        if (left <= 0)
            return false;
        const int rc = ::poll(fds.data(), fds.size(), int(left));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}
