#pragma once

#include "platform/dispatch/Clock.h"
#include "tests/support/QtPrinters.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

namespace testing_support {

// Pumps the main queue (the Qt event loop) until the predicate holds or the timeout passes.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Pumps the main queue for a while.
void pumpFor(std::chrono::milliseconds duration);

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);
// The path of a fixture under tests/data.
QString fixture(const QString& relative);
// A program built beside the tests (in the build folder), by target-relative path.
QString buildPath(const QString& relative);
bool isRoot();
// Whether the environment variable CI is set (to anything but empty): there setup installs every fixture (the npm
// clients and data, the engines, the programs that build the test archives), so a missing one is a fault.
bool underCI();
// The permission bits of the item itself (a link is not followed); 07777 when there is nothing.
unsigned permissionsOf(const QString& path);
// The launchd stand-in of the current home: gone once its pid-file lock is free (its descriptors close
// before it is reaped). stopLaunchSupervisor sends SIGTERM, which ends its jobs, and waits for it.
bool launchSupervisorGone();
bool stopLaunchSupervisor(std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A clock whose time moves only when told to, or when something sleeps on it.
class FakeClock final : public Clock {
public:
    FakeClock();
    ~FakeClock() override;  // uninstalls itself
    std::chrono::nanoseconds uptime() override;
    QDateTime now() override;
    void sleep(std::chrono::nanoseconds duration) override;  // advances the time instead of waiting
    void advance(std::chrono::nanoseconds duration);
    int sleepCount();

private:
    std::mutex m_mutex;
    std::chrono::nanoseconds m_uptime{std::chrono::hours(1)};
    QDateTime m_now;
    int m_sleeps = 0;
};

} // namespace testing_support

// Ends a test whose fixture is missing: skipped on a developer's machine, failed when CI is set. Used like
// GTEST_SKIP, with the reason streamed in: ORVANE_SKIP_WITHOUT_FIXTURE() << "zip is not installed";
#define ORVANE_SKIP_WITHOUT_FIXTURE()                                                                                  \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                                       \
                             ::testing_support::underCI() ? "A fixture is missing, and CI is set" : "",                \
                             ::testing_support::underCI() ? ::testing::TestPartResult::kFatalFailure                   \
                                                          : ::testing::TestPartResult::kSkip)
