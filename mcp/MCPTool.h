#pragma once

#include "mcp/MCPArguments.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// One of the seventeen tools the MCP endpoint offers: what "tools/list" tells agents of it, and how a call of it
// runs. The table is fixed; its descriptions and schemas are what agents read.
struct MCPTool {
    // Answers the result (an object) or throws; MCPToolError carries the agent's text.
    using Run = std::function<QJsonValue(const MCPArguments& arguments)>;

    struct CallResult {
        QString text;
        bool isError = false;
    };

    QString name;
    QString title;
    QString description;
    QJsonObject properties;
    QStringList required;
    bool readOnly = false;
    bool destructive = false;
    bool idempotent = false;
    bool openWorld = false;
    Run run;

    // Every tool in table order, built once on first use.
    static const QList<MCPTool>& all();
    // The "tools/list" elements, in table order.
    static QJsonArray definitions();
    // Exact, case-sensitive.
    static std::optional<MCPTool> named(const QString& name);
    // Run operations that live in libraries above this one are installed by the program at set-up, before the
    // endpoint starts; a tool without one answers that it is not available.
    static void installRun(const QString& name, Run run);

    QJsonObject definition() const;
    // Checks the argument names, runs the tool and writes its result. Never throws.
    CallResult call(const QJsonObject& arguments) const;
};
