#pragma once

#include "mcp/MCPArguments.h"
#include "records/EngineModel.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The run operations of the tools that act on the desktop or read files rather than change servers: opening a
// server in the database client or a terminal, revealing its folders, reading its logs and the application's,
// and reading and changing the General settings. Whatever touches the desktop runs on the main thread, the
// calling work-queue thread waiting for it.
class MCPDesktopTools {
public:
    MCPDesktopTools() = delete;

    // The client launcher of the main application, plugged in by the program.
    struct ClientLauncher {
        std::function<std::optional<QString>(const EngineModel&)> clientURL;
        std::function<QString(const EngineModel&)> terminalExports;
        std::function<bool()> isClientInstalled;
        // Runs a handler of the launcher script on the main thread; the error's description when it fails.
        std::function<std::optional<QString>(const QString& handler, const QStringList& arguments)> runScript;
    };

    static constexpr qint64 defaultLines = 100;
    static constexpr qint64 maximumLines = 2000;

    // Puts the run operations into the tool table. The client and terminal tools need the launcher; without
    // one they stay unavailable.
    static void install(std::optional<ClientLauncher> launcher);

    static QJsonObject openInQuillmark(const MCPArguments& arguments);
    static QJsonObject openTerminal(const MCPArguments& arguments);
    static QJsonObject showInFinder(const MCPArguments& arguments);
    static QJsonObject readServerLog(const MCPArguments& arguments);
    static QJsonObject readAppLog(const MCPArguments& arguments);
    static QJsonObject getAppSettings(const MCPArguments& arguments);
    static QJsonObject updateAppSettings(const MCPArguments& arguments);

    // Runs the work on the main thread: directly when called there, else queued there and waited for.
    static void onMainThread(const std::function<void()>& work);
};
