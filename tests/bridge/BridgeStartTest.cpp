/*
 * Tests how the bridge gets from a server info file, or from its own executable's path, to an
 * application it can talk to. Two tests lay out files under a temporary home and compare what
 * loadConnection and appBundleURL make of them. The third goes through launchApp with a fake
 * bundle and a fake clock, checking the printed messages and the time waited.
 */
#include "bridge/AppLauncher.h"
#include "bridge/ServerInfo.h"
#include "tests/bridge/FakeBundle.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A pid that no process has: a child that has exited and been reaped.
QByteArray deadPid()
{
    const pid_t child = ::fork();
    // _exit leaves at once, without running exit handlers or flushing output buffers copied from
    // the test process.
    if (child == 0)
        ::_exit(0);
    // An exited child keeps its pid until it is waited for, and kill(pid, 0) would still find it;
    // the pid is free only after waitpid.
    int status = 0;
    ::waitpid(child, &status, 0);
    return QByteArray::number(child);
}

} // namespace

TEST(BridgeServerInfo, UsableOnlyWithALiveProcessAndAToken)
{
    TempHome home;
    // The test's own pid is sure to be alive while the rows run.
    const QByteArray me = QByteArray::number(::getpid());
    // The JSON quotes are part of the value, so rows can splice it in as it is.
    const QByteArray token = R"("0123456789abcdef")";
    // Some rows depend on their numbers. 4294967296 is 2^32, which cut to 32 bits would become 0,
    // a pid that kill accepts. Pid 1 exists whoever runs the test, so a refusal for lack of
    // permission must still count as alive. The pad of the oversized row is kMaxFileBytes long by
    // itself, so the members around it push otherwise valid JSON over the limit.
    const struct {
        const char* name;
        QByteArray file; // empty: no file at all
        bool usable;
    } cases[] = {
        { "as written by the application", "{\n  \"pid\" : " + me + ",\n  \"port\" : 51004,\n  \"protocolVersion\" : \"2025-11-25\",\n  \"token\" : " + token + ",\n  \"version\" : \"1.0\"\n}", true },
        { "members in any order, unknown ones ignored", R"({"token":)" + token + R"(,"extra":[1],"port":51004,"pid":)" + me + "}", true },
        { "no file", {}, false },
        { "not JSON", "{\"pid\": " + me, false },
        { "an array", "[]", false },
        { "port missing", R"({"pid":)" + me + R"(,"token":)" + token + "}", false },
        { "port as text", R"({"pid":)" + me + R"(,"port":"51004","token":)" + token + "}", false },
        { "port not whole", R"({"pid":)" + me + R"(,"port":51004.5,"token":)" + token + "}", false },
        { "pid beyond 32 bits", R"({"pid":4294967296,"port":51004,"token":)" + token + "}", false },
        { "token as a number", R"({"pid":)" + me + R"(,"port":51004,"token":5})", false },
        { "empty token", R"({"pid":)" + me + R"(,"port":51004,"token":""})", false },
        { "token that would break its header", R"({"pid":)" + me + R"(,"port":51004,"token":"ab\r\nX-Injected: 1"})", false },
        { "process gone", R"({"pid":)" + deadPid() + R"(,"port":51004,"token":)" + token + "}", false },
        // kill(0, 0) and kill(-1, 0) succeed: they name this process group and every process.
        { "pid 0", R"({"pid":0,"port":51004,"token":)" + token + "}", false },
        { "pid -1", R"({"pid":-1,"port":51004,"token":)" + token + "}", false },
        { "pid of another account's process", R"({"pid":1,"port":51004,"token":)" + token + "}", true },
        { "oversized", R"({"pid":)" + me + R"(,"port":51004,"token":)" + token + R"(,"pad":")" + QByteArray(ServerInfo::kMaxFileBytes, 'p') + "\"}", false },
    };
    const QString path = ServerInfo::serverInfoURL();
    EXPECT_EQ(path, home.file("data/com.vostral.Orvane/MCP/mcp-server.json"));
    // The folder exists for every row, so "no file" lacks the file alone.
    QDir().mkpath(home.file("data/com.vostral.Orvane/MCP"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the "no file" row would read what the row before it left behind.
        QFile::remove(path);
        if (!c.file.isEmpty())
            testing_support::writeFile(path, c.file);
        const std::optional<Connection> connection = ServerInfo::loadConnection(path);
        ASSERT_EQ(connection.has_value(), c.usable);
        if (connection) {
            // The usable rows share one port and one token, so the same expectations fit them all.
            EXPECT_EQ(connection->endpoint, QStringLiteral("http://127.0.0.1:51004/mcp"));
            EXPECT_EQ(connection->port, 51004);
            EXPECT_EQ(connection->token, QStringLiteral("0123456789abcdef"));
        }
    }
}

TEST(BridgeAppBundle, FoundFromTheResolvedExecutablePath)
{
    TempHome home;
    const QString root = home.path();
    // B differs from A only in the case of its suffix, and C has no application folder above
    // Contents.
    for (const char* folder : { "A/Orvane.app/Contents/MacOS", "B/Orvane.APP/Contents/MacOS", "C/Contents/MacOS", "links" })
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder));
    for (const char* file : { "A/Orvane.app/Contents/MacOS/orvane-mcp", "B/Orvane.APP/Contents/MacOS/orvane-mcp",
             "C/Contents/MacOS/orvane-mcp" })
        testing_support::writeFile(root + QLatin1Char('/') + QLatin1String(file), "#!/bin/sh\n");
    // No bundle lies above the link itself, so the right answer can come only from following it to
    // its target.
    QFile::link(root + QStringLiteral("/A/Orvane.app/Contents/MacOS/orvane-mcp"), root + QStringLiteral("/links/orvane-mcp"));

    EXPECT_EQ(AppLauncher::appBundleURL(root + QStringLiteral("/A/Orvane.app/Contents/MacOS/orvane-mcp")),
        root + QStringLiteral("/A/Orvane.app"));
    EXPECT_EQ(AppLauncher::appBundleURL(root + QStringLiteral("/links/orvane-mcp")), root + QStringLiteral("/A/Orvane.app"));
    EXPECT_EQ(AppLauncher::appBundleURL(root + QStringLiteral("/B/Orvane.APP/Contents/MacOS/orvane-mcp")), QString());
    EXPECT_EQ(AppLauncher::appBundleURL(root + QStringLiteral("/C/Contents/MacOS/orvane-mcp")), QString());
    EXPECT_EQ(AppLauncher::appBundleURL(root + QStringLiteral("/missing/orvane-mcp")), QString());
}

// A bundle that cannot be opened is said so at once; one that opens but never writes the file is waited for
// 20 s, reading the file every 200 ms (the clock is a fake one, so the test does not wait).
TEST(BridgeAppLaunch, ReportsAFailedOpeningAndWaitsOutTheFile)
{
    TempHome home;
    // With an empty script the bundle gets its Info.plist but no executable, which is what makes
    // the first opening fail.
    const QString bundle = FakeBundle::make(home.file("Apps/Orvane.app"), {});
    home.setEnv("ORVANE_BUNDLE", bundle);
    // This path lies in no .app folder, so the bundle cannot be derived from it.
    const QString outside = home.file("bin/orvane-mcp");
    QStringList printed;
    const auto print = [&](const QString& message) { printed.append(message); };
    testing_support::FakeClock clock;

    EXPECT_FALSE(AppLauncher::launchApp(ServerInfo::serverInfoURL(), outside, print));
    ASSERT_EQ(printed.size(), 2);
    EXPECT_EQ(printed[0], QStringLiteral("Orvane isn't running: opening it"));
    EXPECT_TRUE(printed[1].startsWith(QStringLiteral("Could not open Orvane: "))) << printed[1].toStdString();
    EXPECT_EQ(clock.sleepCount(), 0);

    printed.clear();
    // The same bundle now has an executable that succeeds but never writes the server info file.
    FakeBundle::make(bundle, "exit 0\n");
    const auto started = clock.uptime();
    EXPECT_FALSE(AppLauncher::launchApp(ServerInfo::serverInfoURL(), outside, print));
    // Running out of time prints nothing more; the caller learns of it from the false result.
    EXPECT_EQ(printed, QStringList { QStringLiteral("Orvane isn't running: opening it") });
    // 20 s in steps of 200 ms makes 100 sleeps.
    EXPECT_EQ(clock.sleepCount(), 100);
    EXPECT_EQ(clock.uptime() - started, 20s);
}
