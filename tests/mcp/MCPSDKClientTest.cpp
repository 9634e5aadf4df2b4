/*
 * Runs a Node client script as a separate process against an MCP endpoint inside the test, then
 * checks the single JSON report the script prints. The test first saves one PostgreSQL record in a
 * temporary home and points the engine catalog at a local fixture server, so the expected answers
 * are known in advance. The script receives the endpoint's URL, its token and the record's id as
 * arguments. The checks then go from the handshake through the tool list to single calls, both
 * successful and failing.
 */
#include "mcp/MCPServerManager.h"
#include "platform/bundle/BundleInfo.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "tests/mcp/MCPEndpoint.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// A tool's answer is JSON held as a string under "text", so it needs a second parse. Missing or
// malformed text gives an empty object, and the caller's comparisons then fail.
QJsonObject parsedText(const QJsonObject& result)
{
    return QJsonDocument::fromJson(result.value(QStringLiteral("text")).toString().toUtf8()).object();
}

// The official TypeScript SDK client against the real endpoint, in a temporary home with a real service list.
TEST(MCPSDKClientTest, ConnectsListsTheToolsAndCallsTheReadOnlyOnes)
{
    if (const auto missing = whyNoNodeClients()) {
        // With CI set, missing Node clients count as a failure, because a skip there would let
        // lost coverage pass unnoticed.
        if (qEnvironmentVariableIsSet("CI"))
            FAIL() << missing->toStdString();
        GTEST_SKIP() << missing->toStdString();
    }

    TempHome home;
    BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("mcp_tests"),
        QStringLiteral("3.2.1"), QStringLiteral("321") });
    FixtureServer catalog;
    catalog.route(QStringLiteral("/osx/engines"),
        FixtureServer::Reply::http(200, "application/json",
            R"({"Drivers":[],"Versions":{"PostgreSQL":[{"Version":"16.4","Archs":"Intel | ARM","MinimumSystemVersion":"13.0","Source":"s"}]}})"));
    home.setEnv("ORVANE_CATALOG_URL", catalog.url(QStringLiteral("/osx/engines")));

    auto record = EngineModel::fromDictionary({});
    record->type = QStringLiteral("PostgreSQL");
    record->name = QStringLiteral("app db");
    record->version = QStringLiteral("16.4");
    // 5433 differs from the type's default of 5432, so the checks below can tell the saved port in
    // the URL from default_port.
    record->port = QStringLiteral("5433");
    ASSERT_TRUE(FileService::saveEngine(record));

    MCPEndpoint endpoint;
    ASSERT_TRUE(endpoint.isRunning());
    const NodeRun client = runNodeClient(QStringLiteral("mcp-endpoint-client.mjs"),
        { QStringLiteral("http://127.0.0.1:%1/mcp").arg(endpoint.port()), endpoint.token(), record->id });
    ASSERT_EQ(client.exitCode, 0) << client.errors.toStdString();
    const QByteArray& output = client.output;
    const QJsonObject report = QJsonDocument::fromJson(output).object();
    // Output that isn't a JSON object also ends up empty here, so the raw text goes into the
    // failure message.
    ASSERT_FALSE(report.isEmpty()) << output.toStdString();

    EXPECT_EQ(report.value("server"), QJsonObject({ { "name", "orvane" }, { "title", "Orvane" }, { "version", "3.2.1" } }));
    EXPECT_EQ(report.value("capabilities"), QJsonObject({ { "tools", QJsonObject({ { "listChanged", false } }) } }));
    EXPECT_EQ(report.value("instructions").toString(), MCPServerManager::instructions());
    EXPECT_EQ(report.value("protocolVersion").toString(), QStringLiteral("2025-11-25"));
    const QJsonArray tools = report.value("tools").toArray();
    ASSERT_EQ(tools.size(), 17);
    EXPECT_EQ(tools.first().toString(), QStringLiteral("list_servers"));
    EXPECT_EQ(tools.last().toString(), QStringLiteral("update_app_settings"));
    EXPECT_EQ(report.value("ping"), QJsonObject());
    EXPECT_EQ(report.value("logging"), QJsonObject());

    const QJsonObject listed = report.value("listServers").toObject();
    EXPECT_FALSE(listed.value("isError").toBool());
    const QJsonArray servers = parsedText(listed).value("servers").toArray();
    ASSERT_EQ(servers.size(), 1);
    EXPECT_EQ(servers[0].toObject().value("id").toString(), record->id);
    EXPECT_EQ(servers[0].toObject().value("status").toString(), QStringLiteral("stopped"));
    // The list gives brief entries; connection details come only with the single server below.
    EXPECT_FALSE(servers[0].toObject().contains("connection"));

    const QJsonObject got = report.value("getServer").toObject();
    EXPECT_FALSE(got.value("isError").toBool());
    EXPECT_EQ(parsedText(got).value("connection").toObject().value("url").toString(),
        QStringLiteral("postgresql://postgres@127.0.0.1:5433/postgres"));

    const QJsonObject versions = parsedText(report.value("versions").toObject());
    EXPECT_EQ(versions.value("type").toString(), QStringLiteral("PostgreSQL"));
    EXPECT_EQ(versions.value("default_port"), QJsonValue(5432));
    EXPECT_EQ(versions.value("versions"),
        QJsonArray({ QJsonObject({ { "version", "16.4" }, { "architectures", "Intel | ARM" }, { "native", true },
            { "installed", false } }) }));

    // A tool that fails still returns a result, marked isError, while an unknown tool is a
    // JSON-RPC error with the invalid params code.
    EXPECT_EQ(report.value("missing"),
        QJsonObject({ { "isError", true },
            { "text", "No server is called \"no such server\". Call list_servers to see their ids and names." } }));
    const QJsonObject unknown = report.value("unknownTool").toObject();
    EXPECT_EQ(unknown.value("code").toInt(), -32602);
    EXPECT_TRUE(unknown.value("message").toString().contains(QStringLiteral("Unknown tool: drop_tables")));
}

} // namespace
