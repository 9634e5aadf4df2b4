#pragma once

#include <QString>
#include <QStringList>

// The command line registered as an MCP server in a coding agent.
struct CodingAgentConfiguration {
    QString command;
    QStringList args;

    bool operator==(const CodingAgentConfiguration&) const = default;
};
