/*
 * Carries out the MCP tools that work on servers: each method takes its values out of
 * MCPArguments, hands them to MCPServerActions or FileService and returns the JSON the tool
 * answers with. Refusals travel as exceptions, which MCPTool::call turns into text. A server is
 * looked up from the text the caller gave, through find or ownServer, before anything is done to
 * it. Creating, recovering and moving a server end with refreshList, called before the new state
 * is described.
 */
#include "mcp/MCPServerTools.h"

#include "control/SystemService.h"
#include "mcp/MCPServerActions.h"
#include "platform/dispatch/DispatchGroup.h"
#include "records/FileService.h"

#include <QJsonArray>
#include <QSet>

#include <mutex>

namespace {

constexpr qsizetype kStatusSlices = 4;

} // namespace

QJsonObject MCPServerTools::listServers(const MCPArguments& arguments)
{
    const bool includeHomebrew = arguments.boolean(QStringLiteral("include_homebrew")).value_or(true);
    const QList<MCPServerActions::Server> servers = MCPServerActions::allServers(includeHomebrew);

    // Each status may probe a process or a socket, so they are found side by side: a few slices at once, the
    // calling thread taking one of them, as a concurrent iteration does; a thread per server costs more in
    // wake-ups than most probes take.
    struct Slots {
        std::mutex mutex;
        QStringList statuses;
    };
    const auto shared = std::make_shared<Slots>();
    // Sized up front, so each slice writes only its own indexes and the order of the servers is
    // kept however the probes finish.
    shared->statuses = QStringList(servers.size(), QString());
    const qsizetype slices = std::min<qsizetype>(servers.size(), kStatusSlices);
    // Captures by value keep the slots and the list alive for a slice that outlasts the wait
    // below. With 10 servers and 4 slices, slice 1 takes indexes 1, 5 and 9, and slice 3 takes 3
    // and 7.
    const auto runSlice = [shared, servers, slices](qsizetype slice) {
        for (qsizetype i = slice; i < servers.size(); i += slices) {
            // The probe runs outside the lock; under it the slices would wait for each other and
            // find the statuses one at a time.
            const QString status = MCPServerActions::status(servers[i]);
            std::lock_guard lock(shared->mutex);
            shared->statuses[i] = status;
        }
    };
    DispatchGroup group;
    for (qsizetype slice = 1; slice < slices; ++slice)
        group.async(dispatch::QoS::userInitiated, [runSlice, slice] { runSlice(slice); });
    if (slices > 0)
        runSlice(0);
    group.wait(std::chrono::hours(24));

    QJsonArray descriptions;
    // The wait has a limit, so a slice could still be writing; the lock covers these reads.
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
    // The caller's text is turned into the engine's own type here. The later calls and the answer
    // use that type, while the refusal quotes the text as it was given.
    const std::optional<QString> engine = MCPServerActions::engineType(type);
    if (!engine)
        throw MCPToolError(QStringLiteral("Orvane has no \"") + type + QStringLiteral("\" engine. Use one of: ")
            + MCPServerActions::engineTypes().join(QStringLiteral(", ")) + u'.');
    const QStringList installedList = FileService::installedVersions(*engine);
    // A set, so that each available version is looked up without walking the list again. Only an
    // identical version string counts as installed: with just 16.3 installed, 16.4 shows false.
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

QJsonObject MCPServerTools::createServer(const MCPArguments& arguments)
{
    MCPServerActions::NewServer request;
    request.type = arguments.requiredString(QStringLiteral("type"));
    request.version = arguments.string(QStringLiteral("version"));
    request.name = arguments.string(QStringLiteral("name"));
    request.port = arguments.integer(QStringLiteral("port"));
    request.dataFolder = arguments.string(QStringLiteral("data_folder"));
    request.configFile = arguments.string(QStringLiteral("config_file"));
    request.socketPath = arguments.string(QStringLiteral("socket_path"));
    request.disableBinlog = arguments.boolean(QStringLiteral("disable_binlog"));
    request.startOnLogin = arguments.boolean(QStringLiteral("start_on_login"));
    // start and wait_seconds are read before anything is created, so a refusal of either leaves no
    // server behind.
    const bool start = arguments.boolean(QStringLiteral("start")).value_or(false);
    const double wait = arguments.waitSeconds();

    const MCPServerActions::Created created = MCPServerActions::createServer(request);
    MCPServerActions::refreshList();
    const auto& engine = created.engine;
    QJsonObject result;
    if (!start) {
        result = QJsonObject {
            { QStringLiteral("server"),
                MCPServerActions::describe(*engine, MCPServerActions::Group::services, std::nullopt, true) },
            { QStringLiteral("message"), engine->name + QStringLiteral(" was created. start_server starts it.") },
        };
    } else {
        // Only the start is guarded. Its MCPToolError becomes part of a normal result, which
        // MCPTool::call doesn't flag as an error; an exception from createServer above still
        // leaves the method.
        try {
            result = MCPServerActions::startServer(engine, MCPServerActions::Group::services, wait);
        } catch (const MCPToolError& error) {
            // The server exists now whatever its start did; the agent must learn both.
            result = QJsonObject {
                { QStringLiteral("server"),
                    MCPServerActions::describe(*engine, MCPServerActions::Group::services, std::nullopt, true) },
                { QStringLiteral("message"),
                    engine->name + QStringLiteral(" was created, but it didn't start: ") + error.message() },
            };
        }
        result.insert(QStringLiteral("created"), engine->id);
    }
    if (!created.warnings.isEmpty())
        result.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(created.warnings));
    return result;
}

QJsonObject MCPServerTools::startServer(const MCPArguments& arguments)
{
    // The server is looked up before wait_seconds is read, so when both are wrong it is the
    // server's refusal the caller sees.
    const MCPServerActions::Server server
        = MCPServerActions::find(arguments.requiredString(QStringLiteral("server")), true);
    return MCPServerActions::startServer(server.engine, server.group, arguments.waitSeconds());
}

QJsonObject MCPServerTools::stopServer(const MCPArguments& arguments)
{
    const MCPServerActions::Server server
        = MCPServerActions::find(arguments.requiredString(QStringLiteral("server")), true);
    return MCPServerActions::stopServer(server.engine, server.group, arguments.waitSeconds());
}

QJsonObject MCPServerTools::updateServer(const MCPArguments& arguments)
{
    const auto engine
        = MCPServerActions::ownServer(arguments.requiredString(QStringLiteral("server")), QStringLiteral("change"));
    // Nothing is applied while these fields fill. updateServer gets them together, once
    // wait_seconds has been read as well, so a refused argument leaves the server as it was.
    MCPServerActions::Changes changes;
    changes.name = arguments.string(QStringLiteral("name"));
    changes.port = arguments.integer(QStringLiteral("port"));
    changes.configFile = arguments.string(QStringLiteral("config_file"));
    changes.socketPath = arguments.string(QStringLiteral("socket_path"));
    changes.disableBinlog = arguments.boolean(QStringLiteral("disable_binlog"));
    changes.startOnLogin = arguments.boolean(QStringLiteral("start_on_login"));
    return MCPServerActions::updateServer(engine, changes, arguments.waitSeconds());
}

QJsonObject MCPServerTools::deleteServer(const MCPArguments& arguments)
{
    const MCPServerActions::Server server
        = MCPServerActions::find(arguments.requiredString(QStringLiteral("server")), true);
    return MCPServerActions::deleteServer(server.engine, server.group);
}

QJsonObject MCPServerTools::recoverServer(const MCPArguments& arguments)
{
    const MCPServerActions::Server server
        = MCPServerActions::find(arguments.requiredString(QStringLiteral("server")), false);
    const auto version = arguments.string(QStringLiteral("version"));
    const auto name = arguments.string(QStringLiteral("name"));
    const auto port = arguments.integer(QStringLiteral("port"));
    // The answer describes the engine returned here, in the services group, and not the entry
    // found above with the group it had then.
    const auto engine = MCPServerActions::recoverServer(server.engine, server.group, version, name, port);
    MCPServerActions::refreshList();
    return QJsonObject {
        { QStringLiteral("server"),
            MCPServerActions::describe(*engine, MCPServerActions::Group::services, std::nullopt, true) },
        { QStringLiteral("message"),
            engine->name + QStringLiteral(" is back in Orvane's list. start_server starts it.") },
    };
}

QJsonObject MCPServerTools::moveServer(const MCPArguments& arguments)
{
    const auto engine
        = MCPServerActions::ownServer(arguments.requiredString(QStringLiteral("server")), QStringLiteral("move"));
    // A missing position gets the same refusal as one below 1. There is no upper limit, because a
    // larger one is clamped below.
    const auto position = arguments.integer(QStringLiteral("position"));
    if (!position || *position < 1)
        throw MCPToolError(QStringLiteral("position must be 1 or more."));

    // The place is found in the same locked read that writes the list, so a change in between cannot shift it.
    bool found = false;
    const bool written = FileService::updateEngines([&](FileService::EngineList& list) {
        // Searched for by id, as engine was looked up before this read and may have moved or gone
        // since.
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->id == engine->id; });
        found = it != list.end();
        if (!found)
            return;
        const auto moved = *it;
        list.erase(it);
        // Counted after the removal. In a list of 5, position 9 gives min(9, 4 + 1) - 1 = 4, the
        // end, and position 1 gives 0. Moving the second of 5 to position 4 inserts it at index 3
        // of the remaining four, so it ends up fourth.
        const qsizetype place = std::min<qint64>(*position, qint64(list.size()) + 1) - 1;
        list.insert(list.begin() + place, moved);
    });
    // Thrown here rather than in the callback, so updateEngines has finished, with the list
    // unchanged, before the refusal leaves.
    if (!found)
        throw MCPToolError(engine->name + QStringLiteral(" no longer exists."));
    static_cast<void>(written);
    MCPServerActions::refreshList();

    QJsonArray servers;
    int place = 0;
    // Positions are counted from a fresh loadEngines and start at 1, like the position argument,
    // so a caller can pass one straight back.
    for (const auto& listed : FileService::loadEngines()) {
        servers.append(QJsonObject { { QStringLiteral("position"), ++place }, { QStringLiteral("id"), listed->id },
            { QStringLiteral("name"), listed->name } });
    }
    return QJsonObject { { QStringLiteral("servers"), servers } };
}
