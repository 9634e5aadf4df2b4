/*
 * Runs the bridge program under a real MCP client in Node and checks the JSON report which that
 * client prints. In the first test the endpoint lives in the test process, so a call travels from
 * the client through the bridge process and back here; runClient therefore has to keep this
 * thread's event loop running while it waits. In the second test nothing listens, and the client
 * must receive the bridge's own error. SetUp has to come first, because it checks the tools and
 * points the bridge away from any installed application.
 */
#include "mcp/MCPServerManager.h"
#include "platform/bundle/BundleInfo.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "tests/bridge/BridgeProcess.h"
#include "tests/bridge/FakeBundle.h"
#include "tests/mcp/MCPEndpoint.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// Reads ORVANE_SOURCE_DIR on each call. If the variable is unset the path starts at /tests, the
// SDK is not found there, and SetUp skips or fails the test.
QString clientsFolder()
{
    return qEnvironmentVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/tests/clients");
}

// The official TypeScript SDK client spawning the bridge over stdio, as an agent does; what it saw as JSON.
QJsonObject runClient(const QString& bridge, const QString& mode)
{
    // A process that fails to start is also NotRunning, so the wait below ends at once and the
    // empty report is what fails the test.
    QProcess client;
    client.setWorkingDirectory(clientsFolder());
    client.start(QStandardPaths::findExecutable(QStringLiteral("node")),
        { clientsFolder() + QStringLiteral("/mcp-stdio-client.mjs"), bridge, mode });
    // The endpoint answers on threads of its own, but tool calls may hop to this thread's queue: keep it pumped.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return client.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    // Read once the process has ended, so the report is complete.
    const QByteArray output = client.readAllStandardOutput();
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    // Output that is not a JSON object gives an empty one, which the next check reports together
    // with the raw text. These checks are EXPECTs because gtest's ASSERT macros cannot be used in
    // a function that returns a value.
    const QJsonObject report = QJsonDocument::fromJson(output).object();
    EXPECT_FALSE(report.isEmpty()) << output.toStdString();
    return report;
}

class BridgeSDKClientTest : public ::testing::Test {
protected:
    // A fatal failure or a skip here keeps gtest from running the test body.
    void SetUp() override
    {
        const bool installed
            = QFileInfo::exists(clientsFolder() + QStringLiteral("/node_modules/@modelcontextprotocol/sdk"));
        if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() || !installed) {
            // On CI a missing client is a failure, since a skip there would silently drop this
            // coverage.
            if (qEnvironmentVariableIsSet("CI"))
                FAIL() << "node and the test clients (scripts/setup installs them) are needed";
            GTEST_SKIP() << "node or the test clients are not installed";
        }
        // The first test expects 3.2.1 back as the server's version.
        BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("bridge_tests"),
            QStringLiteral("3.2.1"), QStringLiteral("321") });
        // No test may open the real application: the one found by identifier cannot be opened.
        m_home.setEnv("ORVANE_BUNDLE", FakeBundle::make(m_home.file("broken/Orvane.app"), {}));
    }

    TempHome m_home;
};

} // namespace

TEST_F(BridgeSDKClientTest, ConnectsListsAndCallsToolsThroughTheBridge)
{
    // Saved before the endpoint starts, so that list_servers has one known record to return.
    auto record = EngineModel::fromDictionary({});
    record->type = QStringLiteral("Redis");
    record->name = QStringLiteral("cache");
    record->version = QStringLiteral("7.0.15");
    record->port = QStringLiteral("6380");
    ASSERT_TRUE(FileService::saveEngine(record));
    MCPEndpoint endpoint;
    ASSERT_TRUE(endpoint.isRunning());

    // The endpoint must stay in scope during this call, which returns only after the client has
    // exited or the wait has run out.
    const QJsonObject report = runClient(BridgeProcess::builtProgram(), QStringLiteral("connected"));
    EXPECT_EQ(report.value("server").toObject().value("name").toString(), QStringLiteral("orvane"));
    EXPECT_EQ(report.value("server").toObject().value("version").toString(), QStringLiteral("3.2.1"));
    const QJsonArray tools = report.value("tools").toArray();
    // An ASSERT, as first() and last() below need a filled array. Checking both ends also pins the
    // order of the list.
    ASSERT_EQ(tools.size(), 17);
    EXPECT_EQ(tools.first().toString(), QStringLiteral("list_servers"));
    EXPECT_EQ(tools.last().toString(), QStringLiteral("update_app_settings"));
    EXPECT_EQ(report.value("pings").toArray().size(), 20);
    for (const QJsonValue ping : report.value("pings").toArray())
        EXPECT_EQ(ping, QJsonObject());

    const QJsonObject listed = report.value("listServers").toObject();
    // A tool that fails reports isError inside a normal result, so getting a result is not enough.
    EXPECT_FALSE(listed.value("isError").toBool());
    // The tool's answer is JSON held in a text field, hence the second parse.
    const QJsonArray servers
        = QJsonDocument::fromJson(listed.value("text").toString().toUtf8()).object().value("servers").toArray();
    ASSERT_EQ(servers.size(), 1);
    // The id matches the saved record, so the data made the whole trip through the endpoint and
    // the bridge.
    EXPECT_EQ(servers[0].toObject().value("id").toString(), record->id);
    EXPECT_EQ(servers[0].toObject().value("name").toString(), QStringLiteral("cache"));

    const QJsonObject unknown = report.value("unknownTool").toObject();
    // An unknown tool comes back as a JSON-RPC error with the standard code for invalid params,
    // not as a result marked isError.
    EXPECT_EQ(unknown.value("code").toInt(), -32602);
    EXPECT_TRUE(unknown.value("message").toString().contains(QStringLiteral("Unknown tool: drop_tables")));

    // The end of input ends the bridge by itself, well before the client would signal it.
    EXPECT_LT(report.value("closeMs").toInt(), 1500);
    EXPECT_FALSE(report.value("stillRunning").toBool());
    // A normal session writes nothing to standard error.
    EXPECT_EQ(report.value("stderr").toString(), QString());
}

// No endpoint, and the application cannot be opened: the client's initialize fails with the bridge's error.
TEST_F(BridgeSDKClientTest, ConnectFailsWithTheBridgesErrorWhenNothingRuns)
{
    const QString outside = m_home.file("bin/orvane-mcp");
    // QFile::copy does not create folders, so the target's folder must exist first.
    QDir().mkpath(QFileInfo(outside).path());
    ASSERT_TRUE(QFile::copy(BridgeProcess::builtProgram(), outside));
    // The client has to spawn the copy, so it needs execute permission.
    QFile::setPermissions(outside, FakeBundle::kExecutable);

    const QJsonObject report = runClient(outside, QStringLiteral("unreachable"));
    const QJsonObject connect = report.value("connect").toObject();
    // The code of the bridge's own errors, which shows that the client got a proper JSON-RPC
    // answer and not just a closed pipe.
    EXPECT_EQ(connect.value("code").toInt(), -32000);
    EXPECT_TRUE(connect.value("message").toString().contains(
        QStringLiteral("Orvane's MCP server isn't running. Open Orvane, and turn on Enable MCP Server in Orvane > Settings > MCP.")))
        << connect.value("message").toString().toStdString();
    // Only the start is compared: this line must come first, whatever the failed attempt to open
    // the application adds after it.
    EXPECT_TRUE(report.value("stderr").toString().startsWith(QStringLiteral("orvane-mcp: Orvane isn't running: opening it\n")))
        << QJsonDocument(report).toJson().toStdString();
    EXPECT_FALSE(report.value("stillRunning").toBool());
}
