#include "mcp/MCPServerTools.h"

#include "control/SystemService.h"
#include "mcp/MCPServerActions.h"
#include "platform/dispatch/DispatchGroup.h"
#include "records/FileService.h"

#include <QJsonArray>
#include <QSet>

#include <mutex>

QJsonObject MCPServerTools::listServers(const MCPArguments& arguments)
{
    const bool includeHomebrew = arguments.boolean(QStringLiteral("include_homebrew")).value_or(true);
    const QList<MCPServerActions::Server> servers = MCPServerActions::allServers(includeHomebrew);

    // Each status may probe a process or a socket, so they are found side by side.
    struct Slots {
        std::mutex mutex;
        QStringList statuses;
    };
    const auto shared = std::make_shared<Slots>();
    shared->statuses = QStringList(servers.size(), QString());
    DispatchGroup group;
    for (qsizetype i = 0; i < servers.size(); ++i) {
        group.async(dispatch::QoS::userInitiated, [shared, i, server = servers[i]] {
            const QString status = MCPServerActions::status(server);
            std::lock_guard lock(shared->mutex);
            shared->statuses[i] = status;
        });
    }
    group.wait(std::chrono::hours(24));

    QJsonArray descriptions;
    std::lock_guard lock(shared->mutex);
    for (qsizetype i = 0; i < servers.size(); ++i)
        descriptions.append(
            MCPServerActions::describe(*servers[i].engine, servers[i].group, shared->statuses[i], false));
    return QJsonObject { { QStringLiteral("servers"), descriptions } };
}

QJsonObject MCPServerTools::getServer(const MCPArguments& arguments)
{
    const MCPServerActions::Server server
        = MCPServerActions::find(arguments.requiredString(QStringLiteral("server")), true);
    return MCPServerActions::describe(*server.engine, server.group, std::nullopt, true);
}

QJsonObject MCPServerTools::listEngineVersions(const MCPArguments& arguments)
{
    const QString type = arguments.requiredString(QStringLiteral("type"));
    const std::optional<QString> engine = MCPServerActions::engineType(type);
    if (!engine)
        throw MCPToolError(QStringLiteral("Orvane has no \"") + type + QStringLiteral("\" engine. Use one of: ")
            + MCPServerActions::engineTypes().join(QStringLiteral(", ")) + u'.');
    const QStringList installedList = FileService::installedVersions(*engine);
    const QSet<QString> installed(installedList.cbegin(), installedList.cend());

    QJsonArray versions;
    for (const DEVersionModel& version : MCPServerActions::availableVersions(*engine)) {
        versions.append(QJsonObject { { QStringLiteral("version"), version.version },
            { QStringLiteral("architectures"), version.archs },
            { QStringLiteral("native"), MCPServerActions::runsNatively(version) },
            { QStringLiteral("installed"), installed.contains(version.version) } });
    }
    return QJsonObject { { QStringLiteral("type"), *engine },
        { QStringLiteral("default_port"), MCPServerActions::portValue(SystemService::engineDefaults(*engine).port) },
        { QStringLiteral("versions"), versions } };
}
