/*
 * Resolves the server an agent refers to and describes it as JSON. allServers joins the saved
 * engines, the unmanaged data folders and, on request, Homebrew's services. find searches that
 * list by id and then by name, and ownServer accepts its result only for saved engines. describe
 * shapes the object by group and, in the full form, adds what connectionInfo and launchInfo build.
 * A reference that can't be used ends in an MCPToolError that tells the agent what to do instead.
 */
#include "mcp/MCPServerActions.h"

#include "app/ClientLauncher.h"
#include "app/HomebrewService.h"
#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "records/FileService.h"

#include <QFileInfo>
#include <QJsonArray>

#include <unistd.h>

namespace {

// A configPath with exactly this text means no config file, just like an empty path. The update
// code compares with the same text, so the two must stay equal.
const QString kNoConfigFile = QStringLiteral("Select a file...");

QString lowerType(const EngineModel& engine)
{
    return engine.type.toLower();
}

bool isMySQLFamily(const EngineModel& engine)
{
    const QString type = lowerType(engine);
    return type == QLatin1String("mysql") || type == QLatin1String("mariadb");
}

// QChar::isSpace accepts these characters too, so trimmedOfBlanks needs this test to stop at them.
bool isLineTerminator(QChar c)
{
    return c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == QChar(0x85) || c == QChar(0x2028)
        || c == QChar(0x2029);
}

// Spaces (of any kind) and tabs, but not line terminators.
QString trimmedOfBlanks(const QString& text)
{
    // For " mysql" followed by a newline, begin moves to 1 and end stays at 7, so the newline is
    // kept and engineType finds no match. For text of blanks alone, begin reaches end and the
    // slice is empty.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].isSpace() && !isLineTerminator(text[begin]))
        ++begin;
    while (end > begin && text[end - 1].isSpace() && !isLineTerminator(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

bool equalIgnoringCase(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

QString modifiedText(const QDateTime& modified)
{
    return modified.toUTC().toString(Qt::ISODate);
}

} // namespace

QList<MCPServerActions::Server> MCPServerActions::allServers(bool includeHomebrew)
{
    // The order matters to find, which returns the first server whose id matches: saved engines
    // come before unmanaged folders, and those before Homebrew's services.
    QList<Server> servers;
    for (const auto& engine : FileService::loadEngines())
        servers.append({ engine, Group::services });
    for (const auto& engine : FileService::enginesIncludingUnmanaged())
        servers.append({ engine, Group::unmanaged });
    if (includeHomebrew) {
        for (const auto& engine : HomebrewService::listServices())
            servers.append({ engine, Group::homebrew });
    }
    return servers;
}

MCPServerActions::Server MCPServerActions::find(const QString& reference, bool includeHomebrew)
{
    const QString wanted = reference.trimmed();
    if (wanted.isEmpty())
        throw MCPToolError(QStringLiteral("Give the server's id or name, as list_servers shows them."));
    const QList<Server> servers = allServers(includeHomebrew);
    // Ids get a full pass before any name is looked at, so a server named like another server's id
    // can't be picked in its place.
    for (const Server& server : servers) {
        if (equalIgnoringCase(server.engine->id, wanted))
            return server;
    }
    // Names needn't be unique, so all matches are gathered. One match is the answer; with two or
    // more, acting on the first could hit the wrong server, so the error lists their ids.
    QList<Server> named;
    for (const Server& server : servers) {
        if (equalIgnoringCase(server.engine->name, wanted))
            named.append(server);
    }
    if (named.isEmpty())
        throw MCPToolError(QStringLiteral("No server is called \"%1\". Call list_servers to see their ids and names.")
                               .arg(wanted));
    if (named.size() == 1)
        return named.first();
    QStringList listed;
    for (const Server& server : named)
        listed.append(server.engine->id + QStringLiteral(" (") + server.engine->type + u' ' + server.engine->version
            + u')');
    // Both values go into one arg call, which fills the places in a single pass. With chained
    // calls, a "%2" inside the wanted name would be replaced as well.
    throw MCPToolError(QStringLiteral("Several servers are named \"%1\": %2. Use one's id.")
                           .arg(wanted, listed.join(QStringLiteral(", "))));
}

std::shared_ptr<EngineModel> MCPServerActions::ownServer(const QString& reference, const QString& verb)
{
    // Homebrew's services are searched too, so that a reference to one gets the refusal below
    // rather than the claim that no such server exists.
    const Server server = find(reference, true);
    switch (server.group) {
    case Group::services:
        return server.engine;
    case Group::unmanaged:
        throw MCPToolError(server.engine->name
            + QStringLiteral(" is an unmanaged data folder. Recover it with recover_server before you ") + verb
            + QStringLiteral(" it."));
    case Group::homebrew:
        break;
    }
    throw MCPToolError(server.engine->name + QStringLiteral(" is a Homebrew service: Orvane can only start and stop it."));
}

// Maps loose spellings to the type names used elsewhere: "PG " gives PostgreSQL, and "mysql" gives
// whatever spelling engineTypes has for it. Unknown text gives nothing, so the caller decides how
// to refuse it.
std::optional<QString> MCPServerActions::engineType(const QString& text)
{
    const QString wanted = trimmedOfBlanks(text).toLower();
    if (wanted == QLatin1String("postgres") || wanted == QLatin1String("pg"))
        return QStringLiteral("PostgreSQL");
    if (wanted == QLatin1String("es"))
        return QStringLiteral("Elasticsearch");
    if (wanted == QLatin1String("mongo"))
        return QStringLiteral("MongoDB");
    for (const QString& type : engineTypes()) {
        if (type.toLower() == wanted)
            return type;
    }
    return std::nullopt;
}

// Gives a JSON number for an integer with an optional sign, and the unchanged text for everything
// else, so an odd stored port still shows as it is. "3306" becomes 3306, while "-", "33a" and an
// empty port stay strings.
QJsonValue MCPServerActions::portValue(const QString& port)
{
    qsizetype digits = 0;
    if (!port.isEmpty() && (port[0] == u'+' || port[0] == u'-'))
        digits = 1;
    // False for an empty port and for a lone sign, where no digit follows.
    bool allDigits = digits < port.size();
    for (qsizetype i = digits; i < port.size() && allDigits; ++i)
        allDigits = port[i] >= u'0' && port[i] <= u'9';
    // The digit check comes first because toLongLong ignores surrounding whitespace and would
    // accept " 3306". Text of digits too large for 64 bits fails the conversion and stays text.
    if (allDigits) {
        bool ok = false;
        const qint64 number = port.toLongLong(&ok);
        if (ok)
            return QJsonValue(number);
    }
    return port;
}

bool MCPServerActions::hasConfigFile(const EngineModel& engine)
{
    return !engine.configPath.isEmpty() && engine.configPath != kNoConfigFile;
}

// A caller that already knows the status passes it in. Without it, a saved engine is asked for its
// live status, a Homebrew service shows its stored one and a data folder shows "unmanaged". The
// full flag matters for saved engines alone, since the other groups return early.
QJsonObject MCPServerActions::describe(
    const EngineModel& engine, Group group, const std::optional<QString>& status, bool full)
{
    if (group == Group::homebrew) {
        return QJsonObject { { QStringLiteral("id"), engine.id }, { QStringLiteral("name"), engine.name },
            { QStringLiteral("type"), QStringLiteral("Homebrew") }, { QStringLiteral("group"), rawValue(group) },
            { QStringLiteral("status"), status.value_or(engine.status) } };
    }
    if (group == Group::unmanaged) {
        return QJsonObject { { QStringLiteral("id"), engine.id }, { QStringLiteral("name"), engine.name },
            { QStringLiteral("type"), engine.type }, { QStringLiteral("version"), engine.version },
            { QStringLiteral("group"), rawValue(group) },
            { QStringLiteral("status"), status.value_or(QStringLiteral("unmanaged")) },
            { QStringLiteral("port"), portValue(engine.port) }, { QStringLiteral("data_folder"), engine.dbPath },
            { QStringLiteral("note"),
                QStringLiteral("This data folder has no entry in Orvane's list. recover_server adds it back.") } };
    }

    // The status uses a conditional rather than value_or, which would evaluate liveStatus even
    // when the status was given. binaries_installed needs both a recorded path and something at
    // that path on disk.
    QJsonObject description { { QStringLiteral("id"), engine.id }, { QStringLiteral("name"), engine.name },
        { QStringLiteral("type"), engine.type }, { QStringLiteral("version"), engine.version },
        { QStringLiteral("group"), rawValue(group) },
        { QStringLiteral("status"), status ? *status : SystemService::liveStatus(engine) },
        { QStringLiteral("port"), portValue(engine.port) }, { QStringLiteral("data_folder"), engine.dbPath },
        { QStringLiteral("start_on_login"), engine.autoStartup },
        { QStringLiteral("binaries_installed"), !engine.binaries.isEmpty() && QFileInfo::exists(engine.binaries) } };
    if (const auto pending = SystemService::pendingAction(engine))
        description.insert(QStringLiteral("pending_change"), *pending);
    // The full form states a missing config file as null; the short form leaves the key out.
    if (hasConfigFile(engine))
        description.insert(QStringLiteral("config_file"), engine.configPath);
    else if (full)
        description.insert(QStringLiteral("config_file"), QJsonValue::Null);
    if (isMySQLFamily(engine)) {
        description.insert(QStringLiteral("socket_path"), ClientLauncher::socketPath(engine));
        description.insert(QStringLiteral("disable_binlog"), engine.disableBinLog);
    }
    if (const auto failure = EngineDiagnostics::lastFailure(engine))
        description.insert(QStringLiteral("last_error"), *failure);
    if (!full)
        return description;

    description.insert(QStringLiteral("binaries_folder"), engine.binaries);
    description.insert(QStringLiteral("connection"), connectionInfo(engine));
    description.insert(QStringLiteral("environment_command"), ClientLauncher::terminalExports(engine));
    // log_file is left out when there is no startup log path, while log_files is always in the
    // full form, if need be as an empty array.
    if (const auto log = EngineDiagnostics::startupLogPath(engine))
        description.insert(QStringLiteral("log_file"), *log);
    QJsonArray logFiles;
    for (const auto& file : EngineDiagnostics::logFiles(engine)) {
        logFiles.append(QJsonObject { { QStringLiteral("file"), file.name }, { QStringLiteral("size"), file.size },
            { QStringLiteral("modified"), modifiedText(file.modified) } });
    }
    description.insert(QStringLiteral("log_files"), logFiles);
    description.insert(QStringLiteral("launch"), launchInfo(engine));
    return description;
}

QJsonObject MCPServerActions::connectionInfo(const EngineModel& engine)
{
    QJsonObject connection { { QStringLiteral("host"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("port"), portValue(engine.port) } };
    // The user and password entries are added for PostgreSQL, MySQL and MariaDB; other types get
    // just the host, the port and, where one can be built, the URL.
    const QString type = lowerType(engine);
    const bool postgres = type == QLatin1String("postgresql");
    if (postgres || isMySQLFamily(engine)) {
        connection.insert(QStringLiteral("user"), postgres ? QStringLiteral("postgres") : QStringLiteral("root"));
        connection.insert(QStringLiteral("password"), QString());
    }
    if (postgres)
        connection.insert(QStringLiteral("database"), QStringLiteral("postgres"));
    if (isMySQLFamily(engine))
        connection.insert(QStringLiteral("socket"), ClientLauncher::socketPath(engine));
    if (const auto url = ClientLauncher::connectionURL(engine); url)
        connection.insert(QStringLiteral("url"), *url);
    if (hasConfigFile(engine))
        connection.insert(QStringLiteral("note"), QStringLiteral("The server has a custom config file, which can change these."));
    return connection;
}

QJsonObject MCPServerActions::launchInfo(const EngineModel& engine)
{
    const std::optional<QString> label = EngineDiagnostics::agentLabel(engine);
    // Without a label there is no agent to point at, so "launch" becomes an empty object in the
    // description.
    if (!label)
        return {};
    // The plist lies in the data folder and is named after the label. The command needs the user
    // id because launchd keeps a login session's agents in the domain gui/<uid>: user 501 and
    // label x give "launchctl print gui/501/x".
    QJsonObject launch { { QStringLiteral("launchd_label"), *label },
        { QStringLiteral("plist"), engine.dbPath + u'/' + *label + QStringLiteral(".plist") },
        { QStringLiteral("inspect_command"),
            QStringLiteral("launchctl print gui/%1/%2").arg(QString::number(::getuid()), *label) } };
    QString note = QStringLiteral("Orvane writes the plist, with the command line the server runs with, each time it "
                                  "starts the server, so edits to it don't last: change settings with update_server, "
                                  "such as config_file.");
    if (lowerType(engine) == QLatin1String("elasticsearch")) {
        launch.insert(QStringLiteral("config_folder"), engine.dbPath + QStringLiteral("/config"));
        note += QStringLiteral(" Elasticsearch reads its config folder, where a config_file replaces "
                               "elasticsearch.yml at each start.");
    }
    launch.insert(QStringLiteral("note"), note);
    return launch;
}
