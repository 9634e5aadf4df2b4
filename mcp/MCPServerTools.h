#pragma once

#include "mcp/MCPArguments.h"

#include <QJsonObject>

// The run operations of the tools that list, inspect, create, start, stop, change, delete, recover and reorder
// servers and list engine versions. Each reads its arguments in a fixed order and throws MCPToolError at the
// first refusal.
class MCPServerTools {
public:
    MCPServerTools() = delete;

    static QJsonObject listServers(const MCPArguments& arguments);
    static QJsonObject getServer(const MCPArguments& arguments);
    static QJsonObject listEngineVersions(const MCPArguments& arguments);
    static QJsonObject createServer(const MCPArguments& arguments);
    static QJsonObject startServer(const MCPArguments& arguments);
    static QJsonObject stopServer(const MCPArguments& arguments);
    static QJsonObject updateServer(const MCPArguments& arguments);
    static QJsonObject deleteServer(const MCPArguments& arguments);
    static QJsonObject recoverServer(const MCPArguments& arguments);
    static QJsonObject moveServer(const MCPArguments& arguments);
};
