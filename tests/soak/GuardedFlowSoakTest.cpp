/*
 * Soak test that drives guarded starts and stops of one saved Redis record for thirty rounds while
 * helper threads send SIGKILL to the server or the supervisor after a random delay. A round
 * starts, stops, repeats the stop if the first did not answer ok, and then requires that no server
 * process and no launchd job remain. Victims and delays are drawn on the test thread from one
 * seeded generator, so a seed fixes the choices but not how they fall against the running
 * processes. After the last round the locks, the pending state and the stored list are checked.
 */
#include "control/EngineDiagnostics.h"
#include "control/EngineTable.h"
#include "control/SystemService.h"
#include "platform/launch/LaunchProtocol.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using testing_support::EngineFixture;
using testing_support::readFile;
using testing_support::waitUntil;

constexpr int kRounds = 30;

enum class Victim { none, server, supervisor };

// Whether nobody holds the lock file (or it does not exist).
bool lockIsFree(const QString& path)
{
    // Opened without O_CREAT, so the probe does not create the file it asks about.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    // LOCK_NB answers at once instead of waiting for a holder; a lock granted here goes again with
    // the close below.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Guarded starts and stops of a real Redis while the server or the supervisor is killed at random points of
// either. Whatever each operation answers, a later guarded stop must leave nothing behind: no process, no held
// lock, no launchd job, and the service list as it was. The seed is printed; ORVANE_SOAK_SEED repeats a run.
TEST(GuardedFlowSoak, startsAndStopsSurviveKillsAtRandomPoints)
{
    if (const auto reason = EngineFixture::whyNotRunnable(QStringLiteral("Redis")))
        GTEST_SKIP() << reason->toStdString();
    TempHome home;
    home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000"));
    EngineFixture engines;
    const auto record = engines.record(QStringLiteral("Redis"), engines.layOut(QStringLiteral("Redis")));
    ASSERT_TRUE(FileService::saveEngine(record));
    const QString label = *EngineTable::agentLabel(*record);

    const QByteArray given = qgetenv("ORVANE_SOAK_SEED");
    const unsigned seed = given.isEmpty() ? unsigned(std::random_device{}()) : given.toUInt();
    std::printf("GuardedFlowSoak seed: %u (ORVANE_SOAK_SEED=%u repeats this run)\n", seed, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);

    const auto killLater = [&](Victim victim, int delayMs) {
        return std::thread([&engines, victim, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (victim == Victim::server) {
                for (const pid_t pid : engines.processesLeft())
                    ::kill(pid, SIGKILL);
            } else if (victim == Victim::supervisor) {
                const pid_t pid = readFile(LaunchProtocol::pidFilePath()).trimmed().toInt();
                // toInt gives 0 for a missing or unreadable pid, and kill with 0 would signal the
                // test's own process group; 1 is launchd itself.
                if (pid > 1)
                    ::kill(pid, SIGKILL);
            }
        });
    };
    // The bounds cover the three Victim values, so a new one needs a higher upper bound.
    const auto pick = [&] { return Victim(std::uniform_int_distribution<int>(0, 2)(random)); };
    const auto delay = [&] { return std::uniform_int_distribution<int>(0, 250)(random); };

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round << ", seed " << seed);
        std::thread duringStart = killLater(pick(), delay());
        // Not asserted: a kill may make the start fail, and its answer serves just the failure
        // messages.
        const EngineError started = SystemService::guardedStart(*record);
        duringStart.join();
        std::thread duringStop = killLater(pick(), delay());
        const EngineError stopped = SystemService::guardedStop(*record);
        // Joined before the second stop, so no kill can reach it, and before the assertions, whose
        // early return would destroy a joinable thread and end the program.
        duringStop.join();
        // A stop cut short by a kill is finished by the next one; that one has nothing in its way.
        const EngineError settled = stopped == EngineError::ok ? stopped : SystemService::guardedStop(*record);
        ASSERT_EQ(settled, EngineError::ok)
            << "start " << int(started) << ", stop " << int(stopped) << "\n"
            << EngineDiagnostics::lastFailure(*record).value_or(QString()).toStdString() << "\n--- launchctl list\n"
            << SystemService::runLaunchctl({QStringLiteral("list")}).standardOutput.toStdString() << "--- supervisor log\n"
            << readFile(LaunchProtocol::logPath()).right(3000).toStdString() << EngineFixture::logsOf(*record);
        ASSERT_TRUE(waitUntil([&] { return engines.processesLeft().empty(); }, 5s))
            << "a stray server process; start " << int(started) << ", stop " << int(stopped) << "\n--- supervisor log\n"
            << readFile(LaunchProtocol::logPath()).right(3000).toStdString() << EngineFixture::logsOf(*record);
        ASSERT_FALSE(SystemService::launchdJob(label));
    }

    EXPECT_TRUE(engines.processesLeft().empty());
    EXPECT_FALSE(SystemService::operationStatus(*record));
    EXPECT_FALSE(SystemService::pendingAction(*record));
    // The marker is the operation lock's path plus .starting, so cutting that suffix gives the
    // lock, and adding .pending gives the second one.
    const QString marker = *SystemService::startingMarkerURL(*record);
    const QString operationLock = marker.left(marker.size() - QStringLiteral(".starting").size());
    EXPECT_TRUE(lockIsFree(operationLock));
    EXPECT_TRUE(lockIsFree(operationLock + QStringLiteral(".pending")));
    const auto listed = FileService::loadEngines();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->id, record->id);
    EXPECT_EQ(listed[0]->dbPath, record->dbPath);
    EXPECT_EQ(listed[0]->port, record->port);
}

} // namespace
