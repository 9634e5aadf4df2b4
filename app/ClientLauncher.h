#pragma once

#include "platform/core/UserError.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class EngineModel;

// What a user needs to reach a server: the URL that opens it in the database client, a plain connection URL,
// its socket path and shell lines for a terminal; and the handlers of the client-launcher script in the
// bundle's resources that open the client or a terminal. Stateless.
class ClientLauncher {
public:
    ClientLauncher() = delete;

    static std::optional<QString> clientURL(const EngineModel& record);
    static std::optional<QString> connectionURL(const EngineModel& record);
    static QString socketPath(const EngineModel& record);
    // Lines joined by "\n", no final one. Every value from the record is quoted so that the shell takes it
    // literally: the lines can do nothing but set their variables.
    static QString terminalExports(const EngineModel& record);
    // A value written so that the shell reads it as one literal word; plain paths come out as they are, a space
    // as "\ ".
    static QString shellWord(const QString& value);
    // The server's name as it stands in the client URL's query.
    static QString encodedName(const QString& name);

    static bool isClientInstalled();
    static QStringList clientBundleIdentifiers();
    // "~" stands for the home folder.
    static QStringList clientInstallPaths();

    static constexpr const char* openClientHandler = "open_Quillmark";
    static constexpr const char* openTerminalHandler = "open_Terminal";
    static constexpr const char* scriptResource = "ClientLauncher.sh";
    // The preference naming the terminal program the Terminal handler starts (default: x-terminal-emulator).
    static constexpr const char* terminalProgramKey = "TerminalProgram";

    // Calls a handler of the client-launcher script with the arguments. Main thread only. For the client handler
    // with the client missing, shows the client's download window instead. A missing script does nothing.
    // Throws ScriptError when the handler fails.
    static void runScript(const QString& handler, const QStringList& arguments);

    // Shows the client's download window; the widgets library installs it. Without it nothing is shown.
    static void setClientMissingPresenter(std::function<void()> presenter);
    // Runs a handler (the script path, the handler and its arguments); tests install fakes. Empty = the real one.
    using ScriptRunner
        = std::function<void(const QString& scriptPath, const QString& handler, const QStringList& arguments)>;
    static void setScriptRunner(ScriptRunner runner);
};

// A failed handler of the client-launcher script: the product's error domain, code 1, the handler's own message.
class ScriptError : public UserError {
public:
    explicit ScriptError(const QString& description)
        : UserError(description)
    {
    }
    static constexpr const char* domain = "com.vostral.Orvane";
    static constexpr int code = 1;
};
