#include "control/EngineDiagnostics.h"
#include "control/EngineTable.h"
#include "control/PostgresService.h"
#include "control/StatusText.h"
#include "control/SystemService.h"
#include "platform/launch/LaunchProtocol.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessInfo.h"
#include "platform/proc/ProcessRunner.h"
#include "records/EngineModel.h"
#include "records/NotificationService.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <signal.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using testing_support::EngineFixture;
using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

class ServerFlowTest : public ::testing::Test {
protected:
    ServerFlowTest() { m_home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000")); }

    std::string why(const EngineModel& record)
    {
        return EngineDiagnostics::lastFailure(record).value_or(QString()).toStdString() + "\n"
            + EngineFixture::logsOf(record);
    }
    std::optional<SystemService::LaunchdJobRow> job(const EngineModel& record)
    {
        return SystemService::launchdJob(*EngineTable::agentLabel(record));
    }

    TempHome m_home;
    ScriptedPresenter m_presenter;
    EngineFixture m_engines;
};


// Each real engine, through the guarded flows and the launchd stand-in: initialised, loaded, ready, spoken to,
// stopped with nothing left.
TEST_F(ServerFlowTest, realEnginesStartAndStopThroughTheGuardedFlows)
{
    for (const QString& type : {QStringLiteral("Redis"), QStringLiteral("PostgreSQL"), QStringLiteral("MariaDB")}) {
        SCOPED_TRACE(type.toStdString());
        ORVANE_SKIP_UNLESS_ENGINE_RUNS(type);
        auto record = m_engines.record(type, m_engines.layOut(type));
        const int port = record->port.toInt();

        ASSERT_EQ(SystemService::guardedStart(*record), EngineError::ok) << why(*record);
        const auto loaded = job(*record);
        ASSERT_TRUE(loaded);
        EXPECT_NE(loaded->pid, QStringLiteral("-"));
        EXPECT_EQ(SystemService::processStatus(*record), EngineStatus::running);
        EXPECT_EQ(SystemService::liveStatus(*record), StatusText::started);
        // PostgreSQL refuses connections for a moment after it listens ("starting up"), which still answers 'R'
        // only once it is up; ask a few times.
        QByteArray greeting;
        waitUntil([&] { greeting = EngineFixture::greeting(type, port); return EngineFixture::isGreetingOf(type, greeting); }, 10s);
        EXPECT_TRUE(EngineFixture::isGreetingOf(type, greeting)) << greeting.toHex().toStdString();
        // Already running: ok again without loading anything.
        EXPECT_EQ(SystemService::guardedStart(*record), EngineError::ok) << why(*record);
        EXPECT_EQ(job(*record)->pid, loaded->pid);

        ASSERT_EQ(SystemService::guardedStop(*record), EngineError::ok) << why(*record);
        EXPECT_FALSE(job(*record));
        EXPECT_TRUE(m_engines.processesLeft().empty());
        EXPECT_EQ(SystemService::liveStatus(*record), StatusText::stopped);
        EXPECT_TRUE(EngineFixture::greeting(type, port).isEmpty());
    }
}

// PostgreSQL started outside launchd by pg_ctl, from a data folder whose name a shell would act on, with a
// config path holding a quote and a blank; then found through its pid file and stopped.
TEST_F(ServerFlowTest, pgCtlTakesEveryPathLiterally)
{
    ORVANE_SKIP_UNLESS_ENGINE_RUNS(QStringLiteral("PostgreSQL"));
    const QString parent = m_home.file(QStringLiteral("odd"));
    // initdb itself refuses a line feed in the data folder's path; the config path carries one instead.
    const QString folder = parent + QStringLiteral("/x$(touch PWNED)`touch PWNED2` it's \"a\" \\folder");
    auto record = m_engines.record(QStringLiteral("PostgreSQL"), m_engines.layOut(QStringLiteral("PostgreSQL")), folder);
    ASSERT_EQ(PostgresService::initializeDataFolder(*record), EngineError::ok) << why(*record);
    const QString config = parent + QStringLiteral("/my 'own'\n$(touch PWNED) postgresql.conf");
    writeFile(config, readFile(folder + QStringLiteral("/postgresql.conf")) + "\napplication_name = 'from_config'\n");
    record->configPath = config;

    EngineDiagnostics::recordAttempt(*record, QStringLiteral("Starting"));
    ASSERT_EQ(PostgresService::startWithPgCtl(*record), EngineError::ok) << why(*record);
    for (const QString& dir : {parent, record->binaries, record->binaries + QStringLiteral("/bin"), folder, m_home.path()}) {
        EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/PWNED"))) << dir.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/PWNED2"))) << dir.toStdString();
    }
    const pid_t server = pid_t(readFile(folder + QStringLiteral("/postmaster.pid")).split('\n').value(0).toInt());
    ASSERT_GT(server, 1);
    // The server read the chosen file: its command line names it unchanged.
    EXPECT_TRUE(readFile(QStringLiteral("/proc/%1/cmdline").arg(server)).contains(QFile::encodeName(config)));
    EXPECT_TRUE(readFile(folder + QStringLiteral("/postgres_err.log")).size() > 0);

    EXPECT_EQ(SystemService::stopServer(*record), EngineError::ok);
    EXPECT_FALSE(ProcessInfo::isAlive(server));
}

// A fake engine that fails at once: with the port taken by someone else the start log says so and the
// result is portInUse with the owner named; otherwise the exit status is the reason.
TEST_F(ServerFlowTest, immediateExitAndTakenPort)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    struct Case {
        const char* name;
        QByteArray config;
        bool takenPort;
        EngineError expected;
        QString recorded;
    };
    const std::vector<Case> cases = {
        {"exits with 3", "exit=3\nmessage=no such option\n", false, EngineError::failed,
         QStringLiteral("Its process exited with status 3 before it was ready (launchd job <label>).")},
        {"port taken", "", true, EngineError::portInUse, QStringLiteral("Port <port> is in use by engine_tests (PID <pid>).")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString binaries = m_engines.layOut(QStringLiteral("MongoDB"), QString::fromLatin1(c.name).left(4));
        EngineFixture::configureFake(binaries, c.config);
        auto record = m_engines.record(QStringLiteral("MongoDB"), binaries);
        if (c.takenPort)
            record->port = QString::number(holder.serverPort());
        const QString label = *EngineTable::agentLabel(*record);

        EXPECT_EQ(SystemService::guardedStart(*record), c.expected);
        const QString expected = QString(c.recorded)
                                     .replace(QStringLiteral("<label>"), label)
                                     .replace(QStringLiteral("<port>"), record->port)
                                     .replace(QStringLiteral("<pid>"), QString::number(::getpid()));
        // The reason of the failed start comes first; the port's owner follows when the port was taken.
        EXPECT_TRUE(EngineDiagnostics::lastFailure(*record).value_or(QString()).split(QLatin1Char('\n')).contains(expected))
            << why(*record);
        EXPECT_FALSE(job(*record)); // removed again
        EXPECT_TRUE(m_engines.processesLeft().empty());
    }
}

// A server whose process runs but never listens: the start gives up with a marker and leaves it running; once
// it listens the readiness watcher posts "started".
TEST_F(ServerFlowTest, readinessTimeoutHandsOverToTheWatcher)
{
    const QString binaries = m_engines.layOut(QStringLiteral("Elasticsearch"));
    const QString trigger = m_home.file(QStringLiteral("listen-now"));
    EngineFixture::configureFake(binaries, "listen-when=" + QFile::encodeName(trigger) + "\n");
    auto record = m_engines.record(QStringLiteral("Elasticsearch"), binaries);
    const QString label = *EngineTable::agentLabel(*record);

    std::atomic<bool> startedPosted = false;
    const auto token = DistributedNotificationCenter::defaultCenter().addObserver(
        QString(NotificationService::engineStatusChanged), [&](const Notification& n) {
            if (n.userInfo.value(QStringLiteral("id")).toString() == record->id
                && n.userInfo.value(QStringLiteral("status")).toString() == StatusText::started)
                startedPosted = true;
        });
    {
        // The 60 seconds pass on a clock that moves as the flow sleeps.
        testing_support::FakeClock clock;
        EXPECT_EQ(SystemService::start(*record), EngineError::readinessTimedOut) << why(*record);
        EXPECT_EQ(readFile(*SystemService::startingMarkerURL(*record)),
                  (label + QLatin1Char('\n') + record->dbPath + QStringLiteral("/elasticsearch.pid")).toUtf8());
        EXPECT_TRUE(job(*record));
        EXPECT_EQ(SystemService::liveStatus(*record), StatusText::unready);
        writeFile(trigger, "go");
        EXPECT_TRUE(waitUntil([&] { return startedPosted.load(); }, 60s));
    }
    DistributedNotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(QFileInfo::exists(*SystemService::startingMarkerURL(*record)));
    EXPECT_EQ(SystemService::guardedStop(*record), EngineError::ok);
}

// Two starts of one server at once: exactly one runs; the other is refused and leaves the first undisturbed.
TEST_F(ServerFlowTest, aSecondStartDuringAStartIsRefused)
{
    const QString binaries = m_engines.layOut(QStringLiteral("MongoDB"));
    const QString trigger = m_home.file(QStringLiteral("listen-now"));
    EngineFixture::configureFake(binaries, "listen-when=" + QFile::encodeName(trigger) + "\n");
    auto record = m_engines.record(QStringLiteral("MongoDB"), binaries);

    std::atomic<int> first = -1;
    std::thread starter([&] { first = int(SystemService::guardedStart(*record)); });
    ASSERT_TRUE(waitUntil([&] { return SystemService::operationStatus(*record) == StatusText::starting && job(*record); }));
    EXPECT_EQ(SystemService::guardedStart(*record), EngineError::operationInProgress);
    EXPECT_EQ(SystemService::guardedStop(*record), EngineError::operationInProgress);
    writeFile(trigger, "go");
    starter.join();
    EXPECT_EQ(EngineError(first.load()), EngineError::ok) << why(*record);
    EXPECT_EQ(SystemService::guardedStop(*record), EngineError::ok);
}

// The pid file is trusted only for a process of this server's binaries working in its data folder.
TEST_F(ServerFlowTest, stopLeavesProcessesThatAreNotTheServers)
{
    const QString binaries = m_engines.layOut(QStringLiteral("MongoDB"));
    EngineFixture::configureFake(binaries, "");
    auto record = m_engines.record(QStringLiteral("MongoDB"), binaries);
    QDir().mkpath(record->dbPath);
    const QString pidFile = record->dbPath + QStringLiteral("/mongod.pid");

    // An unrelated program named by the pid file: ignored, and the stop has nothing to do.
    const pid_t other = ProcessRunner::spawnDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    ASSERT_GT(other, 0);
    writeFile(pidFile, QByteArray::number(other) + "\n");
    EXPECT_EQ(SystemService::stopServer(*record), EngineError::ok);
    EXPECT_TRUE(ProcessInfo::isAlive(other));
    ::kill(other, SIGKILL);

    // The same engine build serving another folder: refused, nothing signalled.
    const QString elsewhere = m_home.file(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    ProcessRunner::Options options;
    options.workingDirectory = elsewhere;
    const pid_t foreign = ProcessRunner::spawnDetached(binaries + QStringLiteral("/bin/mongod"),
                                                       {QStringLiteral("--port"), QStringLiteral("0")}, options);
    ASSERT_GT(foreign, 0);
    ASSERT_TRUE(waitUntil([&] { return ProcessInfo::executablePath(foreign) == binaries + QStringLiteral("/bin/mongod"); }));
    writeFile(pidFile, QByteArray::number(foreign) + "\n");
    EXPECT_EQ(SystemService::stopServer(*record), EngineError::failed);
    EXPECT_TRUE(ProcessInfo::isAlive(foreign));
    ::kill(foreign, SIGKILL);
}

// The supervisor killed outright while a real Redis runs: the next one lists the server with its pid, a guarded
// start meanwhile starts no second copy, and a guarded stop stops the first one.
TEST_F(ServerFlowTest, aKilledSupervisorLosesNoServer)
{
    if (const auto reason = EngineFixture::whyNotRunnable(QStringLiteral("Redis")))
        GTEST_SKIP() << reason->toStdString();
    auto record = m_engines.record(QStringLiteral("Redis"), m_engines.layOut(QStringLiteral("Redis")));
    ASSERT_EQ(SystemService::guardedStart(*record), EngineError::ok) << why(*record);
    const auto before = job(*record);
    ASSERT_TRUE(before && before->pid != QLatin1String("-"));
    const std::vector<pid_t> servers = m_engines.processesLeft();
    ASSERT_EQ(servers.size(), 1u);

    const pid_t supervisor = readFile(LaunchProtocol::pidFilePath()).trimmed().toInt();
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([] { return testing_support::launchSupervisorGone(); }));

    const auto after = job(*record);
    ASSERT_TRUE(after) << "the next supervisor lists the job it took over";
    EXPECT_EQ(after->pid, before->pid);
    EXPECT_EQ(SystemService::liveStatus(*record), StatusText::started);
    EXPECT_EQ(SystemService::guardedStart(*record), EngineError::ok) << why(*record);
    EXPECT_EQ(m_engines.processesLeft(), servers) << "no second copy";
    EXPECT_EQ(job(*record)->pid, before->pid);

    ASSERT_EQ(SystemService::guardedStop(*record), EngineError::ok) << why(*record);
    EXPECT_FALSE(job(*record));
    EXPECT_TRUE(m_engines.processesLeft().empty());
}

// "list" failing for a moment while a start waits for its server (a supervisor that is busy, restarting or
// cannot be reached) is not the job going away: the start keeps waiting and the server is not torn down.
TEST_F(ServerFlowTest, aMomentaryListFailureDoesNotStopAStartingServer)
{
    const QString binaries = m_engines.layOut(QStringLiteral("MongoDB"));
    const QString trigger = m_home.file(QStringLiteral("listen-now"));
    EngineFixture::configureFake(binaries, "listen-when=" + QFile::encodeName(trigger) + "\n");
    auto record = m_engines.record(QStringLiteral("MongoDB"), binaries);
    // The bundle's own control command, except that "list" fails while the flag file exists.
    const QString wrapper = m_home.file(QStringLiteral("launchctl"));
    writeFile(wrapper, "#!/bin/sh\n[ \"$1\" = list ] && [ -e \"$0.fail\" ] && { echo 'launchctl: busy' >&2; exit 1; }\nexec '"
                           + QFile::encodeName(Paths::launchctl()) + "' \"$@\"\n");
    QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_home.setEnv("ORVANE_LAUNCHCTL", wrapper);

    std::atomic<int> result = -1;
    std::thread starter([&] { result = int(SystemService::guardedStart(*record)); });
    const bool listed = waitUntil([&] {
        const auto j = job(*record);
        return j && j->pid != QLatin1String("-");
    });
    writeFile(wrapper + QStringLiteral(".fail"), "");
    // Several of the start's checks fall into this window.
    testing_support::pumpFor(700ms);
    QFile::remove(wrapper + QStringLiteral(".fail"));
    writeFile(trigger, "go");
    starter.join();
    ASSERT_TRUE(listed);
    EXPECT_EQ(EngineError(result.load()), EngineError::ok) << why(*record);
    EXPECT_EQ(SystemService::processStatus(*record), EngineStatus::running);
    EXPECT_EQ(SystemService::guardedStop(*record), EngineError::ok) << why(*record);
}

// A program launchd cannot run at all: the start says why, not only which status the job was listed with.
TEST_F(ServerFlowTest, aStartRecordsWhyLaunchdCouldNotRunTheProgram)
{
    const QString binaries = m_engines.layOut(QStringLiteral("MongoDB"));
    EngineFixture::configureFake(binaries, "");
    auto record = m_engines.record(QStringLiteral("MongoDB"), binaries);
    QFile::remove(binaries + QStringLiteral("/bin/mongod"));
    EXPECT_EQ(SystemService::guardedStart(*record), EngineError::failed);
    const QString failure = EngineDiagnostics::lastFailure(*record).value_or(QString());
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Its process exited with status 78 before it was ready"))) << failure.toStdString();
    EXPECT_TRUE(failure.contains(QStringLiteral("cannot execute ") + binaries + QStringLiteral("/bin/mongod: No such file or directory")))
        << failure.toStdString();
}

} // namespace
