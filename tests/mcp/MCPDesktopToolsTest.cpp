/*
 * Calls the desktop tools by name, as an MCP client would, and checks both the answer and what
 * reached the desktop. The fixture puts recorders in place of the launcher script, the file
 * manager and the login-item sync, and its switches let a test choose how they respond. A test
 * saves engines into a temporary home, then calls a tool from a worker thread while the test
 * thread waits in waitUntil, so work meant for the main thread can run. The recorders point into
 * the fixture, so they are installed before a test and cleared after it.
 */
#include "mcp/MCPDesktopTools.h"

#include "app/HomebrewService.h"
#include "control/SystemService.h"
#include "mcp/MCPServerManager.h"
#include "mcp/MCPTool.h"
#include "platform/desktop/Reveal.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/proc/ProcessRunner.h"
#include "records/FileService.h"
#include "records/Logger.h"
#include "settings/GeneralSettings.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <future>

namespace {

using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

// A tool's result copied out of the worker thread. Refusals are plain sentences, for which json()
// gives an empty object, so tests compare their text instead.
struct Answer {
    bool isError = false;
    QString text;
    QJsonObject json() const { return QJsonDocument::fromJson(text.toUtf8()).object(); }
};

// One run of the launcher script. The thread is noted during the call because it can't be told
// afterwards.
struct ScriptCall {
    QString handler;
    QStringList arguments;
    bool onMainThread;
};

// A temporary home whose desktop is recorded: the launcher script, the file manager and the login-item sync.
class MCPDesktopToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Answers only "services list", with a header and one started service, redis. That gives
        // the tests a Homebrew service which is not one of the saved engines.
        const QString brew = m_home.file(QStringLiteral("brew"));
        writeFile(brew,
            "#!/bin/sh\n[ \"$1 $2\" = \"services list\" ] || exit 0\n"
            "printf 'Name Status User File\\nredis started me x\\n'\n");
        // Without the execute bit the script couldn't be run as a program.
        QFile::setPermissions(brew, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_home.setEnv("ORVANE_BREW", brew);
        // The Homebrew listing keeps the path it found first; this test's stand-in must be looked up afresh.
        HomebrewService::resetBrewPath();
        MCPDesktopTools::ClientLauncher launcher;
        // The switches are read at each call, not at installation, so a test can flip them between
        // two calls.
        launcher.clientURL = [this](const EngineModel& engine) -> std::optional<QString> {
            if (!m_clientOpens)
                return std::nullopt;
            return QStringLiteral("quillmark://127.0.0.1:%1?name=%2").arg(engine.port, engine.name);
        };
        launcher.terminalExports = [](const EngineModel& engine) {
            return QStringLiteral("export PATH='%1/bin':\"$PATH\"").arg(engine.binaries);
        };
        launcher.isClientInstalled = [this] { return m_clientInstalled; };
        // The call is recorded before the failure is returned, so a failing script counts in
        // m_scripts too. No value means success.
        launcher.runScript = [this](const QString& handler, const QStringList& arguments) -> std::optional<QString> {
            m_scripts.push_back({ handler, arguments, dispatch::isMainThread() });
            return m_scriptFailure;
        };
        MCPDesktopTools::install(launcher);
        // The thread is checked inside the callback, since only there is it known which thread
        // made the call.
        Reveal::install([this](const QString& path) {
            m_revealed << path;
            EXPECT_TRUE(dispatch::isMainThread());
        });
        GeneralSettings::setLoginItemSyncForTesting([this](bool force) { m_syncs.push_back(force); });
    }
    void TearDown() override
    {
        // The guard matters: kill() with -1 would signal every process this user may signal, and
        // with 0 the test's own process group.
        if (m_sleeper > 0) {
            ::kill(m_sleeper, SIGKILL);
        }
        for (const char* tool : { "open_in_quillmark", "open_terminal", "show_in_finder", "read_server_log",
                 "read_app_log", "get_app_settings", "update_app_settings" })
            MCPTool::installRun(QString::fromLatin1(tool), {});
        Reveal::install({});
        GeneralSettings::setLoginItemSyncForTesting({});
    }

    // As the endpoint's work queue calls tools: off the main thread, while the main queue runs.
    static Answer call(const char* tool, const QJsonObject& arguments = {})
    {
        // launch::async forces a real thread. A deferred task would never become ready in the loop
        // below. Capturing by reference works because get() returns before the arguments go away.
        auto future = std::async(std::launch::async, [&] {
            const auto result = MCPTool::named(QString::fromLatin1(tool))->call(arguments);
            return Answer { result.isError, result.text };
        });
        // Polls with a zero wait instead of blocking in get() straight away: a tool that hands
        // work to the main thread would otherwise wait for this thread while this thread waits for
        // the tool.
        EXPECT_TRUE(waitUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return future.get();
    }

    // Saves an engine with the same version and port whatever its type. The changes made by adjust
    // come before the save, so they are stored too. The binaries folder is not made here: tests
    // that need it create it, and others rely on its absence.
    std::shared_ptr<EngineModel> saved(
        const QString& name, const QString& type, const std::function<void(EngineModel&)>& adjust = {})
    {
        auto engine = EngineModel::fromDictionary({});
        engine->name = name;
        engine->type = type;
        engine->version = QStringLiteral("16.4");
        engine->port = QStringLiteral("5432");
        engine->dbPath = m_home.file(name + QStringLiteral("/data"));
        engine->binaries = m_home.file(name + QStringLiteral("/binaries"));
        if (adjust)
            adjust(*engine);
        EXPECT_TRUE(FileService::saveEngine(engine));
        return engine;
    }
    // A PostgreSQL server that counts as running: a process of its binaries folder named in its pid file.
    std::shared_ptr<EngineModel> running(const QString& name)
    {
        auto engine = saved(name, QStringLiteral("PostgreSQL"));
        QDir().mkpath(engine->binaries + QStringLiteral("/bin"));
        QDir().mkpath(engine->dbPath);
        const QString program = engine->binaries + QStringLiteral("/bin/postgres");
        // Copied rather than linked, so that the running program's resolved path lies in the
        // binaries folder. QFile::copy won't overwrite, so a name can be used only once per test.
        EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
        // The process ends by itself after 60 seconds, so a test has to be done with it by then.
        // Only one pid is kept for TearDown, which allows one running engine per test.
        m_sleeper = ProcessRunner::spawnDetached(program, { QStringLiteral("60") });
        EXPECT_GT(m_sleeper, 0);
        writeFile(engine->dbPath + QStringLiteral("/postmaster.pid"), QByteArray::number(m_sleeper) + "\n");
        // The new process may take a moment to count as started, so tests get the engine only once
        // it does.
        EXPECT_TRUE(waitUntil([&] { return SystemService::liveStatus(*engine) == QLatin1String("started"); }));
        return engine;
    }

    TempHome m_home;
    bool m_clientOpens = true;
    bool m_clientInstalled = true;
    // While set, each script run fails with this text.
    std::optional<QString> m_scriptFailure;
    std::vector<ScriptCall> m_scripts;
    QStringList m_revealed;
    // The force flag of each requested sync, in order.
    std::vector<bool> m_syncs;
    // Stays -1 until running() has spawned a process.
    pid_t m_sleeper = -1;
};

TEST_F(MCPDesktopToolsTest, OpenInQuillmarkNeedsARunningServerOfItsOwnAndRunsTheScriptOnTheMainThread)
{
    const auto stopped = saved(QStringLiteral("Idle"), QStringLiteral("PostgreSQL"));
    EXPECT_EQ(call("open_in_quillmark", { { "server", "Idle" } }).text,
        QStringLiteral("Idle isn't running. Start it with start_server first."));
    {
        // A start under way: its operation lock holds the starting byte.
        const int lock = SystemService::openOperationLock(*stopped, false);
        ASSERT_GE(lock, 0);
        // A flock belongs to the open file, not to the process, so another open of the same file
        // finds it taken even from within this test.
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        ASSERT_EQ(::pwrite(lock, &SystemService::operationByteStart, 1, 0), 1);
        EXPECT_EQ(call("open_in_quillmark", { { "server", "Idle" } }).text,
            QStringLiteral("Idle isn't running. Start it with start_server first."));
        // Emptied while the lock is still held, so the starting byte is gone before anyone else
        // can take the lock.
        static_cast<void>(::ftruncate(lock, 0));
        ::close(lock);
    }
    EXPECT_EQ(call("open_in_quillmark", { { "server", "redis" } }).text,
        QStringLiteral("Only Orvane's own servers open in Quillmark."));
    // None of the three refusals may have reached the script.
    EXPECT_TRUE(m_scripts.empty());

    running(QStringLiteral("Web"));
    Answer answer = call("open_in_quillmark", { { "server", "Web" } });
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.json().value("message").toString(), QStringLiteral("Opened Web in Quillmark."));
    ASSERT_EQ(m_scripts.size(), 1u);
    EXPECT_EQ(m_scripts[0].handler, QStringLiteral("open_Quillmark"));
    EXPECT_EQ(m_scripts[0].arguments, QStringList { QStringLiteral("quillmark://127.0.0.1:5432?name=Web") });
    EXPECT_TRUE(m_scripts[0].onMainThread);

    // Without the client the script still runs (it shows where to get it) and the answer is no error.
    m_clientInstalled = false;
    answer = call("open_in_quillmark", { { "server", "Web" } });
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.json().value("message").toString(),
        QStringLiteral("Quillmark isn't installed: Orvane shows the user where to download it."));
    // The count going from 1 to 2 shows that the script ran although the client is missing.
    EXPECT_EQ(m_scripts.size(), 2u);

    m_scriptFailure = QStringLiteral("Not authorized to send Apple events");
    // The client still counts as not installed here, so this also pins that a script failure is
    // reported ahead of the missing client.
    EXPECT_EQ(call("open_in_quillmark", { { "server", "Web" } }).text,
        QStringLiteral("Quillmark didn't open: Not authorized to send Apple events. macOS may be asking the user "
                       "to let Orvane control Quillmark."));
    // The script failure is still set, yet the answer is about the server type: having no URL is
    // decided before the script's outcome matters.
    m_clientOpens = false;
    EXPECT_EQ(call("open_in_quillmark", { { "server", "Web" } }).text,
        QStringLiteral("Quillmark can't open PostgreSQL servers."));
}

TEST_F(MCPDesktopToolsTest, OpenTerminalNeedsTheBinariesAndAnswersTheCommand)
{
    const auto engine = saved(QStringLiteral("Cache"), QStringLiteral("Redis"));
    EXPECT_EQ(call("open_terminal", { { "server", "Cache" } }).text,
        QStringLiteral("Cache's binaries aren't installed yet: start the server once to download them."));
    // An empty folder is enough, and the server need not be running: Cache is never started.
    QDir().mkpath(engine->binaries);
    const Answer answer = call("open_terminal", { { "server", "Cache" } });
    ASSERT_FALSE(answer.isError) << answer.text.toStdString();
    const QString command = QStringLiteral("export PATH='%1/bin':\"$PATH\"").arg(engine->binaries);
    EXPECT_EQ(answer.json().value("command").toString(), command);
    EXPECT_EQ(answer.json().value("message").toString(), QStringLiteral("Opened Terminal for Cache."));
    ASSERT_EQ(m_scripts.size(), 1u);
    EXPECT_EQ(m_scripts[0].handler, QStringLiteral("open_Terminal"));
    EXPECT_EQ(m_scripts[0].arguments, QStringList { command });

    // The tool adds its own full stop after this text, so "boom" becomes "boom. macOS may be...".
    m_scriptFailure = QStringLiteral("boom");
    EXPECT_EQ(call("open_terminal", { { "server", "Cache" } }).text,
        QStringLiteral("Terminal didn't open: boom. macOS may be asking the user to let Orvane control Terminal."));
}

TEST_F(MCPDesktopToolsTest, ShowInFinderRevealsTheDataOrBinariesFolder)
{
    const auto engine = saved(QStringLiteral("Files"), QStringLiteral("MariaDB"));
    // Makes sure the data folder is absent for the third refusal below. The call also succeeds if
    // there was no folder.
    ASSERT_TRUE(QDir(engine->dbPath).removeRecursively());
    // The first row has a bad folder name as well, so it shows that the service is refused before
    // the folder is looked at. "Data" in the second row shows that capitals count, and the third
    // row that a missing folder argument means data.
    const struct {
        QJsonObject arguments;
        QString text;
    } refusals[] = {
        { { { "server", "redis" }, { "folder", "Data" } }, "Homebrew services have no Orvane folders." },
        { { { "server", "Files" }, { "folder", "Data" } }, "folder must be data or binaries." },
        { { { "server", "Files" } }, engine->dbPath + " doesn't exist yet: the server makes it when it first starts." },
        { { { "server", "Files" }, { "folder", "binaries" } },
            "Files's binaries aren't installed yet: start the server once to download them." },
    };
    for (const auto& refusal : refusals) {
        const Answer answer = call("show_in_finder", refusal.arguments);
        EXPECT_TRUE(answer.isError);
        EXPECT_EQ(answer.text, refusal.text);
    }
    EXPECT_TRUE(m_revealed.isEmpty());

    QDir().mkpath(engine->dbPath);
    QDir().mkpath(engine->binaries);
    Answer answer = call("show_in_finder", { { "server", "Files" } });
    EXPECT_EQ(answer.json().value("path").toString(), engine->dbPath);
    EXPECT_EQ(answer.json().value("message").toString(), QStringLiteral("Showed %1 in Finder.").arg(engine->dbPath));
    answer = call("show_in_finder", { { "server", "Files" }, { "folder", "binaries" } });
    EXPECT_EQ(answer.json().value("path").toString(), engine->binaries);
    // Compares the whole list, so an extra reveal or a different order fails too.
    EXPECT_EQ(m_revealed, (QStringList { engine->dbPath, engine->binaries }));
}

TEST_F(MCPDesktopToolsTest, ReadServerLogChoosesTheLogAndClampsTheLines)
{
    const auto engine = saved(QStringLiteral("Logs"), QStringLiteral("PostgreSQL"));
    // 2500 lines are more than the 2000 the tool returns at most, so the upper limit shows.
    QByteArray many;
    for (int i = 1; i <= 2500; ++i)
        many += "line " + QByteArray::number(i) + "\n";
    writeFile(engine->dbPath + QStringLiteral("/postgres_err.log"), many);
    writeFile(engine->dbPath + QStringLiteral("/log/other.log"), "first\nsecond\n");
    writeFile(engine->dbPath + QStringLiteral("/empty.log"), "");

    const auto text = [](const Answer& a) { return a.json().value("text").toString(); };
    // A request for 0 lines is raised to 1 and gives the last line.
    Answer answer = call("read_server_log", { { "server", "Logs" }, { "lines", 0 } });
    EXPECT_EQ(text(answer), QStringLiteral("line 2500"));
    EXPECT_EQ(answer.json().value("log_file").toString(), engine->dbPath + QStringLiteral("/postgres_err.log"));
    // 5000 is cut to 2000 lines, which have 1999 newlines between them because the final one is
    // dropped. The default below works out the same way: 100 lines, 99 newlines.
    EXPECT_EQ(
        text(call("read_server_log", { { "server", "Logs" }, { "lines", 5000 } })).count(QLatin1Char('\n')), 1999);
    EXPECT_EQ(text(call("read_server_log", { { "server", "Logs" } })).count(QLatin1Char('\n')), 99);
    // A file name of nothing but white space counts as not given, so the server's usual log is
    // read.
    EXPECT_EQ(text(call("read_server_log", { { "server", "Logs" }, { "file", " \t" }, { "lines", 1 } })),
        QStringLiteral("line 2500"));
    EXPECT_EQ(text(call("read_server_log", { { "server", "Logs" }, { "file", "log/other.log" } })),
        QStringLiteral("first\nsecond"));
    // The same log as above by its absolute path: a name may be relative to the data folder or a
    // full path inside it.
    answer = call(
        "read_server_log", { { "server", "Logs" }, { "file", engine->dbPath + "/log/other.log" }, { "lines", 1 } });
    EXPECT_EQ(text(answer), QStringLiteral("second"));
    // An empty log is a success with empty text, unlike a missing one.
    answer = call("read_server_log", { { "server", "Logs" }, { "file", "empty.log" } });
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(text(answer), QString());

    answer = call("read_server_log", { { "server", "Logs" }, { "file", "missing.log" } });
    EXPECT_TRUE(answer.isError);
    EXPECT_TRUE(answer.text.startsWith(QStringLiteral("Logs has no log \"missing.log\". Its logs: ")));
    EXPECT_TRUE(answer.text.contains(QStringLiteral("log/other.log")));
    saved(QStringLiteral("Bare"), QStringLiteral("Redis"));
    EXPECT_EQ(call("read_server_log", { { "server", "Bare" }, { "file", "x.log" } }).text,
        QStringLiteral("Bare has no log \"x.log\". Its logs: none yet."));
    // With no file named, the answer gives the path where the log will appear instead of a list of
    // logs.
    EXPECT_EQ(call("read_server_log", { { "server", "Bare" } }).text,
        QStringLiteral("There is no log at %1/redis.log yet: the server writes it when it first starts. "
                       "read_app_log shows Orvane's own log.")
            .arg(m_home.file(QStringLiteral("Bare/data"))));
    saved(QStringLiteral("Odd"), QStringLiteral("Oracle"));
    EXPECT_EQ(call("read_server_log", { { "server", "Odd" } }).text,
        QStringLiteral("Orvane doesn't know where Oracle logs."));
}

TEST_F(MCPDesktopToolsTest, ReadAppLogBeforeAnyLogAndAfterTheLogMovedAside)
{
    // Having no log yet is not an error: the answer carries a message, empty text and the path.
    Answer answer = call("read_app_log");
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.json().value("message").toString(), QStringLiteral("Orvane hasn't logged anything yet."));
    EXPECT_EQ(answer.json().value("text").toString(), QString());
    EXPECT_EQ(answer.json().value("log_file").toString(), Logger::logFileURL());

    // Made larger than the rotation size, so the next write moves this file aside.
    writeFile(Logger::logFileURL(), QByteArray(Logger::rotationSize + 10, 'x') + "\nold last line\n");
    EXPECT_EQ(
        call("read_app_log", { { "lines", 1 } }).json().value("text").toString(), QStringLiteral("old last line"));
    Logger::write(QStringLiteral("INFO"), QStringLiteral("after the rotation"));
    // Flushed so that the line is in the file before the tool reads it.
    Logger::flush();
    answer = call("read_app_log", { { "lines", 5 } });
    const QString text = answer.json().value("text").toString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("after the rotation"))) << text.toStdString();
    // Five lines were asked for and one came back, so the read doesn't reach into the log that was
    // moved aside.
    EXPECT_EQ(text.count(QLatin1Char('\n')), 0);
    EXPECT_FALSE(answer.json().contains("message"));
}

TEST_F(MCPDesktopToolsTest, SettingsToolsReadAndChangeOnlyTheGeneralSettings)
{
    Answer answer = call("get_app_settings");
    const QJsonObject settings = answer.json();
    // Compared as a JSON value because toBool() would also give false for a key that is missing.
    EXPECT_EQ(settings.value("open_in_menu_bar"), QJsonValue(false));
    EXPECT_EQ(settings.value("launch_on_login"), QJsonValue(false));
    EXPECT_EQ(settings.value("binaries_folder").toString(), m_home.file(QStringLiteral("shared")));
    EXPECT_EQ(settings.value("data_folder").toString(), m_home.file(QStringLiteral("data/com.vostral.Orvane/Engines")));
    EXPECT_TRUE(QFileInfo(settings.value("data_folder").toString()).isDir());
    EXPECT_EQ(settings.value("log_file").toString(), Logger::logFileURL());
    EXPECT_EQ(settings.value("version").toString(), MCPServerManager::appVersion());
    // Pins the whole set of keys: a setting added to the answer has to be added to this test.
    EXPECT_EQ(settings.size(), 6);

    EXPECT_EQ(call("update_app_settings").text, QStringLiteral("Give open_in_menu_bar or launch_on_login."));
    // Set directly, so the next answer shows that a setting the call doesn't name keeps its value.
    GeneralSettings::setOpenInMenuBar(true);
    answer = call("update_app_settings", { { "launch_on_login", true } });
    EXPECT_EQ(answer.json(), (QJsonObject { { "open_in_menu_bar", true }, { "launch_on_login", true } }));
    // Exactly one forced sync: changing launch_on_login asked for it, and setOpenInMenuBar above
    // did not.
    EXPECT_EQ(m_syncs, std::vector<bool> { true });
    // The text "FALSE" is accepted as a boolean, capitals included.
    answer = call("update_app_settings", { { "open_in_menu_bar", "FALSE" } });
    EXPECT_EQ(answer.json(), (QJsonObject { { "open_in_menu_bar", false }, { "launch_on_login", true } }));
    // Still one, since changing only the menu bar setting leaves the login item alone.
    EXPECT_EQ(m_syncs.size(), 1u);
}

} // namespace
