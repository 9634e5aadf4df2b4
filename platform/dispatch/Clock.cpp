#include "platform/dispatch/Clock.h"

#include <atomic>
#include <thread>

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
