/*
 * Tests the functions behind the MCP server tools: bounded waiting, parsing of small values, the
 * busy set, and finding and describing servers. The lookup tests share a fixture that fills a
 * temporary home with six saved engines, one data folder without a record, and a shell script that
 * answers for brew. Together these give the three groups, services, unmanaged and homebrew, that
 * lookup and description treat differently. Tests reach the entries through the saved list or
 * through allServers and find, then compare whole JSON objects or exact error texts, so a changed
 * key or wording shows up.
 */
#include "app/HomebrewService.h"
#include "mcp/MCPServerActions.h"
#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/paths/Paths.h"
#include "records/FileService.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

#include <atomic>

namespace {

// Turns a thrown MCPToolError into its message so that a test can compare it; an empty string
// means that none was thrown. Other exception types pass through and fail the test.
QString errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const MCPToolError& error) {
        return error.message();
    }
    return {};
}

TEST(MCPServerActionsWaitTest, TheFirstReportInTimeIsTheAnswer)
{
    // Both reports are made inside the work itself, well within the ten seconds. The second must
    // neither replace the first nor do harm.
    const auto answer = MCPServerActions::waitForResult<int>(10, [](std::function<void(int)> report) {
        report(1);
        report(2);
    });
    EXPECT_EQ(answer, 1);
}

TEST(MCPServerActionsWaitTest, GivingUpLeavesTheWorkRunningAndItsLateReportHarmless)
{
    // Zero and negative limits must behave like one that runs out: no answer, and no endless wait.
    for (const double seconds : { 0.0, -3.0, 0.05 }) {
        SCOPED_TRACE(seconds);
        // The work outlives the call that started it, and a failed ASSERT could leave the test
        // early, so these are shared and captured by value, not by reference.
        auto release = std::make_shared<Semaphore>();
        auto finished = std::make_shared<Semaphore>();
        auto sawEnd = std::make_shared<std::atomic<bool>>(false);
        const auto answer = MCPServerActions::waitForResult<QString>(
            seconds, [release, finished, sawEnd](std::function<void(QString)> report) {
                // Release is signalled only after waitForResult has returned, so no report can
                // arrive in time. This also means the work can't run on the caller's thread, or
                // the call would block here. The ten-second bound keeps a broken run from hanging.
                release->wait(std::chrono::seconds(10));
                // The caller has long returned: this report goes into a box only the work still holds.
                report(QStringLiteral("late"));
                report(QStringLiteral("later"));
                // Stored before finished is signalled, so once the test's wait succeeds, a true
                // value proves that both late reports returned normally.
                sawEnd->store(true);
                finished->signal();
            });
        EXPECT_FALSE(answer);
        // Must follow the check for no answer: signalling earlier would let the report race the
        // time limit.
        release->signal();
        ASSERT_TRUE(finished->wait(std::chrono::seconds(10)));
        EXPECT_TRUE(sawEnd->load());
    }
}

TEST(MCPServerActionsTest, SmallOperations)
{
    // Dots and underscores both separate, and empty pieces are dropped: "10.6_1" gives 10, 6 and
    // 1, "..1" gives just 1, and "_." gives nothing.
    const struct {
        const char* version;
        QStringList pieces;
    } versions[] = {
        { "10.6_1", { "10", "6", "1" } }, { "8.0", { "8", "0" } }, { "..1", { "1" } }, { "7", { "7" } },
        { "", {} }, { "8.4.7_arm64", { "8", "4", "7", "arm64" } }, { "_.", {} },
    };
    for (const auto& c : versions)
        EXPECT_EQ(MCPServerActions::splitVersion(QString::fromLatin1(c.version)), c.pieces) << c.version;

    EXPECT_EQ(MCPServerActions::group(QStringLiteral("services")), MCPServerActions::Group::services);
    EXPECT_EQ(MCPServerActions::group(QStringLiteral("homebrew")), MCPServerActions::Group::homebrew);
    // Group names must match exactly; neither case nor a leading blank is forgiven.
    EXPECT_FALSE(MCPServerActions::group(QStringLiteral("Services")));
    EXPECT_FALSE(MCPServerActions::group(QStringLiteral(" unmanaged")));

    // Aliases ignore case and surrounding blanks or tabs, so " PG " is PostgreSQL. A trailing
    // newline isn't trimmed: "pg\n" matches nothing, whereas find accepts " MyDB\n". A mere prefix
    // such as "maria" isn't an alias either.
    const struct {
        const char* text;
        const char* type; // nullptr: none
    } types[] = {
        { " PG ", "PostgreSQL" }, { "postgres", "PostgreSQL" }, { "postgresql", "PostgreSQL" }, { "ES", "Elasticsearch" },
        { "mongo", "MongoDB" }, { "MongoDB", "MongoDB" }, { "mariadb", "MariaDB" }, { "MYSQL", "MySQL" },
        { "\tredis ", "Redis" }, { "maria", nullptr }, { "pg\n", nullptr }, { "", nullptr },
    };
    for (const auto& c : types) {
        const auto type = MCPServerActions::engineType(QString::fromLatin1(c.text));
        EXPECT_EQ(type, c.type ? std::optional(QString::fromLatin1(c.type)) : std::nullopt) << c.text;
    }

    // Text that reads as a whole number becomes a JSON number, so "+7" turns into 7. Anything
    // else, the empty string included, stays the string it was, so a client still sees what was
    // saved.
    EXPECT_EQ(MCPServerActions::portValue(QStringLiteral("5432")), QJsonValue(5432));
    EXPECT_EQ(MCPServerActions::portValue(QStringLiteral("+7")), QJsonValue(7));
    EXPECT_EQ(MCPServerActions::portValue(QString()), QJsonValue(QString()));
    EXPECT_EQ(MCPServerActions::portValue(QStringLiteral("abc")), QJsonValue(QStringLiteral("abc")));
    EXPECT_EQ(MCPServerActions::portValue(QStringLiteral("54 32")), QJsonValue(QStringLiteral("54 32")));
    EXPECT_EQ(MCPServerActions::portValue(QStringLiteral("-")), QJsonValue(QStringLiteral("-")));
}

TEST(MCPServerActionsTest, BusySetAdmitsOneHolderPerServer)
{
    // The calls need no object, so the set belongs to the process and outlasts this test. A second
    // begin for the same id is refused until its end, and other ids are unaffected.
    EXPECT_TRUE(MCPServerActions::beginBusy(QStringLiteral("busy-1")));
    EXPECT_FALSE(MCPServerActions::beginBusy(QStringLiteral("busy-1")));
    EXPECT_TRUE(MCPServerActions::beginBusy(QStringLiteral("busy-2")));
    MCPServerActions::endBusy(QStringLiteral("busy-1"));
    // Ending an id that was never busy has no effect, and the begin after it still succeeds.
    MCPServerActions::endBusy(QStringLiteral("never-busy"));
    EXPECT_TRUE(MCPServerActions::beginBusy(QStringLiteral("busy-1")));
    // Releases both ids so that they don't stay busy for tests that run later in the same process.
    MCPServerActions::endBusy(QStringLiteral("busy-1"));
    MCPServerActions::endBusy(QStringLiteral("busy-2"));
}

// A service list, an orphaned data folder and a Homebrew stand-in in a temporary home.
class MCPServerLookupTest : public ::testing::Test {
protected:
    // The order of the add calls is the order the listing test expects. Some entries clash on
    // purpose: the id "shop" equals another server's name apart from case, two names are both
    // "twin" ignoring case, and one port isn't a number.
    void SetUp() override
    {
        add("11111111-AAAA", "mydb", "PostgreSQL", "16.4", "5432", [](EngineModel& e) {
            // This text stands for no chosen file: the full description gives config_file as null
            // and the brief one leaves the key out.
            e.configPath = QStringLiteral("Select a file...");
            e.autoStartup = false;
        });
        add("shop", "Cache", "Redis", "7.2", "6380");
        add("C3", "Shop", "MySQL", "8.0.33", "3307", [](EngineModel& e) { e.disableBinLog = false; });
        add("D4", "twin", "MariaDB", "11.4", "abc");
        add("E5", "TWIN", "Elasticsearch", "8.15.0", "9200");
        add("F6", "\u00dcn\u00efcode", "Redis", "7.2", "6390");
        QDir().mkpath(Paths::applicationSupport() + QStringLiteral("/Engines/postgresql/ORPHAN1"));

        // The script answers only "services list" and exits with 1 for other arguments. Its output
        // has a header, a row with all columns, a row with just name and status, and "lonely"
        // without a status, which the listing must drop.
        const QString brew = m_home.file(QStringLiteral("brew"));
        testing_support::writeFile(brew,
            "#!/bin/sh\n[ \"$1 $2\" = \"services list\" ] || exit 1\n"
            "printf 'Name          Status  User File\\nredis         started me   ~/x.plist\\n"
            "postgresql@16 none\\nlonely\\n'\n");
        // Without the execute bit the script couldn't be started as brew.
        QFile::setPermissions(brew, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_home.setEnv("ORVANE_BREW", brew);
        // Has to come after the variable is set, so that the next lookup resolves to the script
        // and not to a path found earlier.
        HomebrewService::resetBrewPath();
    }

    // Keeps later tests from inheriting the path of a script that goes away with this home.
    void TearDown() override { HomebrewService::resetBrewPath(); }

    // Saves an engine built from defaults. The adjust callback runs last before saving, so it can
    // override what was set here and its changes reach the saved list.
    std::shared_ptr<EngineModel> add(const char* id, const char* name, const char* type, const char* version,
        const char* port, const std::function<void(EngineModel&)>& adjust = {})
    {
        auto engine = EngineModel::fromDictionary({});
        engine->id = QString::fromUtf8(id);
        engine->name = QString::fromUtf8(name);
        engine->type = QString::fromUtf8(type);
        engine->version = QString::fromUtf8(version);
        engine->port = QString::fromUtf8(port);
        // Emptied so that the socket path seen later must come from the port, as
        // /tmp/mysql_3307.sock does for port 3307.
        engine->socketPath.clear();
        if (adjust)
            adjust(*engine);
        // ASSERT needs a function that returns void, so a failed save is only recorded here and
        // the test goes on.
        EXPECT_TRUE(FileService::saveEngine(engine));
        return engine;
    }

    // Looks through the saved list, comparing ids with case, and returns null when none matches.
    static std::shared_ptr<EngineModel> listed(const QString& id)
    {
        for (const auto& engine : FileService::loadEngines()) {
            if (engine->id == id)
                return engine;
        }
        return nullptr;
    }

    // Constructed before SetUp and destroyed after TearDown, so the temporary home exists for the
    // whole test.
    TempHome m_home;
};

TEST_F(MCPServerLookupTest, ListsOwnThenUnmanagedThenHomebrew)
{
    QStringList seen;
    for (const auto& server : MCPServerActions::allServers(true))
        seen << server.engine->id + u'/' + MCPServerActions::rawValue(server.group);
    // Six saved engines, then the folder, then two brew rows; neither the header nor "lonely"
    // counts as a service.
    EXPECT_EQ(seen,
        QStringList({ "11111111-AAAA/services", "shop/services", "C3/services", "D4/services", "E5/services",
            "F6/services", "ORPHAN1/unmanaged", "redis/homebrew", "postgresql@16/homebrew" }));
    // Without Homebrew, the six saved engines and the one folder remain.
    EXPECT_EQ(MCPServerActions::allServers(false).size(), 7);
}

TEST_F(MCPServerLookupTest, FindsByIdFirstThenByAUniqueName)
{
    // References are trimmed and compared without case, ids before names: "SHOP" finds the id
    // "shop", although another server is named "Shop". With homebrew false, a brew service is
    // reported as unknown. A name that two servers share is refused, and the message lists both
    // ids.
    const struct {
        const char* reference;
        bool homebrew;
        const char* found; // id, or the error text
    } cases[] = {
        { " MyDB\n", true, "11111111-AAAA" },
        { "shop", true, "shop" }, // an id wins over the name "Shop"
        { "SHOP", true, "shop" },
        { "cache", true, "shop" },
        { "\u00fcN\u00cfCODE", true, "F6" },
        { "Unmanaged PostgreSQL", false, "ORPHAN1" },
        { "redis", true, "redis" },
        { "redis", false, "No server is called \"redis\". Call list_servers to see their ids and names." },
        { "twin", true,
            "Several servers are named \"twin\": D4 (MariaDB 11.4), E5 (Elasticsearch 8.15.0). Use one's id." },
        { " \t\n", true, "Give the server's id or name, as list_servers shows them." },
        { "nope", true, "No server is called \"nope\". Call list_servers to see their ids and names." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        QString found;
        // When find throws, the assignment never happens and found stays empty, so the next line
        // compares whichever of id or error applies.
        const QString error = errorOf([&] { found = MCPServerActions::find(QString::fromUtf8(c.reference), c.homebrew).engine->id; });
        EXPECT_EQ(error.isEmpty() ? found : error, QString::fromUtf8(c.found));
    }

    // Data folders have no version: a blank stays before their parenthesis.
    for (const char* folder : { "R1", "R2" })
        QDir().mkpath(Paths::applicationSupport() + QStringLiteral("/Engines/redis/") + QLatin1String(folder));
    const QString several = errorOf([] { MCPServerActions::find(QStringLiteral("unmanaged redis"), false); });
    // The prefix stops at "R" and each folder is checked separately, so the test doesn't depend on
    // the order in which the folders are found.
    EXPECT_TRUE(several.startsWith(QStringLiteral("Several servers are named \"unmanaged redis\": R"))) << several.toStdString();
    EXPECT_TRUE(several.contains(QStringLiteral("R1 (Redis )"))) << several.toStdString();
    EXPECT_TRUE(several.contains(QStringLiteral("R2 (Redis )"))) << several.toStdString();
    EXPECT_TRUE(several.endsWith(QStringLiteral("). Use one's id."))) << several.toStdString();
}

TEST_F(MCPServerLookupTest, OwnServerRefusesFoldersAndHomebrewNamingTheVerb)
{
    // "c3" reaches C3 because the lookup ignores case. The verb appears in the message for
    // unmanaged folders, while the one for Homebrew is the same for any verb.
    EXPECT_EQ(MCPServerActions::ownServer(QStringLiteral("c3"), QStringLiteral("change"))->id, QStringLiteral("C3"));
    EXPECT_EQ(errorOf([] { MCPServerActions::ownServer(QStringLiteral("ORPHAN1"), QStringLiteral("change")); }),
        QStringLiteral(
            "Unmanaged PostgreSQL is an unmanaged data folder. Recover it with recover_server before you change it."));
    EXPECT_EQ(errorOf([] { MCPServerActions::ownServer(QStringLiteral("redis"), QStringLiteral("move")); }),
        QStringLiteral("redis is a Homebrew service: Orvane can only start and stop it."));
    // A blank reference fails in the lookup, before the group or the verb matters.
    EXPECT_EQ(errorOf([] { MCPServerActions::ownServer(QStringLiteral(""), QStringLiteral("open")); }),
        QStringLiteral("Give the server's id or name, as list_servers shows them."));
}

TEST_F(MCPServerLookupTest, BriefDescriptionsCarryOnlyWhatApplies)
{
    const auto postgres = listed(QStringLiteral("11111111-AAAA"));
    ASSERT_TRUE(postgres);
    // The whole object is compared, so keys that don't apply, such as config_file, last_error or
    // pending_change, must be absent. The port was saved as text but comes out as a number.
    QJsonObject expected {
        { "id", "11111111-AAAA" }, { "name", "mydb" }, { "type", "PostgreSQL" }, { "version", "16.4" },
        { "group", "services" }, { "status", "stopped" }, { "port", 5432 }, { "data_folder", postgres->dbPath },
        { "start_on_login", false }, { "binaries_installed", false },
    };
    EXPECT_EQ(MCPServerActions::describe(*postgres, MCPServerActions::Group::services, std::nullopt, false), expected);

    // Binaries on disk, a failure on record and a deletion under way all show.
    QDir().mkpath(postgres->binaries);
    EngineDiagnostics::recordFailure(*postgres, QStringLiteral("initdb failed"));
    // Plays the part of a process that is deleting the server. A flock lock belongs to the open
    // file description, so code that opens the file anew finds it taken, even within this process.
    // LOCK_NB makes a conflict fail at once instead of hanging the test.
    const int pending = SystemService::openOperationLock(*postgres, true);
    ASSERT_GE(pending, 0);
    ASSERT_EQ(::flock(pending, LOCK_EX | LOCK_NB), 0);
    const char deleting = SystemService::pendingByteDelete;
    // The pending operation is told by the first byte of the lock file, hence offset 0.
    ASSERT_EQ(::pwrite(pending, &deleting, 1, 0), 1);
    // Must run while the descriptor is open, since closing it gives up the lock. The status passed
    // in is used as given, where nullopt above led to "stopped".
    const QJsonObject busy = MCPServerActions::describe(*postgres, MCPServerActions::Group::services, QStringLiteral("working"), false);
    ::close(pending);
    EXPECT_EQ(busy.value("binaries_installed"), QJsonValue(true));
    EXPECT_EQ(busy.value("pending_change"), QJsonValue("delete"));
    EXPECT_EQ(busy.value("status"), QJsonValue("working"));
    EXPECT_TRUE(busy.value("last_error").toString().contains(QStringLiteral("initdb failed")));

    const auto mysql = listed(QStringLiteral("C3"));
    const QJsonObject mysqlBrief = MCPServerActions::describe(*mysql, MCPServerActions::Group::services, std::nullopt, false);
    EXPECT_EQ(mysqlBrief.value("socket_path"), QJsonValue("/tmp/mysql_3307.sock"));
    // False is still reported for MySQL, not left out as if it were unset.
    EXPECT_EQ(mysqlBrief.value("disable_binlog"), QJsonValue(false));
    EXPECT_EQ(MCPServerActions::describe(*listed(QStringLiteral("D4")), MCPServerActions::Group::services, std::nullopt, false)
                  .value("port"),
        QJsonValue("abc"));

    const auto all = MCPServerActions::allServers(true);
    const auto orphan = std::find_if(all.cbegin(), all.cend(), [](const auto& s) { return s.engine->id == "ORPHAN1"; });
    // Even with full detail asked for, an unmanaged folder gets no connection or launch part, just
    // a note on how to recover it. Its version is empty, yet it has port 5432 although no record
    // gives one.
    const QJsonObject unmanaged = MCPServerActions::describe(*orphan->engine, orphan->group, std::nullopt, true);
    EXPECT_EQ(unmanaged,
        QJsonObject({ { "id", "ORPHAN1" }, { "name", "Unmanaged PostgreSQL" }, { "type", "PostgreSQL" },
            { "version", "" }, { "group", "unmanaged" }, { "status", "unmanaged" }, { "port", 5432 },
            { "data_folder", orphan->engine->dbPath },
            { "note", "This data folder has no entry in Orvane's list. recover_server adds it back." } }));
    // Homebrew comes last in the list, so this is postgresql@16. It has no port, version or data
    // folder, and its status is the word from the brew output.
    const QJsonObject homebrew = MCPServerActions::describe(*all.last().engine, all.last().group, std::nullopt, true);
    EXPECT_EQ(homebrew,
        QJsonObject({ { "id", "postgresql@16" }, { "name", "postgresql@16" }, { "type", "Homebrew" },
            { "group", "homebrew" }, { "status", "none" } }));
    EXPECT_EQ(MCPServerActions::status(all.last()), QStringLiteral("none"));
    EXPECT_EQ(MCPServerActions::status(*orphan), QStringLiteral("unmanaged"));
}

TEST_F(MCPServerLookupTest, FullDescriptionsSayHowToConnectAndHowTheServerRuns)
{
    const auto postgres = listed(QStringLiteral("11111111-AAAA"));
    QDir().mkpath(postgres->dbPath + QStringLiteral("/log"));
    // The two files have different lengths, 3 and 5 bytes, so the size below shows which one an
    // entry describes.
    testing_support::writeFile(postgres->dbPath + QStringLiteral("/postgres_err.log"), "abc");
    testing_support::writeFile(postgres->dbPath + QStringLiteral("/log/server.log"), "12345");
    QFile older(postgres->dbPath + QStringLiteral("/log/server.log"));
    ASSERT_TRUE(older.open(QIODevice::ReadWrite));
    // Set after the content is written, as writing would change the time again. The 789
    // milliseconds must vanish: the entry reads 04:05:06Z.
    ASSERT_TRUE(older.setFileTime(QDateTime(QDate(2024, 2, 3), QTime(4, 5, 6, 789), Qt::UTC),
        QFileDevice::FileModificationTime));
    older.close();

    const QJsonObject full = MCPServerActions::describe(*postgres, MCPServerActions::Group::services, std::nullopt, true);
    // The full form keeps the key with null, so a client can see that the setting exists but is
    // unset.
    EXPECT_EQ(full.value("config_file"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(full.value("binaries_folder"), QJsonValue(postgres->binaries));
    EXPECT_EQ(full.value("connection"),
        QJsonObject({ { "host", "127.0.0.1" }, { "port", 5432 }, { "user", "postgres" }, { "password", "" },
            { "database", "postgres" }, { "url", "postgresql://postgres@127.0.0.1:5432/postgres" } }));
    EXPECT_EQ(full.value("log_file"), QJsonValue(postgres->dbPath + QStringLiteral("/postgres_err.log")));
    const QJsonArray logs = full.value("log_files").toArray();
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs[1], QJsonObject({ { "file", "log/server.log" }, { "size", 5 }, { "modified", "2024-02-03T04:05:06Z" } }));
    // The label ends in the type in lower case, a hyphen and the id. It names the plist in the
    // data folder and, with the user's id, the launchctl target.
    const QString label = QStringLiteral("com.vostral.Orvane.postgresql-11111111-AAAA");
    EXPECT_EQ(full.value("launch"),
        QJsonObject({ { "launchd_label", label }, { "plist", postgres->dbPath + u'/' + label + QStringLiteral(".plist") },
            { "inspect_command", QStringLiteral("launchctl print gui/%1/%2").arg(::getuid()).arg(label) },
            { "note",
                "Orvane writes the plist, with the command line the server runs with, each time it starts the server, "
                "so edits to it don't last: change settings with update_server, such as config_file." } }));
    // Only the start is compared, because the rest depends on where the temporary home lies.
    EXPECT_TRUE(full.value("environment_command").toString().startsWith(QStringLiteral("export PATH=")));

    const auto mysql = listed(QStringLiteral("C3"));
    // Changed in memory and never saved: describe works from the engine it is given, not from the
    // saved list.
    mysql->configPath = QStringLiteral("/etc/my.cnf");
    const QJsonObject mysqlFull = MCPServerActions::describe(*mysql, MCPServerActions::Group::services, std::nullopt, true);
    EXPECT_EQ(mysqlFull.value("config_file"), QJsonValue("/etc/my.cnf"));
    EXPECT_EQ(mysqlFull.value("connection"),
        QJsonObject({ { "host", "127.0.0.1" }, { "port", 3307 }, { "user", "root" }, { "password", "" },
            { "socket", "/tmp/mysql_3307.sock" }, { "url", "mysql://root@127.0.0.1:3307" },
            { "note", "The server has a custom config file, which can change these." } }));
    // A chosen config file shows in the brief form too, unlike the placeholder text.
    EXPECT_EQ(MCPServerActions::describe(*mysql, MCPServerActions::Group::services, std::nullopt, false).value("config_file"),
        QJsonValue("/etc/my.cnf"));

    const auto elastic = listed(QStringLiteral("E5"));
    const QJsonObject elasticFull = MCPServerActions::describe(*elastic, MCPServerActions::Group::services, std::nullopt, true);
    // Elasticsearch gets neither user nor password, and its URL is plain HTTP.
    EXPECT_EQ(elasticFull.value("connection"),
        QJsonObject({ { "host", "127.0.0.1" }, { "port", 9200 }, { "url", "http://127.0.0.1:9200" } }));
    const QJsonObject launch = elasticFull.value("launch").toObject();
    EXPECT_EQ(launch.value("config_folder"), QJsonValue(elastic->dbPath + QStringLiteral("/config")));
    EXPECT_TRUE(launch.value("note").toString().endsWith(QStringLiteral(
        "such as config_file. Elasticsearch reads its config folder, where a config_file replaces elasticsearch.yml at "
        "each start.")));
    // Nothing has been logged yet, which gives an empty array.
    EXPECT_EQ(elasticFull.value("log_files"), QJsonArray());

    // Without a port there is no URL to give.
    EngineModel portless = *elastic;
    // Done on a copy, so elastic keeps its port. The empty port stays an empty string instead of
    // becoming 0, and the url key is left out.
    portless.port.clear();
    EXPECT_EQ(MCPServerActions::connectionInfo(portless), QJsonObject({ { "host", "127.0.0.1" }, { "port", "" } }));
}

TEST_F(MCPServerLookupTest, OtherTypesGetTheBareConnectionAndNoLaunch)
{
    EngineModel other;
    other.type = QStringLiteral("Cassandra");
    other.port = QStringLiteral("9042");
    // A type without connection rules of its own gets just host and port, with no guessed URL or
    // user, and its launch information is an empty object.
    EXPECT_EQ(MCPServerActions::connectionInfo(other), QJsonObject({ { "host", "127.0.0.1" }, { "port", 9042 } }));
    EXPECT_EQ(MCPServerActions::launchInfo(other), QJsonObject());
}

} // namespace
