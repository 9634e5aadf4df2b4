/*
 * Answers the tool calls that open, reveal, read or configure things on the user's desktop, with a
 * JSON object on success and an MCPToolError as the refusal. Installing stores the launcher under
 * a mutex and registers the operations by tool name; the client and terminal operations later work
 * on a copy of that launcher. Operations on a server look it up and check the request before
 * acting. Launcher scripts, Finder reveals and settings changes go through onMainThread, which
 * blocks the caller, so the main thread must be free to run them.
 */
#include "mcp/MCPDesktopTools.h"

#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "mcp/MCPServerActions.h"
#include "mcp/MCPServerManager.h"
#include "mcp/MCPTool.h"
#include "mcp/MCPToolError.h"
#include "platform/desktop/Reveal.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Semaphore.h"
#include "records/Logger.h"
#include "settings/GeneralSettings.h"

#include <QFileInfo>

#include <mutex>

namespace {

// Guards g_launcher, which install writes and tool calls may read from other threads.
std::mutex g_launcherMutex;
std::optional<MCPDesktopTools::ClientLauncher> g_launcher;

// Returns a copy, so the callbacks run without the mutex held and a later install cannot swap them
// halfway through an operation.
MCPDesktopTools::ClientLauncher launcher()
{
    std::lock_guard lock(g_launcherMutex);
    if (!g_launcher)
        throw MCPToolError(QStringLiteral("Opening servers isn't available in this copy of Orvane."));
    return *g_launcher;
}

int lineCount(const MCPArguments& arguments)
{
    const auto lines = arguments.integer(QStringLiteral("lines"));
    if (!lines)
        return int(MCPDesktopTools::defaultLines);
    // Out-of-range counts are clamped, not refused: -5 gives 1 and 5000 gives 2000. Clamping in 64
    // bits before the cast matters for large texts: "4294967297" gives 2000 here, where a bare
    // cast to int would wrap to 1.
    return int(qBound<qint64>(1, *lines, MCPDesktopTools::maximumLines));
}

std::optional<QString> runLauncherScript(
    const MCPDesktopTools::ClientLauncher& clientLauncher, const QString& handler, const QString& argument)
{
    std::optional<QString> failure;
    // Capturing locals by reference works because onMainThread returns only after the work has
    // run, so failure is filled in by the time it is read.
    MCPDesktopTools::onMainThread([&] { failure = clientLauncher.runScript(handler, { argument }); });
    return failure;
}

QString notInstalledYet(const EngineModel& engine)
{
    return engine.name + QStringLiteral("'s binaries aren't installed yet: start the server once to download them.");
}

} // namespace

void MCPDesktopTools::onMainThread(const std::function<void()>& work)
{
    // Queuing and then waiting on the main thread itself would deadlock, since the queued block
    // could not start.
    if (dispatch::isMainThread()) {
        work();
        return;
    }
    // Shared with the queued block, so the semaphore still exists while signal() finishes, even if
    // the waiter has already woken and returned. The work itself is only borrowed, as the caller
    // stays blocked until it has run.
    auto done = std::make_shared<Semaphore>();
    dispatch::main([&work, done] {
        work();
        done->signal();
    });
    done->wait();
}

void MCPDesktopTools::install(std::optional<ClientLauncher> clientLauncher)
{
    {
        // The lock covers the assignment alone; registration below runs without it.
        std::lock_guard lock(g_launcherMutex);
        g_launcher = clientLauncher;
    }
    // Adapts an operation returning a QJsonObject to a callable returning a QJsonValue. The
    // function pointer is captured by value, so the wrapper stays valid after install returns.
    const auto run = [](QJsonObject (*operation)(const MCPArguments&)) {
        return [operation](const MCPArguments& arguments) -> QJsonValue { return operation(arguments); };
    };
    if (clientLauncher) {
        MCPTool::installRun(QStringLiteral("open_in_quillmark"), run(openInQuillmark));
        MCPTool::installRun(QStringLiteral("open_terminal"), run(openTerminal));
    } else {
        // Without a launcher both names are still passed to the table, with an empty run in place
        // of an operation.
        MCPTool::installRun(QStringLiteral("open_in_quillmark"), {});
        MCPTool::installRun(QStringLiteral("open_terminal"), {});
    }
    MCPTool::installRun(QStringLiteral("show_in_finder"), run(showInFinder));
    MCPTool::installRun(QStringLiteral("read_server_log"), run(readServerLog));
    MCPTool::installRun(QStringLiteral("read_app_log"), run(readAppLog));
    MCPTool::installRun(QStringLiteral("get_app_settings"), run(getAppSettings));
    MCPTool::installRun(QStringLiteral("update_app_settings"), run(updateAppSettings));
}

QJsonObject MCPDesktopTools::openInQuillmark(const MCPArguments& arguments)
{
    const auto server = MCPServerActions::find(arguments.requiredString(QStringLiteral("server")), true);
    if (server.group != MCPServerActions::Group::services)
        throw MCPToolError(QStringLiteral("Only Orvane's own servers open in Quillmark."));
    const EngineModel& engine = *server.engine;
    // Tested before the launcher is fetched, so a caller with a stopped server hears about that
    // first, even when no launcher is installed.
    if (SystemService::liveStatus(engine) != QLatin1String("started"))
        throw MCPToolError(engine.name + QStringLiteral(" isn't running. Start it with start_server first."));
    const ClientLauncher clientLauncher = launcher();
    // An empty result depends on the kind of engine, so the refusal names the type and not the
    // server.
    const auto url = clientLauncher.clientURL(engine);
    if (!url)
        throw MCPToolError(QStringLiteral("Quillmark can't open %1 servers.").arg(engine.type));
    // Asked before the script runs: with the client missing, the script shows where to download it instead.
    const bool installed = clientLauncher.isClientInstalled();
    if (const auto failure = runLauncherScript(clientLauncher, QStringLiteral("open_Quillmark"), *url))
        throw MCPToolError(QStringLiteral("Quillmark didn't open: %1. macOS may be asking the user to let Orvane "
                                          "control Quillmark.")
                               .arg(*failure));
    // A script that reports no failure does not prove that the server opened, so the message
    // follows the answer taken before the run.
    if (!installed)
        return { { QStringLiteral("message"),
            QStringLiteral("Quillmark isn't installed: Orvane shows the user where to download it.") } };
    return { { QStringLiteral("message"), QStringLiteral("Opened %1 in Quillmark.").arg(engine.name) } };
}

QJsonObject MCPDesktopTools::openTerminal(const MCPArguments& arguments)
{
    const auto engine
        = MCPServerActions::ownServer(arguments.requiredString(QStringLiteral("server")), QStringLiteral("open"));
    // An empty path, a missing one and a plain file all fail this test, so no exports are built
    // for absent binaries.
    if (!QFileInfo(engine->binaries).isDir())
        throw MCPToolError(notInstalledYet(*engine));
    const ClientLauncher clientLauncher = launcher();
    const QString command = clientLauncher.terminalExports(*engine);
    if (const auto failure = runLauncherScript(clientLauncher, QStringLiteral("open_Terminal"), command))
        throw MCPToolError(QStringLiteral("Terminal didn't open: %1. macOS may be asking the user to let Orvane "
                                          "control Terminal.")
                               .arg(*failure));
    return { { QStringLiteral("message"), QStringLiteral("Opened Terminal for %1.").arg(engine->name) },
        { QStringLiteral("command"), command } };
}

QJsonObject MCPDesktopTools::showInFinder(const MCPArguments& arguments)
{
    const auto server = MCPServerActions::find(arguments.requiredString(QStringLiteral("server")), true);
    if (server.group == MCPServerActions::Group::homebrew)
        throw MCPToolError(QStringLiteral("Homebrew services have no Orvane folders."));
    const EngineModel& engine = *server.engine;
    // Absent or null means data; an empty string counts as given and is refused below.
    const QString folder = arguments.string(QStringLiteral("folder")).value_or(QStringLiteral("data"));
    QString path;
    if (folder == QLatin1String("data"))
        path = engine.dbPath;
    else if (folder == QLatin1String("binaries"))
        path = engine.binaries;
    else
        throw MCPToolError(QStringLiteral("folder must be data or binaries."));
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        if (folder == QLatin1String("binaries"))
            throw MCPToolError(notInstalledYet(engine));
        throw MCPToolError(path + QStringLiteral(" doesn't exist yet: the server makes it when it first starts."));
    }
    onMainThread([&path] { Reveal::reveal(path); });
    return { { QStringLiteral("message"), QStringLiteral("Showed %1 in Finder.").arg(path) },
        { QStringLiteral("path"), path } };
}

QJsonObject MCPDesktopTools::readServerLog(const MCPArguments& arguments)
{
    const auto server = MCPServerActions::find(arguments.requiredString(QStringLiteral("server")), false);
    const EngineModel& engine = *server.engine;
    const int lines = lineCount(arguments);
    const auto file = arguments.string(QStringLiteral("file"));
    QString logPath;
    // A blank name falls through to the startup log. Trimming serves this test only: the
    // comparisons below use the text as given, so surrounding spaces prevent a match.
    if (file && !file->trimmed().isEmpty()) {
        const auto logs = EngineDiagnostics::logFiles(engine);
        // Names are tried across the whole list before paths, so a name match wins wherever it
        // stands. The argument is only compared with the listed logs, never opened as a path
        // itself.
        auto found = std::find_if(logs.begin(), logs.end(), [&](const auto& log) { return log.name == *file; });
        if (found == logs.end())
            found = std::find_if(logs.begin(), logs.end(), [&](const auto& log) { return log.path == *file; });
        if (found == logs.end()) {
            QStringList names;
            for (const auto& log : logs)
                names << log.name;
            throw MCPToolError(
                QStringLiteral("%1 has no log \"%2\". Its logs: %3.")
                    .arg(engine.name, *file,
                        names.isEmpty() ? QStringLiteral("none yet") : names.join(QStringLiteral(", "))));
        }
        logPath = found->path;
    } else {
        // No path at all is a different refusal from a known path whose text cannot be had, which
        // is handled after the tail.
        const auto startupLog = EngineDiagnostics::startupLogPath(engine);
        if (!startupLog)
            throw MCPToolError(QStringLiteral("Orvane doesn't know where %1 logs.").arg(engine.type));
        logPath = *startupLog;
    }
    const auto text = EngineDiagnostics::tail(logPath, lines);
    if (!text)
        throw MCPToolError(QStringLiteral("There is no log at %1 yet: the server writes it when it first starts. "
                                          "read_app_log shows Orvane's own log.")
                               .arg(logPath));
    return { { QStringLiteral("log_file"), logPath }, { QStringLiteral("text"), *text } };
}

QJsonObject MCPDesktopTools::readAppLog(const MCPArguments& arguments)
{
    const int lines = lineCount(arguments);
    const QString path = Logger::logFileURL();
    // Unlike a server's log, a missing application log is no error: the caller gets empty text and
    // a message.
    if (const auto text = EngineDiagnostics::tail(path, lines))
        return { { QStringLiteral("log_file"), path }, { QStringLiteral("text"), *text } };
    return { { QStringLiteral("log_file"), path }, { QStringLiteral("text"), QString() },
        { QStringLiteral("message"), QStringLiteral("Orvane hasn't logged anything yet.") } };
}

QJsonObject MCPDesktopTools::getAppSettings(const MCPArguments&)
{
    return {
        { QStringLiteral("open_in_menu_bar"), GeneralSettings::openInMenuBar() },
        { QStringLiteral("launch_on_login"), GeneralSettings::launchOnLogin() },
        { QStringLiteral("binaries_folder"), GeneralSettings::binariesFolder() },
        { QStringLiteral("data_folder"), GeneralSettings::serverDataFolder() },
        { QStringLiteral("log_file"), Logger::logFileURL() },
        { QStringLiteral("version"), MCPServerManager::appVersion() },
    };
}

QJsonObject MCPDesktopTools::updateAppSettings(const MCPArguments& arguments)
{
    // Both values are parsed before either setting changes, so a malformed second one leaves the
    // first setting untouched.
    const auto inMenuBar = arguments.boolean(QStringLiteral("open_in_menu_bar"));
    const auto onLogin = arguments.boolean(QStringLiteral("launch_on_login"));
    // This tests presence, not the Boolean inside: launch_on_login given as false is enough to go
    // on.
    if (!inMenuBar && !onLogin)
        throw MCPToolError(QStringLiteral("Give open_in_menu_bar or launch_on_login."));
    // The same calls as the General page's switches, so that an agent's change has the switch's effect.
    onMainThread([&] {
        if (inMenuBar)
            GeneralSettings::setOpenInMenuBar(*inMenuBar);
        if (onLogin)
            GeneralSettings::setLaunchOnLogin(*onLogin);
    });
    // Read back through the getters instead of echoing the arguments, so the answer also covers a
    // setting that was not given.
    return { { QStringLiteral("open_in_menu_bar"), GeneralSettings::openInMenuBar() },
        { QStringLiteral("launch_on_login"), GeneralSettings::launchOnLogin() } };
}
