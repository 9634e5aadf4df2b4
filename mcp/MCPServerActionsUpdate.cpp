/*
 * Changes the settings of a saved server. updateServer checks each requested value and writes it
 * to a copy, so a refused request leaves the caller's record untouched. It then works out whether
 * a restart is needed and waits while saveChanges passes the copy to FileService on the main
 * queue. The answer describes the server as found again afterwards, or says that the change is
 * still in progress.
 */
#include "mcp/MCPServerActions.h"

#include "control/SystemService.h"
#include "records/FileService.h"

#include <QJsonArray>

namespace {

const QString kNoConfigFile = QStringLiteral("Select a file...");

bool isBlank(const QString& text)
{
    // Empty text counts as blank too, since all_of holds for an empty range.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c == u' ' || c == u'\t'; });
}

} // namespace

QJsonObject MCPServerActions::updateServer(
    const std::shared_ptr<EngineModel>& engine, const Changes& changes, double waitSeconds)
{
    if (!changes.name && !changes.port && !changes.configFile && !changes.socketPath && !changes.disableBinlog
        && !changes.startOnLogin)
        throw MCPToolError(QStringLiteral("Give at least one setting to change."));
    if (const auto busy = busyMessage(*engine))
        throw MCPToolError(*busy);
    // Read before anything is saved: the restart decision and the final message both depend on how
    // the server was before the change.
    const QString status = SystemService::liveStatus(*engine);
    // The round trip through a dictionary gives a separate object, so a throw halfway through the
    // checks below discards the edits made so far.
    const std::shared_ptr<EngineModel> edited = EngineModel::fromDictionary(engine->toDictionary());

    if (changes.name) {
        const QString name = changes.name->trimmed();
        if (name.isEmpty())
            throw MCPToolError(QStringLiteral("A server's name can't be empty."));
        edited->name = name;
    }
    if (changes.port) {
        if (*changes.port < 1 || *changes.port > 65535)
            throw MCPToolError(QStringLiteral("Use a port from 1 to 65535."));
        edited->port = QString::number(*changes.port);
    }
    if (changes.configFile) {
        // Blank text removes the config file; other text goes through configFilePath first.
        const QString path = isBlank(*changes.configFile) ? QString() : configFilePath(*changes.configFile);
        // The placeholder is compared as an empty path. A blank request for an engine that holds
        // it therefore changes nothing, and the stored placeholder stays.
        const QString current = engine->configPath == kNoConfigFile ? QString() : engine->configPath;
        if (path != current)
            edited->configPath = path;
    }
    if (changes.socketPath || changes.disableBinlog) {
        const QString type = engine->type.toLower();
        if (type != QLatin1String("mysql") && type != QLatin1String("mariadb"))
            throw MCPToolError(QStringLiteral("socket_path and disable_binlog are for MySQL and MariaDB servers only."));
        // Blank text clears the stored socket path.
        if (changes.socketPath)
            edited->socketPath = isBlank(*changes.socketPath) ? QString() : expandedTilde(changes.socketPath->trimmed());
        if (changes.disableBinlog)
            edited->disableBinLog = *changes.disableBinlog;
    }
    if (changes.startOnLogin)
        edited->autoStartup = *changes.startOnLogin;

    const bool differ = EngineModel::restartRelevantSettingsDiffer(*engine, *edited);
    // Only a server that was "started" is restarted. One in between, neither started nor stopped,
    // is left stopped after such a change, and the message below says so.
    const bool restart = differ && status == QLatin1String("started");
    const auto outcome = waitForResult<EngineError>(waitSeconds,
        [edited, restart](std::function<void(EngineError)> report) { saveChanges(edited, restart, report); });

    if (!outcome) {
        return inProgress(engine->name + (restart ? QStringLiteral(" is still restarting") : QStringLiteral(" is still stopping"))
            + QStringLiteral(" to apply the change. Call get_server to check."));
    }
    switch (*outcome) {
    case EngineError::ok:
        break;
    case EngineError::cancelled:
        throw MCPToolError(engine->name + QStringLiteral(" was removed meanwhile. Nothing was changed."));
    case EngineError::operationInProgress:
        throw MCPToolError(
            QStringLiteral("Another change is already pending for ") + engine->name + QStringLiteral(". Nothing was changed."));
    default:
        throw MCPToolError(QStringLiteral("Stopping, saving or restarting ") + engine->name + QStringLiteral(" failed.\n\n")
            + failureDetails(*engine));
    }

    // If the server has been removed since the save, the edited copy is described instead.
    const Server server = findAgain(edited, Group::services);
    QString message = QStringLiteral("Saved.");
    if (restart)
        message = QStringLiteral("Saved, and ") + edited->name + QStringLiteral(" restarted to apply it.");
    else if (differ && status != QLatin1String("stopped"))
        message = QStringLiteral("Saved. ") + edited->name + QStringLiteral(" was stopped to apply it: start it when you're ready.");
    QJsonObject result { { QStringLiteral("server"), describe(*server.engine, server.group, std::nullopt, true) },
        { QStringLiteral("message"), message } };
    // Port warnings come after the save and don't undo it. They are looked for whenever a port was
    // given, even the same one.
    if (changes.port) {
        const QStringList warnings = portWarnings(edited->port, edited->id);
        if (!warnings.isEmpty())
            result.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(warnings));
    }
    return result;
}

void MCPServerActions::saveChanges(
    const std::shared_ptr<EngineModel>& edited, bool restart, std::function<void(EngineError)> report)
{
    dispatch::main([edited, restart, report = std::move(report)] {
        FileService::applyChanges(edited, restart, [report](EngineError result) {
            // Refreshing before the report means the list refresh has been asked for by the time
            // the waiting call goes on.
            refreshList();
            report(result);
        });
    });
}
