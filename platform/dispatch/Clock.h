#pragma once

#include <QDateTime>

#include <chrono>
#include <vector>

// Time as the product's waits read it: uptime (monotonic, for long waits) and the wall clock (for the short
// waits the product measures that way). Polling loops sleep through it, so tests can install a fake.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::nanoseconds uptime() = 0;
    virtual QDateTime now() = 0;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;
    // Sleeps until one of the descriptors becomes readable (an inotify watch, a process descriptor) or the
    // duration has passed; true when a descriptor woke it. The default sleeps the whole duration, so a clock
    // that only moves its own time keeps the waits' arithmetic as it is.
    virtual bool sleepUnlessReadable(const std::vector<int>& descriptors, std::chrono::nanoseconds duration);

    static Clock& current();
    // Installs a clock for the whole process (nullptr restores the system clock). The caller keeps ownership.
    static void install(Clock* clock);

    static double uptimeSeconds() { return std::chrono::duration<double>(current().uptime()).count(); }
};

class SystemClock final : public Clock {
public:
    std::chrono::nanoseconds uptime() override;
    QDateTime now() override;
    void sleep(std::chrono::nanoseconds duration) override;
    bool sleepUnlessReadable(const std::vector<int>& descriptors, std::chrono::nanoseconds duration) override;
};
