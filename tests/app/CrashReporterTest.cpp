/*
 * Lets a child process die of a real SIGSEGV and checks from the parent that exactly one report,
 * holding a single line, stays behind.
 */
#include "app/CrashReporter.h"
#include "tests/support/ChildTest.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

TEST(CrashReporter, AFatalSignalLeavesALocalReportAndSendsNothing)
{
    TempHome home;
    const auto outcome = child_test::run(QStringLiteral("CrashReporterChild.DISABLED_Crashes"));
    EXPECT_EQ(outcome.terminatingSignal, SIGSEGV); // the process still dies of its signal
    const QStringList reports
        = QDir(CrashReporter::reportsFolder()).entryList({ QStringLiteral("Orvane-*.crash") }, QDir::Files);
    // Stops the test on a mismatch, because reports.first() below needs an entry.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(testing_support::readFile(CrashReporter::reportsFolder() + QLatin1Char('/') + reports.first()),
        QByteArray("Orvane ended on signal 11\n"));
}

// The DISABLED_ prefix keeps a plain run from executing this and dying with it; the parent test
// asks for it by name.
TEST(CrashReporterChild, DISABLED_Crashes)
{
    CrashReporter::start({ QStringLiteral("https://crash.invalid/report"), false, true, true, false });
    EXPECT_EQ(CrashReporter::options().endpoint, QStringLiteral("https://crash.invalid/report"));
    const rlimit noCore { 0, 0 }; // no core file in the build folder
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::raise(SIGSEGV);
}
