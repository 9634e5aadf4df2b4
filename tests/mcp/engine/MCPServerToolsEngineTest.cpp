/*
 * Drives the MCP tools that create, start, stop, change, delete and recover database servers, and
 * checks both the wording of their answers and the live status of the servers behind them. The
 * first three tests lay out an engine's binaries, save a record on a free port and call the tools
 * in this process, on worker threads while the test's thread waits. The last one goes through the
 * HTTP endpoint with a Node client and lets create_server download the binaries from a local site.
 * Every wait has a deadline, since starts and stops go on outside the test's thread.
 */
#include "control/SystemService.h"
#include "mcp/MCPServerActions.h"
#include "mcp/MCPTool.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/paths/Paths.h"
#include "records/FileService.h"
#include "tests/mcp/MCPEndpoint.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

using namespace std::chrono_literals;
using testing_support::EngineFixture;
using testing_support::readFile;
using testing_support::waitUntil;

namespace {

// What a tool answered. When the text isn't a JSON object, json() is empty, so a plain error
// message shows up as missing fields in a comparison.
struct Answer {
    bool isError = false;
    QString text;
    QJsonObject json() const { return QJsonDocument::fromJson(text.toUtf8()).object(); }
};

// Calls a tool as the endpoint's work queue does, while the main queue runs.
Answer call(const char* tool, const QJsonObject& arguments)
{
    // Capturing by reference is enough because future.get() below keeps this function from
    // returning before the tool has.
    auto future = std::async(std::launch::async, [&] {
        const auto result = MCPTool::named(QString::fromLatin1(tool))->call(arguments);
        return Answer { result.isError, result.text };
    });
    // Running out of time is recorded as a failure but doesn't end the wait: get() still blocks
    // until the tool returns.
    EXPECT_TRUE(waitUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 300s));
    return future.get();
}

// Reads the list anew on each call, so it shows what the tools have written since; null when no
// entry has the id, which is how the last test sees a deletion.
std::shared_ptr<EngineModel> listed(const QString& id)
{
    for (const auto& engine : FileService::loadEngines()) {
        if (engine->id == id)
            return engine;
    }
    return nullptr;
}

// A server of the list whose binaries the fixture laid out.
std::shared_ptr<EngineModel> savedServer(const QString& name, const QString& type, const QString& version)
{
    auto engine = EngineModel::fromDictionary({});
    engine->name = name;
    engine->type = type;
    engine->version = version;
    engine->port = QString::number(EngineFixture::freePort());
    engine->socketPath.clear();
    engine->autoStartup = false;
    EXPECT_TRUE(FileService::saveEngine(engine));
    // The record is read back instead of returning the one built here: binaries isn't set above,
    // and the first test checks that the listed record names the folder the fixture laid out.
    return listed(engine->id);
}

// The home is declared first, so it is there before the presenter and the engines are made and
// goes away after them.
class MCPServerToolsEngineTest : public ::testing::Test {
protected:
    MCPServerToolsEngineTest()
    {
        m_home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000"));
        // These two functions carry out deleting and editing a record for FileService. They are
        // installed for the whole process, so the destructor puts empty ones in their place before
        // the next test.
        FileService::installFlows({
            [](const std::shared_ptr<EngineModel>& record) { return SystemService::deleteServer(*record); },
            [](const std::shared_ptr<EngineModel>& edited, bool restart) {
                return SystemService::editServer(*edited, restart);
            },
        });
    }
    ~MCPServerToolsEngineTest() override { FileService::installFlows({}); }

    TempHome m_home;
    ScriptedPresenter m_presenter;
    EngineFixture m_engines;
};

// A fake MySQL that listens only when told: the start holds the operation lock for as long as the test wants.
TEST_F(MCPServerToolsEngineTest, AStartThatOutlastsItsWaitGoesOnUnderTheLock)
{
    const QString ready = m_home.file(QStringLiteral("listen-now"));
    const QString root = m_engines.layOut(QStringLiteral("MySQL"), QStringLiteral("8.0.33"));
    // The file doesn't exist yet, and the fake doesn't listen until it does. That keeps the server
    // in "starting" through all the checks before the file is written.
    EngineFixture::configureFake(root, "listen-when=" + ready.toUtf8() + "\n");
    const auto server = savedServer(QStringLiteral("fake"), QStringLiteral("MySQL"), QStringLiteral("8.0.33"));
    ASSERT_EQ(server->binaries, root);

    // With wait_seconds at 0 the tool answers at once and the start goes on behind it. The whole
    // object is compared, so an extra field would fail the test too.
    const Answer first = call("start_server", { { "server", "fake" }, { "wait_seconds", 0 } });
    EXPECT_EQ(first.json(),
        QJsonObject({ { "status", "in_progress" },
            { "message", "fake is still starting. Call get_server to see when it's started." } }));
    // A second agent meanwhile: refused by the busy set, or by the lock once the work holds it.
    const Answer second = call("start_server", { { "server", "fake" }, { "wait_seconds", 0 } });
    EXPECT_TRUE(second.isError);
    EXPECT_TRUE(second.text == QStringLiteral("fake is already being started or stopped by an agent.")
        || second.text == QStringLiteral("fake is starting now. Wait for it to finish, then try again."))
        << second.text.toStdString();

    // From here on the start shows in the live status, so the refusal of stop_server below has one
    // possible wording, unlike that of the second start above.
    ASSERT_TRUE(waitUntil([&] { return SystemService::liveStatus(*server) == QLatin1String("starting"); }, 30s));
    EXPECT_EQ(call("get_server", { { "server", "fake" } }).json().value("status").toString(), QStringLiteral("starting"));
    // A stop doesn't cancel a start under way; it is refused, and the start must still succeed
    // below.
    EXPECT_EQ(call("stop_server", { { "server", "fake" } }).text,
        QStringLiteral("fake is starting now. Wait for it to finish, then try again."));

    // Lets the fake listen, which ends the start begun by the first call.
    testing_support::writeFile(ready, "");
    ASSERT_TRUE(waitUntil([&] { return SystemService::liveStatus(*server) == QLatin1String("started"); }, 60s))
        << EngineFixture::logsOf(*server);
    // The live status can turn to "started" before the tool's work has cleared its busy mark. A
    // start_server call in between would be refused as busy instead of answering that the server
    // is already running.
    ASSERT_TRUE(waitUntil([&] { return !MCPServerActions::isBusy(server->id); }, 30s));
    EXPECT_EQ(call("start_server", { { "server", "fake" } }).json().value("message").toString(),
        QStringLiteral("fake is already running."));

    // The name is given in capitals to show that servers are found whatever the case of the
    // letters.
    const Answer stopped = call("stop_server", { { "server", "FAKE" } });
    ASSERT_FALSE(stopped.isError) << stopped.text.toStdString();
    EXPECT_EQ(stopped.json().value("message").toString(), QStringLiteral("fake stopped."));
    EXPECT_EQ(stopped.json().value("server").toObject().value("status").toString(), QStringLiteral("stopped"));
    EXPECT_EQ(SystemService::liveStatus(*server), QStringLiteral("stopped"));
}

// Real PostgreSQL and MariaDB through the tools: started, seen running, stopped.
TEST_F(MCPServerToolsEngineTest, RealServersStartAndStopThroughTheTools)
{
    for (const auto& [type, version] :
        { std::pair { QStringLiteral("PostgreSQL"), QStringLiteral("15") }, std::pair { QStringLiteral("MariaDB"), QStringLiteral("10.11") } }) {
        SCOPED_TRACE(type.toStdString());
        // A skip leaves the whole test, not just this round, so MariaDB is tried only when
        // PostgreSQL can run.
        if (const auto reason = EngineFixture::whyNotRunnable(type))
            GTEST_SKIP() << reason->toStdString();
        m_engines.layOut(type, version);
        const auto server = savedServer(type + QStringLiteral(" db"), type, version);
        // Here the server is named by its id, where the other tests use its name; the tools take
        // both.
        const QJsonObject arguments { { "server", server->id } };

        // Without wait_seconds the call waits for the start, so the answer is "is running." and
        // not "is still starting".
        const Answer started = call("start_server", arguments);
        ASSERT_FALSE(started.isError) << started.text.toStdString() << EngineFixture::logsOf(*server);
        EXPECT_EQ(started.json().value("message").toString(), server->name + QStringLiteral(" is running."));
        EXPECT_EQ(started.json().value("server").toObject().value("status").toString(), QStringLiteral("started"));
        // At once: "running" means the server accepts connections, not only that it listens.
        const QByteArray greeting = EngineFixture::greeting(type, server->port.toInt());
        EXPECT_TRUE(EngineFixture::isGreetingOf(type, greeting)) << greeting.toHex().constData();
        const QJsonArray servers = call("list_servers", {}).json().value("servers").toArray();
        ASSERT_FALSE(servers.isEmpty());
        // The newest record is at the end of the list. In the second round the PostgreSQL server
        // is still listed ahead of it, stopped, so the first entry would be the wrong one.
        EXPECT_EQ(servers.last().toObject().value("status").toString(), QStringLiteral("started"));

        const Answer stopped = call("stop_server", arguments);
        ASSERT_FALSE(stopped.isError) << stopped.text.toStdString();
        EXPECT_EQ(stopped.json().value("message").toString(), server->name + QStringLiteral(" stopped."));
        EXPECT_EQ(SystemService::liveStatus(*server), QStringLiteral("stopped"));
    }
}

// Redis on a port another program holds: the start fails and says who holds it.
TEST_F(MCPServerToolsEngineTest, AStartOnATakenPortNamesTheProcessHoldingIt)
{
    if (const auto reason = EngineFixture::whyNotRunnable(QStringLiteral("Redis")))
        GTEST_SKIP() << reason->toStdString();
    m_engines.layOut(QStringLiteral("Redis"), QStringLiteral("7.0"));
    const auto server = savedServer(QStringLiteral("cache"), QStringLiteral("Redis"), QStringLiteral("7.0"));
    QTcpServer holder;
    // The test's own process takes the port saved in the record, so the name and PID expected in
    // the message below are its own.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, quint16(server->port.toInt())));

    const Answer failed = call("start_server", { { "server", "cache" } });
    EXPECT_TRUE(failed.isError);
    // The kernel keeps at most 15 characters of a process name here and ends the line with a
    // newline, hence the trimming. Reading the name the same way keeps the comparison right when
    // the program's name is longer.
    const QString command = QString::fromUtf8(readFile(QStringLiteral("/proc/self/comm")).trimmed());
    EXPECT_EQ(failed.text,
        QStringLiteral("cache couldn't listen on port %1: %2 (PID %3) listens on it. Stop that, or give cache another "
                       "port with update_server.")
            .arg(server->port, command)
            .arg(::getpid()))
        << EngineFixture::logsOf(*server);
    // A failed start has to give up its busy mark as well, or both starts below would be refused.
    EXPECT_FALSE(MCPServerActions::isBusy(server->id));

    // Two agents starting it at once, once the port is free: one starts it, the other is told it is busy.
    holder.close();
    // Started directly and not through call(), which waits for its tool to finish and so could
    // never have two running at once.
    auto one = std::async(std::launch::async, [] { return MCPTool::named("start_server")->call({ { "server", "cache" } }); });
    auto two = std::async(std::launch::async, [] { return MCPTool::named("start_server")->call({ { "server", "cache" } }); });
    ASSERT_TRUE(waitUntil([&] { return one.wait_for(0s) == std::future_status::ready && two.wait_for(0s) == std::future_status::ready; }, 120s));
    const auto a = one.get();
    const auto b = two.get();
    // Exactly one must fail: two successes would mean both started it, two errors that neither
    // did.
    EXPECT_NE(a.isError, b.isError) << a.text.toStdString() << "\n" << b.text.toStdString();
    // Either of the two can lose, and the wording depends on whether the winner already holds the
    // operation lock or has only marked the server busy.
    const QString refusal = a.isError ? a.text : b.text;
    EXPECT_TRUE(refusal == QStringLiteral("cache is already being started or stopped by an agent.")
        || refusal == QStringLiteral("cache is starting now. Wait for it to finish, then try again."))
        << refusal.toStdString();
    EXPECT_EQ(SystemService::liveStatus(*server), QStringLiteral("started"));
}

// The whole road of an agent through the official SDK client: create from the catalog with a first download,
// start, see it running, change its port (restart), stop, delete with the user's approval, recover a folder.
TEST_F(MCPServerToolsEngineTest, AnAgentRunsARedisServerThroughTheSDKClient)
{
    // On a CI machine missing Node clients are a failure, so this test can't drop out there
    // unnoticed; elsewhere it is skipped.
    if (const auto missing = whyNoNodeClients()) {
        if (qEnvironmentVariableIsSet("CI"))
            FAIL() << missing->toStdString();
        GTEST_SKIP() << missing->toStdString();
    }
    if (const auto reason = EngineFixture::whyNotRunnable(QStringLiteral("Redis")))
        GTEST_SKIP() << reason->toStdString();
    BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("mcp_engine_tests"),
        QStringLiteral("3.2.1"), QStringLiteral("321") });
    // The catalog address is set further down, so a catalog kept from an earlier test must not
    // answer in its place.
    MCPServerActions::resetCatalogCacheForTesting();

    QTemporaryDir archives;
    QProcess builder;
    builder.start(qEnvironmentVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/scripts/build-test-archives"),
        { archives.path(), QStringLiteral("redis") });
    ASSERT_TRUE(builder.waitForFinished(180000) && builder.exitCode() == 0) << builder.readAllStandardError().toStdString();
    QStringList archive;
    // Each line of the list is split at spaces, and the one whose third field ends in ".zip" is
    // kept. Of its fields, 1 is used below as the version, 2 as the file name and 3 as the
    // checksum.
    for (const QString& line : QString::fromUtf8(readFile(archives.path() + QStringLiteral("/archives.txt"))).split(u'\n')) {
        if (line.section(u' ', 2, 2).endsWith(QStringLiteral(".zip")))
            archive = line.split(u' ');
    }
    // Without a matching line the list is empty; stopping here also guards the indexing below.
    ASSERT_EQ(archive.size(), 4);
    FixtureServer site;
    site.route(QStringLiteral("/binaries/redis.zip"),
        FixtureServer::Reply::http(200, "application/zip", readFile(archives.path() + u'/' + archive[2])));
    // The checksum comes from the script that built the archive and belongs to the very bytes
    // served above, so changing the one without the other breaks the download.
    const QJsonObject entry { { "Version", archive[1] }, { "Archs", "Intel | ARM" }, { "MinimumSystemVersion", "13.0" },
        { "Source", site.url(QStringLiteral("/binaries/redis.zip")) }, { "Checksum", archive[3] } };
    site.route(QStringLiteral("/osx/engines"),
        FixtureServer::Reply::http(200, "application/json",
            QJsonDocument(QJsonObject { { "Drivers", QJsonArray() },
                              { "Versions", QJsonObject { { "Redis", QJsonArray { entry } } } } })
                .toJson(QJsonDocument::Compact)));
    m_home.setEnv("ORVANE_CATALOG_URL", site.url(QStringLiteral("/osx/engines")));
    // Unlike in the other tests, nothing is laid out here: this is the folder for the version that
    // create_server is to download.
    m_engines.adopt(Paths::sharedBinariesRoot() + QStringLiteral("/redis/") + archive[1]);

    MCPEndpoint endpoint;
    ASSERT_TRUE(endpoint.isRunning());
    const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(endpoint.port());
    // The first server is created on port and moved to otherPort by update_server. The second gets
    // spare, which must come back when it is recovered.
    const int port = EngineFixture::freePort();
    const int otherPort = EngineFixture::freePort();
    const int spare = EngineFixture::freePort();
    // The answer has to be ready before the client runs, because delete_server asks for approval
    // in the middle of its calls. The first button approves.
    m_presenter.answerAlert(DialogPresenter::firstButton);
    // The order matters twice: each call works on the state the one before left, and the checks
    // below find their answer by its position, from 0 for the first create_server to 7 for the
    // last stop_server.
    const QJsonArray calls {
        QJsonObject { { "name", "create_server" },
            { "arguments", QJsonObject { { "type", "redis" }, { "name", "agent cache" }, { "port", port }, { "start", true } } } },
        QJsonObject { { "name", "list_servers" }, { "arguments", QJsonObject { { "include_homebrew", false } } } },
        QJsonObject { { "name", "update_server" }, { "arguments", QJsonObject { { "server", "agent cache" }, { "port", otherPort } } } },
        QJsonObject { { "name", "get_server" }, { "arguments", QJsonObject { { "server", "agent cache" } } } },
        QJsonObject { { "name", "stop_server" }, { "arguments", QJsonObject { { "server", "agent cache" } } } },
        QJsonObject { { "name", "delete_server" }, { "arguments", QJsonObject { { "server", "agent cache" } } } },
        QJsonObject { { "name", "create_server" },
            { "arguments", QJsonObject { { "type", "redis" }, { "name", "kept" }, { "port", spare }, { "start", true } } } },
        QJsonObject { { "name", "stop_server" }, { "arguments", QJsonObject { { "server", "kept" } } } },
    };
    const NodeRun run = runNodeClient(QStringLiteral("mcp-tool-calls.mjs"),
        { url, endpoint.token(), QString::fromUtf8(QJsonDocument(calls).toJson(QJsonDocument::Compact)) });
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QJsonArray results = QJsonDocument::fromJson(run.output).array();
    ASSERT_EQ(results.size(), calls.size()) << run.output.toStdString();
    const auto text = [&](int i) { return results[i].toObject().value("text").toString(); };
    const auto json = [&](int i) { return QJsonDocument::fromJson(text(i).toUtf8()).object(); };
    // A result without an isError field counts as an error, so a malformed answer can't pass.
    for (int i = 0; i < results.size(); ++i)
        EXPECT_FALSE(results[i].toObject().value("isError").toBool(true)) << i << ": " << run.output.toStdString();

    EXPECT_EQ(json(0).value("message").toString(), QStringLiteral("agent cache is running."));
    // Kept for the checks on deletion, when there is no longer a record to take the id from.
    const QString id = json(0).value("created").toString();
    EXPECT_EQ(json(0).value("server").toObject().value("binaries_installed"), QJsonValue(true));
    // With Homebrew's servers left out, the server just created is the only one in the list at
    // this point, so index 0 is enough.
    EXPECT_EQ(json(1).value("servers").toArray()[0].toObject().value("status").toString(), QStringLiteral("started"));
    EXPECT_EQ(json(2).value("message").toString(), QStringLiteral("Saved, and agent cache restarted to apply it."));
    EXPECT_EQ(json(3).value("status").toString(), QStringLiteral("started"));
    // Read after the restart: the server is running again and its record has the new port, not the
    // one it was created with.
    EXPECT_EQ(json(3).value("port"), QJsonValue(otherPort));
    EXPECT_EQ(json(4).value("message").toString(), QStringLiteral("agent cache stopped."));
    EXPECT_EQ(json(5), QJsonObject({ { "deleted", id },
                           { "message", "agent cache was deleted. Its data folder is in the Trash, where it can be put back from." } }));
    EXPECT_FALSE(listed(id));
    // Deleting is the one step that asks the user; creating, changing and stopping must raise no
    // alert.
    ASSERT_EQ(m_presenter.alerts().size(), 1u);
    EXPECT_EQ(m_presenter.alerts()[0].messageText, QStringLiteral("An AI agent wants to delete \u201cagent cache\u201d"));

    // "kept" loses its entry but keeps its folder, which the agent then recovers.
    const QString keptId = json(6).value("created").toString();
    // Takes out only the list entry, without going through delete_server, so the server's folder
    // stays where it is. The server was stopped by the last call above.
    ASSERT_TRUE(FileService::updateEngines([&](FileService::EngineList& list) {
        std::erase_if(list, [&](const auto& e) { return e->id == keptId; });
    }));
    // Needs a second run of the client, because the id is known only from the answers of the
    // first.
    const QJsonArray recover { QJsonObject { { "name", "recover_server" }, { "arguments", QJsonObject { { "server", keptId } } } } };
    const NodeRun second = runNodeClient(QStringLiteral("mcp-tool-calls.mjs"),
        { url, endpoint.token(), QString::fromUtf8(QJsonDocument(recover).toJson(QJsonDocument::Compact)) });
    ASSERT_EQ(second.exitCode, 0) << second.errors.toStdString();
    // There are two layers of JSON: the client prints an array of results, and the text of each
    // result is itself a JSON document.
    const QJsonObject recovered = QJsonDocument::fromJson(
        QJsonDocument::fromJson(second.output).array()[0].toObject().value("text").toString().toUtf8()).object();
    EXPECT_EQ(recovered.value("message").toString(),
        QStringLiteral("Redis %1 is back in Orvane's list. start_server starts it.").arg(archive[1]))
        << second.output.toStdString();
    // The entry that held the port is gone, so the port can only have been recovered from what the
    // folder keeps.
    EXPECT_EQ(recovered.value("server").toObject().value("port"), QJsonValue(spare));
    EXPECT_TRUE(listed(keptId));
}

} // namespace
