/*
 * Calls the server tools by name and compares their answers, often word for word, with what they
 * leave behind: saved servers, folders, dialogs and Homebrew calls. The fixture first points the
 * program at a temporary home, a local catalog and a fake brew script. Then saved() stores the
 * servers a test starts from, call() runs a tool and hands back its Answer, and listed() and
 * names() read the stored result. HeldLock and SlowPresenter create the awkward moments: an
 * operation already under way, or a dialog that stays open. The catalog cache, the machine, the
 * brew path and the flows are process-wide, so they have to be set before a tool runs and reset
 * after each test.
 */
#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "app/HomebrewService.h"
#include "mcp/MCPServerActions.h"
#include "mcp/MCPServerManager.h"
#include "mcp/MCPTool.h"
#include "platform/paths/Paths.h"
#include "records/FileService.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

#include <future>

namespace {

using testing_support::readFile;
using testing_support::writeFile;

// The tests lean on these exact entries. MySQL lists 9.7.2_arm64 first, so a creation without a
// version gets "MySQL 9", and the refusal text lists the versions in this same order. Only
// PostgreSQL carries a checksum, which a test later finds in the saved record.
const QByteArray kCatalog = R"({"Drivers":[],"Versions":{
  "PostgreSQL":[{"Version":"16.4","Archs":"Intel | ARM","MinimumSystemVersion":"13.0","Source":"s","Checksum":"abc"}],
  "MySQL":[{"Version":"9.7.2_arm64","Archs":"ARM","MinimumSystemVersion":"13.0","Source":"s"},
           {"Version":"8.0.33","Archs":"Intel | ARM","MinimumSystemVersion":"13.0","Source":"s"}],
  "Redis":[{"Version":"7.2.4","Archs":"Intel | ARM","MinimumSystemVersion":"13.0","Source":"s"}]}})";

// A copy of the two result fields the tests look at, made on the worker thread so that nothing
// else of the result has to cross to the main thread.
struct Answer {
    bool isError = false;
    QString text;
    // A refusal is plain text, not JSON, so this gives an empty object for it. Tests that go
    // straight to json() then fail on the missing values instead of crashing.
    QJsonObject json() const { return QJsonDocument::fromJson(text.toUtf8()).object(); }
};

// Holds one of a server's lock files the way another program's change, deletion, start or stop does.
class HeldLock {
public:
    // With pending true this takes the lock file for a queued edit or delete, otherwise the one
    // for a start or stop in progress. The byte tells whoever finds the lock held which operation
    // it is, and so picks the wording of the refusal.
    HeldLock(const EngineModel& engine, bool pending, unsigned char byte)
        : m_descriptor(SystemService::openOperationLock(engine, pending))
    {
        // These are EXPECT checks because the ASSERT macros return from the function, which a
        // constructor doesn't allow.
        EXPECT_GE(m_descriptor, 0);
        // LOCK_NB makes a lock that is already taken fail the test at once instead of blocking it
        // for good.
        EXPECT_EQ(::flock(m_descriptor, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::pwrite(m_descriptor, &byte, 1, 0), 1);
    }
    ~HeldLock()
    {
        // The byte is cleared while the lock is still held. Closing first would let another holder
        // take the lock and have its own byte wiped, or leave an old byte in the file. The cast
        // drops a result that a destructor could do nothing with.
        static_cast<void>(::ftruncate(m_descriptor, 0));
        ::close(m_descriptor);
    }

private:
    // Owned by this object. The flock belongs to the open file behind the descriptor, so it lasts
    // until the close in the destructor, and a test ends the "other operation" by closing a block.
    int m_descriptor;
};

// A temporary home with a loopback catalog, a Homebrew stand-in and the product's change flows, calling the tools
// as the endpoint's work queue does: off the main thread, while the main queue runs.
class MCPServerToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cache outlives a test, so a catalog fetched by an earlier one could otherwise answer
        // in place of this fixture's server.
        MCPServerActions::resetCatalogCacheForTesting();
        // Fixes the machine type so that the ARM-only MySQL entry is on offer whatever computer
        // runs the tests.
        MCPServerActions::setMachineForTesting(QStringLiteral("arm64"));
        m_catalog.route(QStringLiteral("/osx/engines"), FixtureServer::Reply::http(200, "application/json", kCatalog));
        m_home.setEnv("ORVANE_CATALOG_URL", m_catalog.url(QStringLiteral("/osx/engines")));
        const QString brew = m_home.file(QStringLiteral("brew"));
        // The script appends its arguments to brew.calls beside itself, so tests can see what was
        // asked. Only "services list" prints anything: one started service called redis. Every
        // other command just succeeds and changes nothing, so redis is listed as started even
        // after a stop.
        writeFile(brew,
            "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n[ \"$1 $2\" = \"services list\" ] || exit 0\n"
            "printf 'Name Status User File\\nredis started me x\\n'\n");
        QFile::setPermissions(brew, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_home.setEnv("ORVANE_BREW", brew);
        // Has to come after ORVANE_BREW is set, so that a path found earlier is dropped and the
        // next lookup meets the script.
        HomebrewService::resetBrewPath();
        // Connects FileService's delete and edit requests to SystemService. The delete and update
        // tests rely on these two functions to carry out the change.
        FileService::installFlows({
            [](const std::shared_ptr<EngineModel>& record) { return SystemService::deleteServer(*record); },
            [](const std::shared_ptr<EngineModel>& edited, bool restart) {
                return SystemService::editServer(*edited, restart);
            },
        });
    }
    // Takes back the process-wide settings while the fixture's members still exist: gtest calls
    // this before it destroys the fixture, so the catalog server and the temporary home are still
    // there at this point.
    void TearDown() override
    {
        FileService::installFlows({});
        HomebrewService::resetBrewPath();
        MCPServerActions::setMachineForTesting(std::nullopt);
        MCPServerActions::resetCatalogCacheForTesting();
    }

    // Runs the tool on a thread of its own while the main thread keeps handling events. Capturing
    // by reference is fine because get() below doesn't return before the worker has finished with
    // the arguments.
    static Answer call(const char* tool, const QJsonObject& arguments)
    {
        // launch::async is needed: a deferred task would never report ready to the polling below,
        // and would run on the main thread once get() was called.
        auto future = std::async(std::launch::async, [&] {
            const auto result = MCPTool::named(QString::fromLatin1(tool))->call(arguments);
            return Answer { result.isError, result.text };
        });
        // Polls with a zero wait rather than blocking in get(). Tools show their dialogs on the
        // main thread, so a blocked main thread and a worker waiting for an answer would hold each
        // other up. After 60 seconds the check fails, though get() still waits for the worker.
        EXPECT_TRUE(testing_support::waitUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(60)));
        return future.get();
    }
    static Answer call(const char* tool, const char* json)
    {
        // Text that isn't valid JSON turns into an empty object, so a typing slip in a test's
        // arguments shows up as a tool complaining of missing ones.
        return call(tool, QJsonDocument::fromJson(QByteArray(json)).object());
    }

    // A server of the list, saved directly.
    static std::shared_ptr<EngineModel> saved(const QString& name, const QString& type, const QString& version,
        const QString& port, const std::function<void(EngineModel&)>& adjust = {})
    {
        // Starts from an empty dictionary and sets the fields the tests depend on. The adjust
        // function runs last, so it can override any of them before the save.
        auto engine = EngineModel::fromDictionary({});
        engine->name = name;
        engine->type = type;
        engine->version = version;
        engine->port = port;
        engine->socketPath.clear();
        engine->autoStartup = false;
        if (adjust)
            adjust(*engine);
        // Returns the record as read back from the store, not the object that was saved. If the
        // save failed that is null, and the caller's first use of it would crash after this
        // message.
        EXPECT_TRUE(FileService::saveEngine(engine));
        return listed(engine->id);
    }
    // Asks FileService again on every call, so a test should call it after a tool has run instead
    // of relying on a record it got earlier. An unknown id gives null.
    static std::shared_ptr<EngineModel> listed(const QString& id)
    {
        for (const auto& engine : FileService::loadEngines()) {
            if (engine->id == id)
                return engine;
        }
        return nullptr;
    }
    // Keeps the stored order, which is what the move test compares. An empty result also serves as
    // the check that no server is left.
    static QStringList names()
    {
        QStringList all;
        for (const auto& engine : FileService::loadEngines())
            all << engine->name;
        return all;
    }

    // Declared first, so it is built before the catalog server and the presenter and destroyed
    // after them. The folder and the environment it manages outlast both.
    TempHome m_home;
    FixtureServer m_catalog;
    ScriptedPresenter m_presenter;
};

TEST_F(MCPServerToolsTest, CreateRefusesWhatItCannotBuildWithTheseTexts)
{
    // Its data folder is not made yet, so the folder above it is empty.
    const auto other = saved(QStringLiteral("Old"), QStringLiteral("Redis"), QStringLiteral("7.2.4"), QStringLiteral("6379"),
        [&](EngineModel& e) { e.dbPath = m_home.file(QStringLiteral("old/data")); });
    // rmdir succeeds only on a folder that exists and is empty. With it gone, the parent folder in
    // the last case below can't be refused for having content, so that case really tests the
    // overlap rule.
    ASSERT_TRUE(QDir().rmdir(other->dbPath));
    const QString file = m_home.file(QStringLiteral("a-file"));
    writeFile(file, "x");
    // Holds nothing but a dot file, which still counts as content: a deletion would take it along
    // to the Trash.
    const QString hidden = m_home.file(QStringLiteral("hidden"));
    writeFile(hidden + QStringLiteral("/.keep"), "");
    QDir().mkpath(hidden);
    writeFile(hidden + QStringLiteral("/.keep"), "");

    // Some cases differ in a small but important way. " Oracle " is quoted back with its spaces.
    // "80" doesn't match 8.0.33, so versions aren't matched by bare digits. An empty socket_path
    // or a false disable_binlog is refused for Redis just as a real value would be: being given is
    // what counts. The path old/data/../data/inner is echoed as typed, yet it is compared as
    // old/data/inner, which lies inside Old's folder.
    const struct {
        QJsonObject arguments;
        QString text;
    } cases[] = {
        { { { "type", "oracle" } },
            "Orvane can't create \"oracle\" servers. Use one of: PostgreSQL, MySQL, MariaDB, Redis, MongoDB, Elasticsearch." },
        { { { "type", " Oracle " } },
            "Orvane can't create \" Oracle \" servers. Use one of: PostgreSQL, MySQL, MariaDB, Redis, MongoDB, Elasticsearch." },
        { { { "type", "" } }, "type is required." },
        { { { "type", "mysql" }, { "version", "80" } },
            "MySQL 80 isn't available on this Mac. Available: 9.7.2_arm64, 8.0.33." },
        { { { "type", "pg" }, { "port", 0 } }, "Use a port from 1 to 65535." },
        { { { "type", "pg" }, { "port", 70000 } }, "Use a port from 1 to 65535." },
        { { { "type", "pg" }, { "port", "x" } }, "port must be a whole number." },
        { { { "type", "redis" }, { "socket_path", "" } },
            "socket_path and disable_binlog are for MySQL and MariaDB servers only." },
        { { { "type", "redis" }, { "disable_binlog", false } },
            "socket_path and disable_binlog are for MySQL and MariaDB servers only." },
        { { { "type", "pg" }, { "config_file", "my.conf" } }, "Give the config file's full path." },
        { { { "type", "pg" }, { "config_file", "/no/such.conf" } }, "There is no config file at /no/such.conf." },
        { { { "type", "pg" }, { "data_folder", "relative/db" } }, "Give the data folder's full path." },
        { { { "type", "pg" }, { "data_folder", file } }, file + " is a file, not a folder." },
        { { { "type", "pg" }, { "data_folder", hidden } },
            hidden + " isn't empty. Deleting a server moves its data folder to the Trash with everything in it, so use "
                     "an empty or new folder, such as " + hidden + "/PostgreSQL Data." },
        { { { "type", "pg" }, { "data_folder", other->dbPath } },
            other->dbPath + " overlaps the data folder of Old, " + other->dbPath
                + ". Each server needs a folder of its own: deleting a server moves its whole data folder to the Trash." },
        { { { "type", "pg" }, { "data_folder", other->dbPath + "/../" + QFileInfo(other->dbPath).fileName() + "/inner" } },
            other->dbPath + "/../" + QFileInfo(other->dbPath).fileName() + "/inner overlaps the data folder of Old, "
                + other->dbPath
                + ". Each server needs a folder of its own: deleting a server moves its whole data folder to the Trash." },
        { { { "type", "pg" }, { "data_folder", QFileInfo(other->dbPath).path() } },
            QFileInfo(other->dbPath).path() + " overlaps the data folder of Old, " + other->dbPath
                + ". Each server needs a folder of its own: deleting a server moves its whole data folder to the Trash." },
    };
    for (const auto& c : cases) {
        // Names the failing case by its arguments, since all the cases share the same two checks.
        SCOPED_TRACE(QJsonDocument(c.arguments).toJson(QJsonDocument::Compact).toStdString());
        const Answer answer = call("create_server", c.arguments);
        EXPECT_TRUE(answer.isError);
        EXPECT_EQ(answer.text, c.text);
    }
    // Checked once after the whole loop: a refusal that had still saved a server would leave a
    // second name here.
    EXPECT_EQ(names(), QStringList { "Old" });
}

TEST_F(MCPServerToolsTest, CreateRefusesAFolderWhoseContentItCannotSee)
{
    // Permission bits don't stop root from listing a folder, so the condition this test needs
    // can't be set up.
    if (testing_support::isRoot())
        GTEST_SKIP() << "root lists every folder";
    // It may hold anything, and a deletion would move all of it to the Trash.
    const QString closed = m_home.file(QStringLiteral("closed"));
    // The inner folder makes the closed one truly non-empty, so the refusal is also the right
    // answer.
    QDir().mkpath(closed + QStringLiteral("/inner"));
    // Write and execute without read: the folder can be entered and changed, but its entries can't
    // be listed. To a careless check, a failed listing would look just like an empty folder.
    ASSERT_TRUE(QFile::setPermissions(closed, QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const Answer answer = call("create_server", QJsonObject { { "type", "pg" }, { "data_folder", closed } });
    // Read access comes back before the checks, so that the temporary home can be cleared away
    // whichever of them fails.
    QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(answer.isError);
    EXPECT_TRUE(answer.text.startsWith(closed + QStringLiteral(" isn't empty."))) << answer.text.toStdString();
    EXPECT_TRUE(names().isEmpty());
}

TEST_F(MCPServerToolsTest, CreateChoosesNamesPortsAndFoldersAndWarnsOfSharedPorts)
{
    // With only a type given, the tool picks the rest: version 16.4 from the catalog, port 5432, a
    // folder under Engines/postgresql, and a name made of the type and the major version, so 16.4
    // gives "PostgreSQL 16".
    const Answer postgres = call("create_server", R"({"type":"pg"})");
    ASSERT_FALSE(postgres.isError) << postgres.text.toStdString();
    const QJsonObject created = postgres.json();
    EXPECT_EQ(created.value("message").toString(), QStringLiteral("PostgreSQL 16 was created. start_server starts it."));
    EXPECT_FALSE(created.contains("created"));
    // The key is left out when there is nothing to warn of, rather than sent as an empty list.
    // This is the first server, so no other can share its port.
    EXPECT_FALSE(created.contains("warnings"));
    const QJsonObject server = created.value("server").toObject();
    // The port is a JSON number in the answer, although the record stores it as text.
    EXPECT_EQ(server.value("port"), QJsonValue(5432));
    EXPECT_EQ(server.value("version").toString(), QStringLiteral("16.4"));
    EXPECT_EQ(server.value("start_on_login"), QJsonValue(false));
    EXPECT_TRUE(server.value("data_folder").toString().startsWith(Paths::applicationSupport() + "/Engines/postgresql/"));
    // The checksum isn't part of the checked answer, so it is read from the saved record. It shows
    // that the catalog entry's details are carried into the server.
    EXPECT_EQ(listed(server.value("id").toString())->checksum, QStringLiteral("abc"));

    const Answer mysql = call("create_server", R"({"type":"MySQL"})");
    const QJsonObject mysqlServer = mysql.json().value("server").toObject();
    EXPECT_EQ(mysqlServer.value("name").toString(), QStringLiteral("MySQL 9"));
    EXPECT_EQ(mysqlServer.value("disable_binlog"), QJsonValue(true));

    QDir().mkpath(m_home.file("home/dbs/web"));
    // The file that Finder leaves in folders doesn't count as content, unlike the .keep file in
    // the refusal test.
    writeFile(m_home.file("home/dbs/web/.DS_Store"), "");
    const Answer web = call("create_server",
        R"({"type":"postgres","name":" web ","port":"5432","data_folder":" ~/dbs/web\n","start_on_login":true})");
    // The arguments are deliberately untidy. " web " and the folder with its leading space and
    // trailing newline are trimmed, "~" becomes the home folder, and the port is accepted as the
    // string "5432".
    ASSERT_FALSE(web.isError) << web.text.toStdString();
    const QJsonObject webServer = web.json().value("server").toObject();
    EXPECT_EQ(webServer.value("name").toString(), QStringLiteral("web"));
    EXPECT_EQ(webServer.value("data_folder").toString(), Paths::home() + QStringLiteral("/dbs/web"));
    EXPECT_EQ(webServer.value("start_on_login"), QJsonValue(true));
    // A port that is already assigned brings a warning, not a refusal, because two servers may
    // share one as long as they don't run together.
    EXPECT_EQ(web.json().value("warnings"),
        QJsonArray({ "PostgreSQL 16 uses port 5432 too: only one of them can run at a time." }));

    // Two agents naming one new folder: the second is refused.
    const Answer first = call("create_server", QJsonObject { { "type", "redis" }, { "data_folder", m_home.file("new") } });
    // The folder didn't exist before the first call, so what stops the second is the saved record
    // of the first server, "Redis 7". The text checked below is the one about overlap, not the one
    // about a folder that isn't empty.
    const Answer second = call("create_server", QJsonObject { { "type", "redis" }, { "data_folder", m_home.file("new") } });
    EXPECT_FALSE(first.isError) << first.text.toStdString();
    EXPECT_TRUE(second.isError);
    EXPECT_TRUE(second.text.contains(QStringLiteral(" overlaps the data folder of Redis 7, "))) << second.text.toStdString();
}

// Follows a deletion through its outcomes in turn: refused outright, declined by the user,
// allowed, and done without a question.
TEST_F(MCPServerToolsTest, DeleteAsksTheUserAndGoesThroughTheDeleteFlow)
{
    const auto web = saved(QStringLiteral("web"), QStringLiteral("PostgreSQL"), QStringLiteral("16.4"), QStringLiteral("5432"));
    writeFile(web->dbPath + QStringLiteral("/PG_VERSION"), "16\n");

    // No saved server is called redis, so the name leads to the service that the brew script
    // lists.
    EXPECT_EQ(call("delete_server", R"({"server":"redis"})").text,
        QStringLiteral("Orvane can't delete Homebrew services. Use brew services and brew uninstall."));
    {
        // The lock lasts only for this block. The tool has to notice it before asking the user:
        // the count of two alerts further down leaves no room for one shown here.
        HeldLock edit(*web, true, SystemService::pendingByteEdit);
        EXPECT_EQ(call("delete_server", R"({"server":"web"})").text, QStringLiteral("web already has a pending edit."));
    }

    // Queued answers for the two calls in the loop. The second button is "Don't Allow", and
    // aborted is a dialog that ended without a choice. Both have to count as a no, so only a clear
    // "Delete" removes anything.
    m_presenter.answerAlert(DialogPresenter::secondButton);
    m_presenter.answerAlert(DialogPresenter::aborted);
    for (int i = 0; i < 2; ++i) {
        const Answer refused = call("delete_server", R"({"server":"web"})");
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.text, QStringLiteral("The user didn't allow deleting web. It was not deleted."));
    }
    EXPECT_EQ(names(), QStringList { "web" });
    ASSERT_EQ(m_presenter.alerts().size(), 2u);
    const DialogPresenter::Alert alert = m_presenter.alerts().front();
    EXPECT_EQ(alert.messageText, QStringLiteral("An AI agent wants to delete \u201cweb\u201d"));
    EXPECT_EQ(alert.informativeText,
        QStringLiteral("Orvane will stop PostgreSQL 16.4 and move its data folder to the Trash:\n") + web->dbPath
            + QStringLiteral("\n\nYou can turn this question off in Settings > MCP."));
    // The two indexes below refer to this list. Return picks 1, "Don't Allow", so a stray key
    // press doesn't delete, and 0, "Delete", is the one marked destructive.
    EXPECT_EQ(alert.buttons, QStringList({ "Delete", "Don't Allow" }));
    EXPECT_EQ(alert.returnButton, 1);
    EXPECT_EQ(alert.destructiveButton, 0);
    EXPECT_EQ(alert.timeout, std::chrono::milliseconds(120'000));
    // The tool itself ran on a worker thread, so it has to hand the dialog over to the main
    // thread, where user interface work belongs.
    for (QThread* thread : m_presenter.alertThreads())
        EXPECT_EQ(thread, QCoreApplication::instance()->thread());

    m_presenter.answerAlert(DialogPresenter::firstButton);
    // "WEB" finds the server "web": names are matched without regard to case.
    const Answer deleted = call("delete_server", R"({"server":"WEB"})");
    ASSERT_FALSE(deleted.isError) << deleted.text.toStdString();
    EXPECT_EQ(deleted.json(),
        QJsonObject({ { "deleted", web->id },
            { "message", "web was deleted. Its data folder is in the Trash, where it can be put back from." } }));
    EXPECT_TRUE(names().isEmpty());
    // The record held in web outlives the deletion through its shared pointer, so its id and path
    // can still be compared here.
    EXPECT_FALSE(QFileInfo::exists(web->dbPath));

    // With the question turned off, nobody is asked.
    MCPServerManager::saveSettings(false, 51004, false);
    saved(QStringLiteral("quiet"), QStringLiteral("Redis"), QStringLiteral("7.2.4"), QStringLiteral("6390"));
    EXPECT_FALSE(call("delete_server", R"({"server":"quiet"})").isError);
    // Two refusals and one approval make three. The count stays there because the deletion of
    // "quiet" showed no alert.
    EXPECT_EQ(m_presenter.alerts().size(), 3u);
    EXPECT_TRUE(names().isEmpty());
}

// Holds each alert open for a while in a nested loop, as a modal dialog does, and counts how many are open at once.
class SlowPresenter final : public DialogPresenter {
public:
    // Takes over from the fixture's presenter while this object lives. The destructor leaves no
    // presenter installed rather than the earlier one, so a test can't go back to m_presenter
    // afterwards.
    SlowPresenter() { DialogPresenter::install(this); }
    ~SlowPresenter() override { DialogPresenter::install(nullptr); }
    // The nested loop lets other main-thread work run while this alert is open. If a second alert
    // were let in during those 300 ms, m_open would reach 2 and m_mostOpen would keep that value.
    // Properly queued, the count goes 1, 0, 1, 0 and the highest stays 1.
    int runAlert(const Alert&) override
    {
        ++m_open;
        m_mostOpen = std::max(m_mostOpen, m_open);
        ++m_shown;
        testing_support::pumpFor(std::chrono::milliseconds(300));
        --m_open;
        // "Don't Allow" in the deletion dialog, so both servers survive for the last check.
        return secondButton;
    }
    std::optional<QString> chooseFolder(const FolderPanel&) override { return std::nullopt; }
    void activateApplication() override { }
    int mostOpen() const { return m_mostOpen; }
    int shown() const { return m_shown; }

private:
    // Plain integers are enough because alerts run on the main thread: overlap can come only from
    // the nested loop, not from two threads at once.
    int m_open = 0;
    int m_mostOpen = 0;
    int m_shown = 0;
};

TEST_F(MCPServerToolsTest, ApprovalDialogsComeOneAfterTheOther)
{
    saved(QStringLiteral("one"), QStringLiteral("Redis"), QStringLiteral("7.2.4"), QStringLiteral("6391"));
    saved(QStringLiteral("two"), QStringLiteral("Redis"), QStringLiteral("7.2.4"), QStringLiteral("6392"));
    SlowPresenter presenter;
    // Calls the tool directly because call() waits for its answer before returning, and here two
    // requests have to be waiting at the same time.
    auto first = std::async(std::launch::async, [] { return MCPTool::named("delete_server")->call({ { "server", "one" } }); });
    auto second = std::async(std::launch::async, [] { return MCPTool::named("delete_server")->call({ { "server", "two" } }); });
    // Keeps the main thread handling events until both workers are done, since each needs it for
    // its dialog.
    ASSERT_TRUE(testing_support::waitUntil([&] {
        return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready
            && second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(presenter.shown(), 2);
    // The real point of the test: both alerts were shown, but they were never open together.
    EXPECT_EQ(presenter.mostOpen(), 1);
    EXPECT_EQ(first.get().text, QStringLiteral("The user didn't allow deleting one. It was not deleted."));
    EXPECT_EQ(second.get().text, QStringLiteral("The user didn't allow deleting two. It was not deleted."));
    EXPECT_EQ(names(), QStringList({ "one", "two" }));
}

TEST_F(MCPServerToolsTest, RecoverPutsAnOrphanedFolderBackWithAnInstalledVersion)
{
    saved(QStringLiteral("web"), QStringLiteral("PostgreSQL"), QStringLiteral("16.4"), QStringLiteral("5432"));
    // A folder under Engines with no saved record is what the tools call unmanaged. They address
    // it by its folder name, ORPH, which becomes the server's id on recovery.
    const QString orphan = Paths::applicationSupport() + QStringLiteral("/Engines/postgresql/ORPH");
    QDir().mkpath(orphan);
    // The details to recover are in the program arguments: the version is part of the binary's
    // path, postgresql/15/bin/postgres, and the port follows "-p". 5499 isn't the default, so
    // finding it later proves that this file was read.
    writeFile(orphan + QStringLiteral("/com.vostral.Orvane.postgresql-ORPH.plist"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Label</key>"
        "<string>com.vostral.Orvane.postgresql-ORPH</string><key>ProgramArguments</key><array><string>"
        + Paths::sharedBinariesRoot().toUtf8() + "/postgresql/15/bin/postgres</string><string>-D</string><string>"
        + orphan.toUtf8() + "</string><string>-p</string><string>5499</string></array></dict></plist>\n");

    EXPECT_EQ(call("recover_server", R"({"server":"web"})").text,
        QStringLiteral("web is already in Orvane's list: only unmanaged data folders can be recovered."));
    // The binaries folder is still empty here, so this check has to come before the loop that
    // makes the version folders.
    EXPECT_EQ(call("recover_server", R"({"server":"ORPH"})").text,
        QStringLiteral("No PostgreSQL is installed. Create a PostgreSQL server first to install its binaries, then "
                       "recover this one."));
    // A folder named after a version is enough to count as installed here. 9.6 is there for the
    // sorting: by number the order is 15, 14, 9.6, while a plain text sort from the highest down
    // would put 9.6 first.
    for (const char* version : { "14", "15", "9.6" })
        QDir().mkpath(Paths::sharedBinariesRoot() + QStringLiteral("/postgresql/") + QLatin1String(version));
    EXPECT_EQ(call("recover_server", R"({"server":"ORPH","version":"16"})").text,
        QStringLiteral("PostgreSQL 16 isn't installed. Installed: 15, 14, 9.6."));
    EXPECT_EQ(call("recover_server", R"({"server":"ORPH","port":70000})").text, QStringLiteral("Use a port from 1 to 65535."));
    // Unlike delete_server, this tool has no special answer for the Homebrew service: redis is
    // simply unknown to it.
    EXPECT_EQ(call("recover_server", R"({"server":"redis"})").text,
        QStringLiteral("No server is called \"redis\". Call list_servers to see their ids and names."));
    {
        // The orphan has no record to pass to HeldLock. A blank model with the right id is enough
        // to reach the lock that the tool looks at.
        auto folder = EngineModel::fromDictionary({});
        folder->id = QStringLiteral("ORPH");
        HeldLock deleting(*folder, true, SystemService::pendingByteDelete);
        EXPECT_EQ(call("recover_server", R"({"server":"ORPH"})").text,
            QStringLiteral("Unmanaged PostgreSQL has a pending delete. Wait for it to finish, then try again."));
    }

    // Given no version or port, the tool takes 15 and 5499. The earlier refusals left the folder
    // as it was, so it can still be recovered.
    const Answer back = call("recover_server", R"({"server":"ORPH"})");
    ASSERT_FALSE(back.isError) << back.text.toStdString();
    EXPECT_EQ(back.json().value("message").toString(), QStringLiteral("PostgreSQL 15 is back in Orvane's list. start_server starts it."));
    const QJsonObject server = back.json().value("server").toObject();
    EXPECT_EQ(server.value("id").toString(), QStringLiteral("ORPH"));
    EXPECT_EQ(server.value("group").toString(), QStringLiteral("services"));
    EXPECT_EQ(server.value("version").toString(), QStringLiteral("15"));
    EXPECT_EQ(server.value("port"), QJsonValue(5499));
    // The data stays where it is: recovery adds a record that points to the folder instead of
    // copying it.
    EXPECT_EQ(server.value("data_folder").toString(), orphan);
    // The recovered server joins at the end of the list, named after its type and major version
    // because no name was given.
    EXPECT_EQ(names(), QStringList({ "web", "PostgreSQL 15" }));

    // Without a property list: the newest installed version, the default port, and the name given.
    const QString bare = Paths::applicationSupport() + QStringLiteral("/Engines/postgresql/BARE");
    QDir().mkpath(bare);
    // Version 14 is used although 15 is installed too, so a version that was asked for wins over
    // the newest. The name is trimmed, and with no property list to read a port from, the default
    // is used.
    const QJsonObject named = call("recover_server", R"({"server":"BARE","name":" kept ","version":"14"})").json();
    EXPECT_EQ(named.value("server").toObject().value("name").toString(), QStringLiteral("kept"));
    EXPECT_EQ(named.value("server").toObject().value("version").toString(), QStringLiteral("14"));
    EXPECT_EQ(named.value("server").toObject().value("port"), QJsonValue(5432));
}

TEST_F(MCPServerToolsTest, UpdateRefusesBadRequestsAndSavesThroughTheEditFlow)
{
    // The config path starts out as a placeholder text instead of a real path, so the edits below
    // also run on a server for which no file was chosen.
    const auto web = saved(QStringLiteral("web"), QStringLiteral("PostgreSQL"), QStringLiteral("16.4"), QStringLiteral("5432"),
        [](EngineModel& e) { e.configPath = QStringLiteral("Select a file..."); });
    const auto maria = saved(QStringLiteral("maria"), QStringLiteral("MariaDB"), QStringLiteral("11.4"), QStringLiteral("3306"));
    // Sits on port 6400 so that moving web there later brings the shared port warning.
    saved(QStringLiteral("other"), QStringLiteral("Redis"), QStringLiteral("7.2.4"), QStringLiteral("6400"));
    QDir().mkpath(Paths::applicationSupport() + QStringLiteral("/Engines/redis/ORPH"));
    const QString config = m_home.file(QStringLiteral("pg.conf"));
    writeFile(config, "port = 1\n");

    // Each request fails as a whole. In the fifth case the name "ok" is fine but the socket path
    // isn't, and the name must not be saved either: the cases after it still find the server as
    // "web". A name of only a space and a tab is empty once trimmed.
    const struct {
        const char* arguments;
        QString text;
    } refusals[] = {
        { R"({"server":"web"})", "Give at least one setting to change." },
        { R"({"server":"web","name":" \t"})", "A server's name can't be empty." },
        { R"({"server":"web","port":0})", "Use a port from 1 to 65535." },
        { R"({"server":"web","port":65536})", "Use a port from 1 to 65535." },
        { R"({"server":"web","name":"ok","socket_path":"/tmp/x.sock"})",
            "socket_path and disable_binlog are for MySQL and MariaDB servers only." },
        { R"({"server":"web","disable_binlog":true})",
            "socket_path and disable_binlog are for MySQL and MariaDB servers only." },
        { R"({"server":"web","config_file":"pg.conf"})", "Give the config file's full path." },
        { R"({"server":"web","config_file":"/none.conf"})", "There is no config file at /none.conf." },
        { R"({"server":"ORPH","name":"x"})",
            "Unmanaged Redis is an unmanaged data folder. Recover it with recover_server before you change it." },
        { R"({"server":"redis","name":"x"})", "redis is a Homebrew service: Orvane can only start and stop it." },
        { R"({"server":"web","port":"x"})", "port must be a whole number." },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.arguments);
        const Answer answer = call("update_server", c.arguments);
        EXPECT_TRUE(answer.isError);
        EXPECT_EQ(answer.text, c.text);
    }
    {
        // A pending lock means a change that is waiting its turn, while the start lock further
        // down means work in progress. The two give different texts, so an agent can tell what it
        // is waiting for.
        HeldLock edit(*web, true, SystemService::pendingByteEdit);
        EXPECT_EQ(call("update_server", R"({"server":"web","name":"x"})").text,
            QStringLiteral("web has a pending edit. Wait for it to finish, then try again."));
    }
    {
        // False picks the lock for a running operation, and the start byte turns the message into
        // "is starting now".
        HeldLock start(*web, false, SystemService::operationByteStart);
        EXPECT_EQ(call("update_server", R"({"server":"web","name":"x"})").text,
            QStringLiteral("web is starting now. Wait for it to finish, then try again."));
    }

    // A stopped server: its port and file change without a restart; a shared port is named.
    const Answer moved = call("update_server",
        QJsonObject { { "server", "web" }, { "port", 6400 }, { "config_file", " " + config }, { "name", " site " } });
    // The config path was sent with a leading space and the name with one on each side. The checks
    // below expect both trimmed.
    ASSERT_FALSE(moved.isError) << moved.text.toStdString();
    EXPECT_EQ(moved.json().value("message").toString(), QStringLiteral("Saved."));
    // The warning names the other server on the port, not the one being edited.
    EXPECT_EQ(moved.json().value("warnings"),
        QJsonArray({ "other uses port 6400 too: only one of them can run at a time." }));
    EXPECT_EQ(moved.json().value("server").toObject().value("config_file").toString(), config);
    // Looked up by id because the name has just changed. From here on the tools know this server
    // as "site".
    EXPECT_EQ(listed(web->id)->name, QStringLiteral("site"));
    EXPECT_EQ(listed(web->id)->port, QStringLiteral("6400"));

    // An empty config file over the placeholder changes nothing; the socket goes back to its default or takes "~".
    EXPECT_FALSE(call("update_server", R"({"server":"maria","socket_path":"~/m.sock","disable_binlog":false})").isError);
    // "~" is expanded before saving, so the stored path is a full one.
    EXPECT_EQ(listed(maria->id)->socketPath, Paths::home() + QStringLiteral("/m.sock"));
    EXPECT_FALSE(listed(maria->id)->disableBinLog);
    EXPECT_FALSE(call("update_server", R"({"server":"maria","socket_path":"  "})").isError);
    // A value of only spaces clears the setting instead of being refused. Qt treats a null and an
    // empty string as equal, so this holds for either form in the record.
    EXPECT_EQ(listed(maria->id)->socketPath, QString());

    // The wait running out first.
    const Answer waiting = call("update_server", R"({"server":"site","start_on_login":true,"wait_seconds":0})");
    // A wait of 0 seconds returns at once with a status instead of an error, because the change
    // goes on in the background.
    EXPECT_EQ(waiting.json(),
        QJsonObject({ { "status", "in_progress" },
            { "message", "site is still stopping to apply the change. Call get_server to check." } }));
    // Proves that the change is completed after the early answer, and keeps the test from ending
    // while it is still being saved.
    EXPECT_TRUE(testing_support::waitUntil([&] { return listed(web->id)->autoStartup; }));
}

TEST_F(MCPServerToolsTest, MoveServerPutsItAtThePlaceAsked)
{
    for (const char* name : { "A", "B", "C", "D" })
        saved(QString::fromLatin1(name), QStringLiteral("Redis"), QStringLiteral("7.2.4"), QStringLiteral("6379"));
    // The cases build on each other's order, so they can't be rearranged. From A B C D, moving D
    // to 1 gives D A B C. Moving D to 3 takes it out, leaving A B C, and puts it back third: A B D
    // C. Position 99 means the end: B D C A. In the fourth case "d" finds D, the string "2" is
    // taken as a number, and D is already second, so nothing moves.
    const struct {
        const char* arguments;
        QStringList order; // empty: refused
        QString text;
    } cases[] = {
        { R"({"server":"D","position":1})", { "D", "A", "B", "C" }, {} },
        { R"({"server":"D","position":3})", { "A", "B", "D", "C" }, {} },
        { R"({"server":"A","position":99})", { "B", "D", "C", "A" }, {} },
        { R"({"server":"d","position":"2"})", { "B", "D", "C", "A" }, {} },
        { R"({"server":"C","position":0})", {}, "position must be 1 or more." },
        { R"({"server":"C"})", {}, "position must be 1 or more." },
        { R"({"server":"redis","position":1})", {}, "redis is a Homebrew service: Orvane can only start and stop it." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Answer answer = call("move_server", c.arguments);
        // The empty order doubles as the mark of a refusal, so the table needs no separate flag.
        EXPECT_EQ(answer.isError, c.order.isEmpty());
        if (!c.order.isEmpty()) {
            EXPECT_EQ(names(), c.order);
            const QJsonArray servers = answer.json().value("servers").toArray();
            // ASSERT leaves the test here if the list has the wrong size, before the lines below
            // index into it.
            ASSERT_EQ(servers.size(), 4);
            // Positions in the answer count from 1, as in the request, so an agent can send back a
            // number it has read.
            EXPECT_EQ(servers[0].toObject().value("position"), QJsonValue(1));
            EXPECT_EQ(servers[0].toObject().value("name").toString(), c.order.first());
        } else {
            EXPECT_EQ(answer.text, c.text);
        }
    }
}

TEST_F(MCPServerToolsTest, StartAndStopRefuseWhatTheyCannotDo)
{
    const auto web = saved(QStringLiteral("web"), QStringLiteral("PostgreSQL"), QStringLiteral("16.4"), QStringLiteral("5432"));
    QDir().mkpath(Paths::applicationSupport() + QStringLiteral("/Engines/redis/ORPH"));
    // The unknown server is reported even though its wait_seconds is wrong too, so the server is
    // looked up first. 1.5 is refused rather than rounded.
    const struct {
        const char* tool;
        const char* arguments;
        QString text;
    } cases[] = {
        { "start_server", R"({"server":"ORPH"})", "Unmanaged Redis is an unmanaged data folder. Recover it with recover_server first." },
        { "stop_server", R"({"server":"ORPH"})", "Unmanaged Redis is an unmanaged data folder: it isn't running." },
        { "start_server", R"({"server":"nope","wait_seconds":"x"})",
            "No server is called \"nope\". Call list_servers to see their ids and names." },
        { "start_server", R"({"server":"web","wait_seconds":"x"})", "wait_seconds must be a whole number." },
        { "start_server", R"({"server":"web","wait_seconds":1.5})", "wait_seconds must be a whole number." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Answer answer = call(c.tool, c.arguments);
        EXPECT_TRUE(answer.isError);
        EXPECT_EQ(answer.text, c.text);
    }

    // Stopping a server that isn't running gets a normal JSON answer, since the state asked for is
    // already there.
    const QJsonObject notRunning = call("stop_server", R"({"server":"web"})").json();
    EXPECT_EQ(notRunning.value("message").toString(), QStringLiteral("web isn't running."));
    EXPECT_FALSE(notRunning.value("server").toObject().contains("connection")) << "a brief description";

    {
        // start_server respects a pending edit too: starting now could run the server with
        // settings that are about to change.
        HeldLock edit(*web, true, SystemService::pendingByteEdit);
        EXPECT_EQ(call("start_server", R"({"server":"web"})").text,
            QStringLiteral("web has a pending edit. Wait for it to finish, then try again."));
    }
    // The folder now has content but no PostgreSQL data. Setting up a server there would mix its
    // files with the user's, so the tool stops and explains how to go on.
    writeFile(web->dbPath + QStringLiteral("/notes.txt"), "mine");
    EXPECT_EQ(call("start_server", R"({"server":"web"})").text,
        QStringLiteral("web's data folder ") + web->dbPath
            + QStringLiteral(" has files in it but no PostgreSQL data yet, so Orvane can't set the server up there. "
                             "Move those files out of the folder and start it again. Starting it from Orvane's window "
                             "instead offers to move the whole folder to the Trash."));

    for (const char* tool : { "start_server", "stop_server" }) {
        const QJsonObject homebrew = call(tool, R"({"server":"redis","wait_seconds":0})").json();
        // Takes the part before the underscore: "start_server" gives "start", which is both the
        // word in the message and the brew command.
        const QString verb = QString::fromLatin1(tool).section(u'_', 0, 0);
        EXPECT_EQ(homebrew.value("message").toString(), QStringLiteral("Asked Homebrew to %1 redis.").arg(verb));
        // The status reads "started" after the stop as well, because the brew script prints the
        // same list whatever it was asked to do before.
        EXPECT_EQ(homebrew.value("server"),
            QJsonObject({ { "id", "redis" }, { "name", "redis" }, { "type", "Homebrew" }, { "group", "homebrew" },
                { "status", "started" } }));
    }
    // The script writes its arguments joined by spaces, one call per line. The newline in the
    // expected text makes sure that nothing follows the service name.
    EXPECT_TRUE(readFile(m_home.file(QStringLiteral("brew.calls"))).contains("services start redis\n"));
    EXPECT_TRUE(readFile(m_home.file(QStringLiteral("brew.calls"))).contains("services stop redis\n"));
}

TEST_F(MCPServerToolsTest, AFailedInstallEndsTheStartWithItsMessageAndFreesTheServer)
{
    // Its binaries are missing and their source cannot be reached.
    const auto cache = saved(QStringLiteral("cache"), QStringLiteral("Redis"), QStringLiteral("7.2.4"), QStringLiteral("6390"),
        [&](EngineModel& e) { e.source = m_catalog.url(QStringLiteral("/missing.zip")); });
    // Returns before the download has failed, so the first answer is only a progress report. The
    // failure then happens with nobody waiting for it.
    const QJsonObject waiting = call("start_server", R"({"server":"cache","wait_seconds":0})").json();
    EXPECT_EQ(waiting,
        QJsonObject({ { "status", "in_progress" },
            { "message", "cache is still downloading its binaries. Call get_server to see when it's started." } }));
    // Waits for that background attempt to end, so that the next call begins a new one instead of
    // meeting the first.
    EXPECT_TRUE(testing_support::waitUntil([&] { return !MCPServerActions::isBusy(cache->id); }, std::chrono::seconds(30)));

    const Answer failed = call("start_server", R"({"server":"cache"})");
    EXPECT_TRUE(failed.isError);
    EXPECT_FALSE(failed.text.isEmpty());
    // The answer and the stored diagnosis have to be the same text, so that a reader of either one
    // learns the same reason.
    EXPECT_EQ(EngineDiagnostics::lastFailure(*cache), failed.text);
    // The failure has to release the server as well. If it stayed marked busy, later attempts
    // would find it in use.
    EXPECT_FALSE(MCPServerActions::isBusy(cache->id));
}

TEST_F(MCPServerToolsTest, FailureTextsExplainEachResult)
{
    const auto mysql = saved(QStringLiteral("MySQL 8"), QStringLiteral("MySQL"), QStringLiteral("8.0.33"), QStringLiteral("3306"));
    // A real listener in this very process, so the text can name an actual owner of the port. Port
    // 0 lets the system choose a free one, which is then written into the server's record.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    mysql->port = QString::number(listener.serverPort());
    ASSERT_TRUE(FileService::saveEngine(mysql));
    // Linux keeps the process name here, cut to 15 characters and followed by a newline. Reading
    // it, rather than writing out the program's name, makes the expected text match however the
    // test binary is called.
    const QString command = QString::fromUtf8(readFile(QStringLiteral("/proc/self/comm")).trimmed());
    const QString owner = QStringLiteral("%1 (PID %2)").arg(command).arg(::getpid());
    const QString port = mysql->port;

    EXPECT_EQ(MCPServerActions::failureText(EngineError::portInUse, *mysql),
        "MySQL 8 couldn't listen on port " + port + ": " + owner
            + " listens on it. Stop that, or give MySQL 8 another port with update_server.");
    // A second server on the same port adds one sentence to the text. The listener is still named
    // first, since it is what holds the port right now.
    saved(QStringLiteral("MySQL 9"), QStringLiteral("MySQL"), QStringLiteral("9.7.2_arm64"), port);
    EXPECT_EQ(MCPServerActions::failureText(EngineError::portInUse, *mysql),
        "MySQL 8 couldn't listen on port " + port + ": " + owner
            + " listens on it. Orvane's MySQL 9 uses it too. Stop that, or give MySQL 8 another port with update_server.");
    // A copy, so that the odd port doesn't reach the later checks. "abc" can't be looked up as a
    // port number, so the text falls back to "something else".
    EngineModel lettered = *mysql;
    lettered.port = QStringLiteral("abc");
    EXPECT_EQ(MCPServerActions::failureText(EngineError::portInUse, lettered),
        QStringLiteral("MySQL 8 couldn't listen on port abc: something else listens on it. Stop that, or give MySQL 8 "
                       "another port with update_server."));

    EXPECT_EQ(MCPServerActions::failureText(EngineError::invalidPort, *mysql),
        QStringLiteral("MySQL 8 has an invalid port. Use a port from 1 to 65535 (update_server)."));
    EXPECT_EQ(MCPServerActions::failureText(EngineError::cancelled, *mysql), QStringLiteral("MySQL 8 no longer exists."));
    EXPECT_EQ(MCPServerActions::failureText(EngineError::operationInProgress, *mysql),
        QStringLiteral("Another start, stop or change is under way for MySQL 8. Wait for it to finish, then try again."));
    // Success has no failure text. The result tests as false, which is different from an empty
    // message.
    EXPECT_FALSE(MCPServerActions::failureText(EngineError::ok, *mysql));

    // Nothing written since the attempt, then a reason and a fresh log of more than twenty lines.
    EngineDiagnostics::recordAttempt(*mysql, QStringLiteral("Starting"));
    // With no reason recorded and no log written since the attempt, the text says so and points to
    // Orvane's own log rather than quoting old lines.
    EXPECT_EQ(MCPServerActions::failureText(EngineError::failed, *mysql),
        QStringLiteral("MySQL 8 (MySQL 8.0.33) didn't start.\n\nIts logs didn't change. read_app_log shows Orvane's own log."));
    // A server that runs but isn't ready yet hasn't failed, so this text says that it keeps
    // running instead of that it didn't start.
    const QString readiness = QStringLiteral("MySQL 8 is still starting: its process runs but doesn't accept connections "
        "yet, as during a long recovery. Orvane keeps it running; get_server shows status unready until it's ready. "
        "read_server_log shows its progress, and stop_server stops it.");
    EXPECT_EQ(MCPServerActions::failureText(EngineError::readinessTimedOut, *mysql), readiness);

    QByteArray log;
    QStringList last;
    for (int i = 1; i <= 25; ++i) {
        log += "line " + QByteArray::number(i) + "\n";
        if (i > 5)
            last << QStringLiteral("line %1").arg(i);
    }
    // Written after the attempt was recorded, which is what makes the log count as changed and get
    // quoted.
    writeFile(mysql->dbPath + QStringLiteral("/mysqld.local.err"), log);
    EngineDiagnostics::recordFailure(*mysql, QStringLiteral("mysqld exited with status 1."));
    const QString excerpt = QStringLiteral("The last lines of its log mysqld.local.err:\n") + last.join(u'\n');
    // noBinaries shares the opening sentence with a plain failure. The recorded reason comes next,
    // then the log lines.
    EXPECT_EQ(MCPServerActions::failureText(EngineError::noBinaries, *mysql),
        QStringLiteral("MySQL 8 (MySQL 8.0.33) didn't start.\n\nWhy: mysqld exited with status 1.\n\n") + excerpt);
    // The same reason is still recorded, but this text leaves it out and adds only the log lines,
    // which show how far the server has come.
    EXPECT_EQ(MCPServerActions::failureText(EngineError::readinessTimedOut, *mysql), readiness + "\n\n" + excerpt);
}

} // namespace
