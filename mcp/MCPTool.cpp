/*
 * Holds the table of MCP tools: what each is called, which arguments it takes, how it is described
 * to clients and what runs it. The table is built once, on first use; definitions turns it into
 * the JSON clients list, and named picks the entry to call. call refuses arguments the entry
 * doesn't declare, then prefers a run set with installRun over the entry's own, so an operation
 * can be supplied from elsewhere by name. Results and failures both leave call as text with an
 * error flag. The map of installed runs is the only state here that changes, and a lock guards it.
 */
#include "mcp/MCPTool.h"

#include "mcp/MCPJSONText.h"
#include "mcp/MCPServerActions.h"
#include "mcp/MCPServerTools.h"
#include "mcp/MCPToolError.h"
#include "platform/core/Guarded.h"

#include <QMap>

#include <algorithm>
#include <exception>

namespace {

// Shared by every tool that takes a server, so the wording stays the same. The object is built
// once; callers get copies, which share its data until one of them is changed.
QJsonObject serverSchema()
{
    static const QJsonObject schema { { QStringLiteral("type"), QStringLiteral("string") },
        { QStringLiteral("description"), QStringLiteral("The server's id, from list_servers, or its name") } };
    return schema;
}

// The bounds are what clients are told. call compares argument names only, so a value outside them
// still reaches the run.
QJsonObject waitSecondsSchema()
{
    static const QJsonObject schema { { QStringLiteral("type"), QStringLiteral("integer") },
        { QStringLiteral("minimum"), 0 }, { QStringLiteral("maximum"), 600 },
        { QStringLiteral("description"),
            QStringLiteral("How long to wait for it to finish, in seconds (default 50). After that the tool answers "
                           "in_progress while it goes on.") } };
    return schema;
}

QJsonObject portSchema(const QString& description = {})
{
    static const QJsonObject schema { { QStringLiteral("type"), QStringLiteral("integer") },
        { QStringLiteral("minimum"), 1 }, { QStringLiteral("maximum"), 65535 } };
    // Inserting into merged detaches it from the static object, so one tool's description doesn't
    // turn up in another's schema.
    QJsonObject merged = schema;
    if (!description.isEmpty())
        merged.insert(QStringLiteral("description"), description);
    return merged;
}

QJsonObject stringSchema(const QString& description = {})
{
    QJsonObject schema { { QStringLiteral("type"), QStringLiteral("string") } };
    if (!description.isEmpty())
        schema.insert(QStringLiteral("description"), description);
    return schema;
}

QJsonObject booleanSchema(const QString& description = {})
{
    QJsonObject schema { { QStringLiteral("type"), QStringLiteral("boolean") } };
    if (!description.isEmpty())
        schema.insert(QStringLiteral("description"), description);
    return schema;
}

// The enum comes from the same engineTypes that listEngineVersions names in its refusal, so the
// two agree. It is read while the table is built, and the schema keeps those values from then on.
QJsonObject engineSchema(const QString& description = {})
{
    QJsonObject schema = stringSchema(description);
    schema.insert(QStringLiteral("enum"), QJsonArray::fromStringList(MCPServerActions::engineTypes()));
    return schema;
}

QJsonObject linesSchema()
{
    return QJsonObject { { QStringLiteral("type"), QStringLiteral("integer") }, { QStringLiteral("minimum"), 1 },
        { QStringLiteral("maximum"), 2000 },
        { QStringLiteral("description"), QStringLiteral("How many lines, from the end (default 100)") } };
}

// A local static, created on first use, so installRun works however early it is called, even from
// another file's static initialisers. The reference leads to the one map of the whole process;
// reach its content through withLocked.
Guarded<QMap<QString, MCPTool::Run>>& installedRuns()
{
    static Guarded<QMap<QString, MCPTool::Run>> runs;
    return runs;
}

// The run of a tool whose operation this build does not hold.
MCPTool::Run unavailable(const QString& name)
{
    // name is captured by value, as the function outlives the call that made it. It throws only
    // when it is called, so the tool is still listed to clients, and an installed run keeps it
    // from being reached at all.
    return [name](const MCPArguments&) -> QJsonValue {
        throw MCPToolError(name + QStringLiteral(" isn't available in this version of Orvane."));
    };
}

// The table writes these as four bare values, so the order of the fields matters: { true, false,
// true, true } for list_engine_versions means read-only, not destructive, idempotent and reaching
// the outside world. They go to clients as annotations; call doesn't look at them.
struct Hints {
    bool readOnly;
    bool destructive;
    bool idempotent;
    bool openWorld;
};

// Fills one entry. Leaving run out gives the entry a function that refuses, so no entry made here
// has an empty run and call can use it without a test.
MCPTool tool(const char* name, const char* title, const QString& description, const QJsonObject& properties,
    const QStringList& required, Hints hints, MCPTool::Run run = {})
{
    MCPTool entry;
    entry.name = QString::fromLatin1(name);
    entry.title = QString::fromUtf8(title);
    entry.description = description;
    entry.properties = properties;
    entry.required = required;
    entry.readOnly = hints.readOnly;
    entry.destructive = hints.destructive;
    entry.idempotent = hints.idempotent;
    entry.openWorld = hints.openWorld;
    entry.run = run ? std::move(run) : unavailable(entry.name);
    return entry;
}

// The keys of an entry's properties are also what call checks against, so an argument that an
// MCPServerTools method reads must be declared here, or callers are refused for giving it. Entries
// reach clients in the order written; the arguments inside one come out sorted by name, since
// QJsonObject sorts its keys.
QList<MCPTool> makeTable()
{
    // These names are used both as a property's key and in the list of required arguments, so one
    // constant keeps the two alike.
    const QString server = QStringLiteral("server");
    const QString type = QStringLiteral("type");
    const QString position = QStringLiteral("position");
    const QJsonObject serverOnly { { server, serverSchema() } };
    const QJsonObject serverAndWait { { server, serverSchema() }, { QStringLiteral("wait_seconds"), waitSecondsSchema() } };

    // The ten entries from list_servers to move_server name their function. The seven from
    // open_in_quillmark on pass none and answer that they aren't available until installRun gives
    // them one under the same name. The brace lists after the properties are the required
    // arguments and the hints: move_server has { server, position } and { false, false, true,
    // false }, idempotent because a second move to the same place changes nothing.
    return {
        tool("list_servers", "List Servers",
            QStringLiteral("Lists the servers in Orvane's window, in its order: Orvane's servers (group services), "
                           "data folders that lost their entry (group unmanaged, see recover_server) and, when "
                           "Homebrew is installed, its services (group homebrew). Each with its id, name, type, "
                           "version, status (started, stopped, starting, stopping or working) and port."),
            { { QStringLiteral("include_homebrew"),
                booleanSchema(QStringLiteral("Also list Homebrew's services (default true)")) } },
            {}, { true, false, true, false }, MCPServerTools::listServers),
        tool("get_server", "Get Server",
            QStringLiteral("Everything about one server: its status, settings, data and binaries folders, how to "
                           "connect to it, and what helps when it fails: last_error, its log files and how launchd "
                           "runs it."),
            serverOnly, { server }, { true, false, true, false }, MCPServerTools::getServer),
        tool("list_engine_versions", "List Engine Versions",
            QStringLiteral("The versions of a database engine Orvane can create servers of on this Mac, newest "
                           "first, as the New Server window lists them, and which are installed already (no "
                           "download needed)."),
            { { type, engineSchema(QStringLiteral("The engine")) } }, { type }, { true, false, true, true },
            MCPServerTools::listEngineVersions),
        tool("create_server", "Create Server",
            QStringLiteral("Creates a server, as File > New does. Without a version, the newest built for this Mac; "
                           "a major version such as \"16\" or \"8.4\" picks its newest release. It isn't started "
                           "unless start is true; starting it the first time downloads its binaries."),
            {
                { type, engineSchema() },
                { QStringLiteral("version"),
                    stringSchema(QStringLiteral("A version from list_engine_versions, or its major version")) },
                { QStringLiteral("name"),
                    stringSchema(QStringLiteral("Default: the engine and its major version, such as PostgreSQL 16")) },
                { QStringLiteral("port"), portSchema(QStringLiteral("Default: the engine's usual port, such as 5432")) },
                { QStringLiteral("data_folder"),
                    stringSchema(QStringLiteral(
                        "Full path of the folder for its data. Default: in Orvane's Application Support folder")) },
                { QStringLiteral("config_file"),
                    stringSchema(QStringLiteral("Full path of a config file for the server to use")) },
                { QStringLiteral("socket_path"),
                    stringSchema(
                        QStringLiteral("MySQL and MariaDB: the socket's path. Default: /tmp/<type>_<port>.sock")) },
                { QStringLiteral("disable_binlog"),
                    booleanSchema(QStringLiteral("MySQL and MariaDB: turn binary logging off (default true)")) },
                { QStringLiteral("start_on_login"),
                    booleanSchema(QStringLiteral("Start the server when Orvane opens at login (default false)")) },
                { QStringLiteral("start"), booleanSchema(QStringLiteral("Start it once it's created (default false)")) },
                { QStringLiteral("wait_seconds"), waitSecondsSchema() },
            },
            { type }, { false, false, false, true }, MCPServerTools::createServer),
        tool("start_server", "Start Server",
            QStringLiteral("Starts a server, downloading its binaries first when they aren't installed. Homebrew "
                           "services start with brew services."),
            serverAndWait, { server }, { false, false, true, true }, MCPServerTools::startServer),
        tool("stop_server", "Stop Server",
            QStringLiteral("Stops a server. Homebrew services stop with brew services."), serverAndWait, { server },
            { false, false, true, false }, MCPServerTools::stopServer),
        tool("update_server", "Update Server",
            QStringLiteral("Changes a server's settings, as its Edit window does. Give only what changes. A new port, "
                           "config file, socket or binary logging needs the server stopped: a running server "
                           "restarts to apply it. An empty config_file or socket_path goes back to the default."),
            {
                { server, serverSchema() },
                { QStringLiteral("name"), stringSchema() },
                { QStringLiteral("port"), portSchema() },
                { QStringLiteral("config_file"),
                    stringSchema(QStringLiteral("Full path of a config file, or \"\" for none")) },
                { QStringLiteral("socket_path"),
                    stringSchema(QStringLiteral("MySQL and MariaDB: the socket's path, or \"\" for the default")) },
                { QStringLiteral("disable_binlog"),
                    booleanSchema(QStringLiteral("MySQL and MariaDB: turn binary logging off")) },
                { QStringLiteral("start_on_login"),
                    booleanSchema(QStringLiteral("Start the server when Orvane opens at login")) },
                { QStringLiteral("wait_seconds"), waitSecondsSchema() },
            },
            { server }, { false, false, true, false }, MCPServerTools::updateServer),
        tool("delete_server", "Delete Server",
            QStringLiteral("Stops a server, removes it from Orvane and moves its data folder to the Trash, as Delete "
                           "does. Its databases go with it. Orvane may ask the user to allow it first. Only when the "
                           "user asked."),
            serverOnly, { server }, { false, true, false, false }, MCPServerTools::deleteServer),
        tool("recover_server", "Recover Server",
            QStringLiteral("Adds an unmanaged data folder (group unmanaged in list_servers) back to Orvane's list, "
                           "run by an installed version of its engine, as Edit does for one. Without a version, the "
                           "one it last ran with if it's installed, else the newest installed."),
            {
                { server, serverSchema() },
                { QStringLiteral("version"), stringSchema(QStringLiteral("An installed version of its engine")) },
                { QStringLiteral("name"), stringSchema() },
                { QStringLiteral("port"), portSchema() },
            },
            { server }, { false, false, false, false }, MCPServerTools::recoverServer),
        tool("move_server", "Move Server",
            QStringLiteral("Moves a server to another place in Orvane's list, as dragging it in the window does."),
            {
                { server, serverSchema() },
                { position,
                    QJsonObject { { QStringLiteral("type"), QStringLiteral("integer") },
                        { QStringLiteral("minimum"), 1 },
                        { QStringLiteral("description"),
                            QStringLiteral("Its place in the list of Orvane's servers, 1 for the top") } } },
            },
            { server, position }, { false, false, true, false }, MCPServerTools::moveServer),
        tool("open_in_quillmark", "Open in Quillmark",
            QStringLiteral("Opens a running server in Quillmark, connected, as the server's Open in Quillmark does. "
                           "When Quillmark isn't installed, Orvane shows where to get it."),
            serverOnly, { server }, { false, false, false, true }),
        tool("open_terminal", "Open in Terminal",
            QStringLiteral("Opens a Terminal window with the server's binaries on its PATH, as Export Environment "
                           "Variables to Terminal does. To run them yourself, use the bin folder of get_server's "
                           "binaries_folder instead."),
            serverOnly, { server }, { false, false, false, true }),
        tool("show_in_finder", "Show in Finder",
            QStringLiteral("Shows a server's data folder or binaries folder in Finder, as Show Database Files and "
                           "Show Binaries do."),
            {
                { server, serverSchema() },
                { QStringLiteral("folder"),
                    QJsonObject { { QStringLiteral("type"), QStringLiteral("string") },
                        { QStringLiteral("enum"), QJsonArray { QStringLiteral("data"), QStringLiteral("binaries") } },
                        { QStringLiteral("description"), QStringLiteral("Which folder (default data)") } } },
            },
            { server }, { false, false, true, false }),
        tool("read_server_log", "Read Server Log",
            QStringLiteral("The last lines of a server's log: why it didn't start, what it's doing. Its own log, or "
                           "another of the log_files get_server lists, such as Elasticsearch's logs/gc.log."),
            {
                { server, serverSchema() },
                { QStringLiteral("file"),
                    stringSchema(QStringLiteral("A log from get_server's log_files (default: the server's own log)")) },
                { QStringLiteral("lines"), linesSchema() },
            },
            { server }, { true, false, true, false }),
        tool("read_app_log", "Read Orvane's Log",
            QStringLiteral("The last lines of Orvane's own log: each start and stop of a server and why one failed, "
                           "such as a setup step like initdb, launchd, or a download. Servers' own logs are read with "
                           "read_server_log."),
            { { QStringLiteral("lines"), linesSchema() } }, {}, { true, false, true, false }),
        tool("get_app_settings", "Get App Settings",
            QStringLiteral("Orvane's General settings, where it keeps binaries and data, its own log and its version."),
            {}, {}, { true, false, true, false }),
        tool("update_app_settings", "Update App Settings",
            QStringLiteral("Changes Orvane's General settings. MCP's own settings are the user's to change, in "
                           "Orvane's Settings."),
            {
                { QStringLiteral("open_in_menu_bar"),
                    booleanSchema(QStringLiteral("Open Orvane in the menu bar instead of a window")) },
                { QStringLiteral("launch_on_login"),
                    booleanSchema(QStringLiteral(
                        "Open Orvane when the user logs in, which starts the servers set to start on login")) },
            },
            {}, { false, false, true, false }),
    };
}

} // namespace

// Built on the first call, with other threads waiting until it is done. The list is const from
// then on, so the reference can be kept and read from several threads without a lock.
const QList<MCPTool>& MCPTool::all()
{
    static const QList<MCPTool> table = makeTable();
    return table;
}

QJsonArray MCPTool::definitions()
{
    // The table never changes, so neither does its list; copies share the one built here.
    static const QJsonArray list = [] {
        QJsonArray built;
        for (const MCPTool& entry : all())
            built.append(entry.definition());
        return built;
    }();
    return list;
}

// Compares the whole name, case included, so Start_Server finds nothing. The result is a copy of
// the entry, but an installed run is looked up only in call, so one installed after this still
// takes effect.
std::optional<MCPTool> MCPTool::named(const QString& name)
{
    for (const MCPTool& entry : all()) {
        if (entry.name == name)
            return entry;
    }
    return std::nullopt;
}

// Installing under a name again replaces the earlier run. The name isn't compared with the table:
// one that no entry has is stored but not reached by call. An entry with a run of its own, such as
// stop_server, is taken over, because call asks this map first.
void MCPTool::installRun(const QString& name, Run run)
{
    installedRuns().withLocked([&](QMap<QString, Run>& runs) { runs.insert(name, std::move(run)); });
}

QJsonObject MCPTool::definition() const
{
    // additionalProperties is false to match call, which refuses a name outside properties.
    QJsonObject inputSchema { { QStringLiteral("type"), QStringLiteral("object") },
        { QStringLiteral("properties"), properties }, { QStringLiteral("additionalProperties"), false } };
    // With no required arguments, as for read_app_log, the key is left out rather than given an
    // empty list.
    if (!required.isEmpty())
        inputSchema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    // The title goes out both at the top level and inside annotations, so a client that reads
    // either place finds it.
    return QJsonObject { { QStringLiteral("name"), name }, { QStringLiteral("title"), title },
        { QStringLiteral("description"), description }, { QStringLiteral("inputSchema"), inputSchema },
        { QStringLiteral("annotations"),
            QJsonObject { { QStringLiteral("title"), title }, { QStringLiteral("readOnlyHint"), readOnly },
                { QStringLiteral("destructiveHint"), destructive }, { QStringLiteral("idempotentHint"), idempotent },
                { QStringLiteral("openWorldHint"), openWorld } } } };
}

// Names are checked first, so a call refused for one has run nothing. The second value of the
// answer is true for a failure and false for a result; an exception from the run becomes an answer
// too, with its message as the text.
MCPTool::CallResult MCPTool::call(const QJsonObject& arguments) const
{
    // QJsonObject keeps its keys sorted, so the first unknown one is the first in sorted order.
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        // One unknown name is enough to refuse the call. move_server given place and server stops
        // at place and answers: move_server has no argument "place". Its arguments: position,
        // server.
        if (properties.contains(it.key()))
            continue;
        QStringList known = properties.keys();
        std::sort(known.begin(), known.end());
        return { name + QStringLiteral(" has no argument \"") + it.key() + QStringLiteral("\". Its arguments: ")
                + (known.isEmpty() ? QStringLiteral("none") : known.join(QStringLiteral(", "))) + u'.',
            true };
    }

    // The run is copied out under the lock and called after it is released, so a slow tool doesn't
    // hold up other calls, and a run may use installRun itself. value gives an empty function when
    // nothing is installed, and then the entry's own run is used.
    const Run installed = installedRuns().withLocked([&](const QMap<QString, Run>& runs) { return runs.value(name); });
    QJsonValue result;
    // UserError is caught first because its message is used as it stands; other exceptions offer
    // only what(), whose bytes are taken to be in the local encoding.
    try {
        result = installed ? installed(MCPArguments { arguments }) : run(MCPArguments { arguments });
    } catch (const UserError& error) {
        return { error.message(), true };
    } catch (const std::exception& error) {
        return { QString::fromLocal8Bit(error.what()), true };
    }
    // The MCPServerTools methods return objects, so their results go this way, including
    // createServer's answer for a server that was created but didn't start. Other values become
    // bare text below: a string comes out without quotes, and a boolean as true or false.
    if (result.isObject() || result.isArray())
        return { MCPJSONText::pretty(result), false };
    // Not a JSON text at top level: its plain description, as the platform's writer would fall back to.
    return { result.toVariant().toString(), false };
}
