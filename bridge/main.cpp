#include "bridge/AppLauncher.h"
#include "bridge/Bridge.h"
#include "bridge/ServerInfo.h"
#include "platform/core/PlatformLog.h"

#include <QByteArray>
#include <QString>

#include <cstring>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr const char kUsage[] = "orvane-mcp: Orvane's MCP server for coding agents, over stdio.\n"
                                "\n"
                                "Add it to an agent's MCP settings as the command to run, or in a click in Orvane > "
                                "Settings > MCP.\n"
                                "It opens Orvane when it isn't running. Orvane's MCP server must be on (Settings > "
                                "MCP > Enable MCP Server).\n";

} // namespace

int main(int argc, char** argv)
{
    // A closed pipe makes a write fail instead of ending the process, the usage text's included: the exit
    // status is always 0.
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            FdSink(STDOUT_FILENO).write(kUsage, qsizetype(sizeof kUsage - 1));
            return 0;
        }
    }
    // Once the agent has stopped reading there is nobody left to answer: end quietly.
    FdSink output(STDOUT_FILENO, [] { ::_exit(0); });
    FdSink errors(STDERR_FILENO);
    Bridge bridge(output, errors, Bridge::Options { ServerInfo::serverInfoURL() });
    PlatformLog::setSink([&bridge](const QString&, const QString& message) { bridge.printError(message); });

    bridge.connect([&bridge] {
        return AppLauncher::launchApp(ServerInfo::serverInfoURL(), AppLauncher::ownExecutable(),
            [&bridge](const QString& message) { bridge.printError(message); });
    });
    FdSource input(STDIN_FILENO);
    bridge.run(input);
    PlatformLog::setSink({});
    return 0;
}
