/*
 * Runs the built application as a real process in a temporary home and checks it from the outside:
 * by its command socket, exit code, the files it leaves and a Redis server it started. A test
 * writes its preferences and records first, because the other process can only find them on disk,
 * then calls start(), which waits for the command socket. It then sends a signal and waits for the
 * exit. TearDown clears away what a test that ended early left running.
 */
#include "app/ApplicationEndpoint.h"
#include "control/SystemService.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "records/FileService.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

using testing_support::EngineFixture;
using testing_support::waitUntil;

namespace {

// The built application, run offscreen in the test's home.
struct OrvaneProgram : ::testing::Test {
    // Declared before orvane and so destroyed after it: the folder outlives the process object
    // that works in it.
    TempHome home;
    QProcess orvane;

    void SetUp() override
    {
        // No outside requests: the catalog and the update feed point at a closed local port.
        home.setEnv("ORVANE_CATALOG_URL", QStringLiteral("http://127.0.0.1:1/osx/engines"));
        home.setEnv("ORVANE_APPCAST_URL", QStringLiteral("http://127.0.0.1:1/appcast.xml"));
    }
    void TearDown() override
    {
        // A failed ASSERT can end a test while its process still runs. Waiting after the kill
        // collects it before the search by identifier below.
        if (orvane.state() != QProcess::NotRunning) {
            orvane.kill();
            orvane.waitForFinished();
        }
        // The kill above reaches one process only, so a helper is looked up by its bundle
        // identifier.
        for (const char* id : { "com.vostral.OrvaneMenuHelper", "com.vostral.Orvane" })
            for (pid_t pid : RunningApplications::running(QLatin1String(id)))
                ::kill(pid, SIGKILL);
    }
    static QString program() { return testing_support::buildPath(QStringLiteral("Orvane.app/Contents/MacOS/Orvane")); }
    static QProcessEnvironment environment()
    {
        // The copy carries the variables SetUp set through home, so every launch sees the same
        // home and the closed port.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }
    // The login item already matches, so the application launches no helper of its own.
    static void settle(bool loginItemWanted)
    {
        // Must come before start(). The tests pass false where nothing starts by itself and true
        // where a saved engine has autoStartup set.
        UserDefaults::suite(QStringLiteral("com.vostral.Orvane"))
            .setValue(QStringLiteral("LoginItemRegistered"), loginItemWanted);
    }
    void start()
    {
        orvane.setProcessEnvironment(environment());
        orvane.setProcessChannelMode(QProcess::ForwardedChannels);
        orvane.start(program(), {});
        ASSERT_TRUE(orvane.waitForStarted());
        // waitForStarted() only shows that the process exists. The socket shows that it can be
        // reached, which a second launch depends on.
        ASSERT_TRUE(
            waitUntil([] { return QFile::exists(ApplicationEndpoint::socketPath()); }, std::chrono::seconds(20)));
    }
};

} // namespace

TEST_F(OrvaneProgram, ASecondLaunchForwardsReopenAndCtrlCQuits)
{
    settle(false);
    start();
    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(program(), {});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0); // 1 when the running application did not answer
    EXPECT_EQ(orvane.state(), QProcess::Running);
    // The second process has ended, so exactly one process id is left and it must be the first
    // one's.
    EXPECT_EQ(RunningApplications::running(QStringLiteral("com.vostral.Orvane")),
        std::vector<pid_t> { static_cast<pid_t>(orvane.processId()) });

    // Ctrl-C quits through the event loop: a normal exit that leaves no command socket behind.
    ::kill(static_cast<pid_t>(orvane.processId()), SIGINT);
    ASSERT_TRUE(orvane.waitForFinished(20000));
    // A process that the signal itself had killed would report CrashExit, so this shows that
    // SIGINT was handled.
    EXPECT_EQ(orvane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(orvane.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(ApplicationEndpoint::socketPath()));
}

TEST_F(OrvaneProgram, SigtermRemovesTheBridgeFileAndLeavesAnAutoStartedRedisRunning)
{
    if (const auto reason = EngineFixture::whyNotRunnable(QStringLiteral("Redis")))
        GTEST_SKIP() << reason->toStdString();
    EngineFixture engines;
    auto redis = engines.record(QStringLiteral("Redis"), engines.layOut(QStringLiteral("Redis")));
    redis->autoStartup = true;
    // The application runs in another process and sees this engine only through the saved record,
    // so autoStartup is set before saving and saving precedes start().
    ASSERT_TRUE(FileService::saveEngine(redis));
    settle(true);
    auto& prefs = UserDefaults::suite(QStringLiteral("com.vostral.Orvane"));
    prefs.setValue(QStringLiteral("MCPServerEnabled"), true);
    prefs.setValue(QStringLiteral("MCPServerPort"), EngineFixture::freePort());

    start();
    const int port = redis->port.toInt();
    const QString bridge = Paths::applicationSupport() + QStringLiteral("/MCP/mcp-server.json");
    // The file must be seen before the signal, or its absence at the end would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(bridge); }, std::chrono::seconds(20)));
    // A greeting shows that Redis itself answers on the port. It gets longer than the bridge file,
    // since a whole server has to start.
    ASSERT_TRUE(waitUntil(
        [&] {
            return EngineFixture::isGreetingOf(
                QStringLiteral("Redis"), EngineFixture::greeting(QStringLiteral("Redis"), port));
        },
        std::chrono::seconds(60)))
        << EngineFixture::logsOf(*redis);

    ::kill(static_cast<pid_t>(orvane.processId()), SIGTERM);
    ASSERT_TRUE(orvane.waitForFinished(20000));
    EXPECT_EQ(orvane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(orvane.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(bridge));
    EXPECT_TRUE(
        EngineFixture::isGreetingOf(QStringLiteral("Redis"), EngineFixture::greeting(QStringLiteral("Redis"), port)));
    // Redis has outlived the application and TearDown does not look for it, so the test stops it
    // here, from the record alone.
    EXPECT_EQ(SystemService::guardedStop(*redis), EngineError::ok);
}
