#pragma once

#include <QDateTime>

#include <chrono>

// Time as the product's waits read it: uptime (monotonic, for long waits) and the wall clock (for the short
// waits the product measures that way). Polling loops sleep through it, so tests can install a fake.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::nanoseconds uptime() = 0;
    virtual QDateTime now() = 0;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;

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
};
