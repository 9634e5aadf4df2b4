#include "mcp/MCPServerManager.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/bridge/BridgeProcess.h"
#include "tests/bridge/FakeBundle.h"
#include "tests/mcp/MCPEndpoint.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

const QByteArray kNotRunning
    = "Orvane's MCP server isn't running. Open Orvane, and turn on Enable MCP Server in Orvane > Settings > MCP.";

QString copyBridgeTo(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile::copy(BridgeProcess::builtProgram(), path);
    QFile::setPermissions(path, FakeBundle::kExecutable);
    return path;
}

QJsonObject parsed(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

// Answers like a JSON-RPC side would, and says what it saw: the method and the protocol-version header. Methods
// with "slow" in their name answer after a while, from another thread.
void answerScripted(const MCPHTTPRequest& request, MCPHTTPServer::Respond respond)
{
    const QJsonObject message = QJsonDocument::fromJson(request.body).object();
    if (!message.contains(QLatin1String("id"))) {
        respond(MCPHTTPResponse { 202, {}, {} });
        return;
    }
    const QString method = message.value(QLatin1String("method")).toString();
    QJsonObject result { { "method", method },
        { "header", request.header(QStringLiteral("mcp-protocol-version")).value_or(QStringLiteral("none")) } };
    if (method == QLatin1String("initialize"))
        result.insert("protocolVersion", "2025-11-25");
    const QByteArray body = QJsonDocument(QJsonObject { { "jsonrpc", "2.0" }, { "id", message.value("id") }, { "result", result } })
                                .toJson(QJsonDocument::Indented);
    MCPHTTPResponse response { 200, { { QStringLiteral("Content-Type"), QStringLiteral("application/json") } }, body };
    if (!method.contains(QLatin1String("slow"))) {
        respond(response);
        return;
    }
    dispatch::global(dispatch::QoS::utility, [respond, response] {
        std::this_thread::sleep_for(400ms);
        respond(response);
    });
}

QByteArray request(int id, const char* method)
{
    return R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"method":")" + method + "\"}";
}

class BridgeProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every run gets this bundle as the one found by identifier, so that no test can open the real one.
        m_marker = m_home.file("opened.txt");
        m_guard = FakeBundle::make(m_home.file("guard/Orvane.app"), "echo \"$0\" >> '" + m_marker.toUtf8() + "'\n");
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("ORVANE_BUNDLE"), m_guard);
        return extra;
    }
    QString infoPath() const { return MCPServerManager::bridgeFilePath(); }
    QByteArray opened() const { return testing_support::readFile(m_marker); }
    // The real endpoint in the temporary home, its JSON-RPC side scripted.
    bool startScriptedEndpoint()
    {
        m_endpoint.emplace();
        m_endpoint->manager()->setPostHandler(answerScripted);
        return m_endpoint->isRunning();
    }

    TempHome m_home;
    QString m_marker;
    QString m_guard;
    std::optional<MCPEndpoint> m_endpoint;
};

} // namespace

// The help switches answer at once: no input read (it stays open), no file read, nothing opened.
TEST_F(BridgeProgramTest, HelpSwitches)
{
    const QByteArray usage = "orvane-mcp: Orvane's MCP server for coding agents, over stdio.\n"
                             "\n"
                             "Add it to an agent's MCP settings as the command to run, or in a click in Orvane > Settings > MCP.\n"
                             "It opens Orvane when it isn't running. Orvane's MCP server must be on (Settings > MCP > Enable MCP Server).\n";
    const QString outside = copyBridgeTo(m_home.file("bin/orvane-mcp"));
    for (const QStringList& arguments : { QStringList { "--help" }, QStringList { "-h" }, QStringList { "serve", "-h", "--x" } }) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        BridgeProcess bridge(outside, arguments, environment());
        ASSERT_TRUE(bridge.waitForExit());
        EXPECT_TRUE(bridge.exitedNormally());
        EXPECT_EQ(bridge.exitCode(), 0);
        EXPECT_EQ(bridge.output().toStdString(), usage.toStdString());
        EXPECT_EQ(bridge.errors().toStdString(), "");
    }
    EXPECT_EQ(opened(), QByteArray());

    // Into a pipe nobody reads any more: still status 0, not death by SIGPIPE.
    BridgeProcess closed(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"), QStringLiteral("{ sleep 0.2; \"$0\" --help; echo \"exit $?\" >&2; } | true"), outside },
        environment());
    ASSERT_TRUE(closed.waitForExit());
    EXPECT_EQ(closed.errors().toStdString(), "exit 0\n");
}

// Through the real endpoint: the protocol version learned from initialize goes with later requests; replies
// leave as they complete, each one compact line; the end of input waits for the replies still out.
TEST_F(BridgeProgramTest, RelaysThroughTheEndpoint)
{
    ASSERT_TRUE(startScriptedEndpoint());
    BridgeProcess bridge(BridgeProcess::builtProgram(), {}, environment());
    bridge.send(request(1, "initialize"));
    ASSERT_TRUE(bridge.waitForLines(1));
    bridge.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    bridge.send(request(2, "tools/slow"));
    bridge.send(request(3, "tools/slow"));
    bridge.send(request(4, "ping"));
    ASSERT_TRUE(bridge.waitForLines(2));
    bridge.send(request(5, "tools/slow"));
    bridge.send(request(6, "tools/slow"));
    bridge.send(request(7, "tools/slow"));
    bridge.closeInput();
    ASSERT_TRUE(bridge.waitForExit());
    EXPECT_EQ(bridge.exitCode(), 0);
    EXPECT_EQ(bridge.errors().toStdString(), "");

    const QList<QByteArray> lines = bridge.lines();
    ASSERT_EQ(lines.size(), 7) << bridge.output().toStdString();
    EXPECT_EQ(lines[0],
        R"({"id":1,"jsonrpc":"2.0","result":{"header":"none","method":"initialize","protocolVersion":"2025-11-25"}})");
    EXPECT_EQ(parsed(lines[1]).value("id").toInt(), 4); // the fast one overtook the slow ones
    QList<int> ids;
    for (const QByteArray& line : lines) {
        const QJsonObject reply = parsed(line);
        ASSERT_FALSE(reply.isEmpty()) << line.toStdString();
        ids.append(reply.value("id").toInt());
        if (ids.last() != 1) {
            EXPECT_EQ(reply.value("result").toObject().value("header").toString(), QStringLiteral("2025-11-25"));
        }
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (QList<int> { 1, 2, 3, 4, 5, 6, 7 }));
}

// Proxy settings in the agent's environment never route the token anywhere but to 127.0.0.1 directly.
TEST_F(BridgeProgramTest, ProxiesInTheEnvironmentChangeNothing)
{
    ASSERT_TRUE(startScriptedEndpoint());
    QProcessEnvironment extra = environment();
    for (const char* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        extra.insert(QString::fromLatin1(name), QStringLiteral("http://127.0.0.1:9"));
    extra.insert(QStringLiteral("no_proxy"), QString());
    BridgeProcess bridge(BridgeProcess::builtProgram(), {}, extra);
    bridge.send(request(1, "ping"));
    bridge.closeInput();
    ASSERT_TRUE(bridge.waitForExit());
    EXPECT_EQ(bridge.errors().toStdString(), "");
    ASSERT_EQ(bridge.lines().size(), 1);
    EXPECT_EQ(parsed(bridge.lines()[0]).value("result").toObject().value("method").toString(), QStringLiteral("ping"));
}

// The user turns the MCP server off and on: a new port and a new token. The next line finds them through the
// rewritten file, and the agent never sees an error.
TEST_F(BridgeProgramTest, EndpointRestartedOnANewPort)
{
    ASSERT_TRUE(startScriptedEndpoint());
    BridgeProcess bridge(BridgeProcess::builtProgram(), {}, environment());
    bridge.send(request(1, "initialize"));
    ASSERT_TRUE(bridge.waitForLines(1));

    const quint16 oldPort = m_endpoint->port();
    const QString oldToken = m_endpoint->token();
    m_endpoint->manager()->start();
    ASSERT_TRUE(testing_support::waitUntil([&] { return m_endpoint->isRunning(); }));
    ASSERT_NE(m_endpoint->token(), oldToken);
    bridge.send(request(2, "tools/list"));
    ASSERT_TRUE(bridge.waitForLines(2));
    bridge.closeInput();
    ASSERT_TRUE(bridge.waitForExit());
    EXPECT_EQ(bridge.exitCode(), 0);
    const QList<QByteArray> lines = bridge.lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(parsed(lines[1]).value("result").toObject().value("method").toString(), QStringLiteral("tools/list"));
    // The old port refused, or the same port refused the old token; either way one retry made it.
    if (m_endpoint->port() != oldPort) {
        EXPECT_TRUE(bridge.errors().contains("Request failed: Could not connect to 127.0.0.1:"))
            << bridge.errors().toStdString();
    }
    EXPECT_FALSE(bridge.output().contains("error"));
}

// No application runs: the bridge opens the one around it (its path resolved), or the one found by identifier
// when it is not inside a bundle, and waits for that application's bridge file.
TEST_F(BridgeProgramTest, OpensTheApplicationWhenNoneRuns)
{
    ASSERT_TRUE(startScriptedEndpoint());
    const QString prepared = m_home.file("prepared.json");
    ASSERT_TRUE(QFile::copy(infoPath(), prepared));

    // The application writes its bridge file a moment after it was opened, and notes where it was opened from.
    const QByteArray app = "echo \"$0\" >> '" + m_marker.toUtf8() + "'\nsleep 0.3\ncp '" + prepared.toUtf8() + "' '"
        + infoPath().toUtf8() + ".tmp' && mv '" + infoPath().toUtf8() + ".tmp' '" + infoPath().toUtf8() + "'\n";
    const QString bundle = FakeBundle::make(m_home.file("Applications/Orvane.app"), app);
    const QString inBundle = copyBridgeTo(bundle + QStringLiteral("/Contents/MacOS/orvane-mcp"));
    QDir().mkpath(m_home.file("links"));
    QFile::link(inBundle, m_home.file("links/orvane-mcp"));
    const QString outside = copyBridgeTo(m_home.file("bin/orvane-mcp"));
    const QString guardApp = FakeBundle::make(m_guard, app); // the one found by identifier now opens as well

    const struct {
        const char* name;
        QString program;
        QString expectedApplication;
    } cases[] = {
        { "inside the bundle", inBundle, bundle + QStringLiteral("/Contents/MacOS/Orvane") },
        { "through a symbolic link", m_home.file("links/orvane-mcp"), bundle + QStringLiteral("/Contents/MacOS/Orvane") },
        { "outside any bundle, by identifier", outside, guardApp + QStringLiteral("/Contents/MacOS/Orvane") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(infoPath());
        QFile::remove(m_marker);
        BridgeProcess bridge(c.program, {}, environment());
        bridge.send(request(1, "ping"));
        bridge.closeInput();
        ASSERT_TRUE(bridge.waitForExit(30s));
        EXPECT_EQ(bridge.exitCode(), 0);
        EXPECT_EQ(bridge.errors().toStdString(), "orvane-mcp: Orvane isn't running: opening it\n");
        ASSERT_EQ(bridge.lines().size(), 1) << bridge.output().toStdString();
        EXPECT_EQ(parsed(bridge.lines()[0]).value("result").toObject().value("method").toString(), QStringLiteral("ping"));
        EXPECT_EQ(opened().trimmed(), c.expectedApplication.toUtf8());
    }
}

// The application cannot be opened: said at once, then every request is answered with the error, and the
// bridge still ends normally.
TEST_F(BridgeProgramTest, CannotOpenTheApplication)
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("ORVANE_BUNDLE"), FakeBundle::make(m_home.file("broken/Orvane.app"), {}));
    BridgeProcess bridge(copyBridgeTo(m_home.file("bin/orvane-mcp")), {}, extra);
    bridge.send(R"([{"jsonrpc":"2.0","id":"a","method":"initialize"},{"jsonrpc":"2.0","id":"b","method":"ping"}])");
    bridge.closeInput();
    ASSERT_TRUE(bridge.waitForExit());
    EXPECT_EQ(bridge.exitCode(), 0);
    const QList<QByteArray> errors = bridge.errors().split('\n');
    ASSERT_EQ(errors.size(), 4) << bridge.errors().toStdString();
    EXPECT_EQ(errors[0], "orvane-mcp: Orvane isn't running: opening it");
    EXPECT_TRUE(errors[1].startsWith("orvane-mcp: Could not open Orvane: ")) << errors[1].toStdString();
    EXPECT_EQ(errors[2], "orvane-mcp: " + kNotRunning);
    EXPECT_EQ(bridge.lines(),
        (QList<QByteArray> { R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":")" + kNotRunning + "\"}}",
            R"({"jsonrpc":"2.0","id":"b","error":{"code":-32000,"message":")" + kNotRunning + "\"}}" }));
}

// The agent has stopped reading: the bridge ends quietly instead of relaying into a closed pipe.
TEST_F(BridgeProgramTest, EndsQuietlyWhenTheAgentStopsReading)
{
    ASSERT_TRUE(startScriptedEndpoint());
    // Its standard output is a pipe whose reader has gone; its input stays open, so only the failed write can
    // end it.
    BridgeProcess bridge(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"), QStringLiteral("{ \"$0\"; echo \"exit $?\" >&2; } | head -c 0"), BridgeProcess::builtProgram() },
        environment());
    bridge.send(request(1, "ping"));
    ASSERT_TRUE(bridge.waitForExit());
    EXPECT_EQ(bridge.errors().toStdString(), "exit 0\n");
}
