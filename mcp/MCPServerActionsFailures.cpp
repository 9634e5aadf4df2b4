/*
 * Turns an engine's result code into the text an agent reads. failureText picks the sentence for
 * the code and returns nothing for a success. For a failed start it adds failureDetails, which
 * joins the recorded reason and a log excerpt. For a taken port it asks who listens there and
 * searches the saved engines for the same port.
 */
#include "mcp/MCPServerActions.h"

#include "control/EngineDiagnostics.h"
#include "records/FileService.h"

namespace {

constexpr int kLogLines = 20;

QString logExcerpt(const std::pair<QString, QString>& log)
{
    return QStringLiteral("The last lines of its log ") + log.first + QStringLiteral(":\n") + log.second;
}

QString ownerPart(const EngineModel& engine)
{
    // portValue gives a number only for plain integer text, so a port such as "abc" stays a string
    // and skips the lookup. The range is checked before narrowing to int.
    const QJsonValue port = MCPServerActions::portValue(engine.port);
    if (port.isDouble() && port.toInteger() > 0 && port.toInteger() <= 65535) {
        if (const auto owners = EngineDiagnostics::portOwners(int(port.toInteger())); owners && !owners->isEmpty())
            return *owners + QStringLiteral(" listens on it");
    }
    return QStringLiteral("something else listens on it");
}

QString sharingPart(const EngineModel& engine)
{
    QStringList sharing;
    for (const auto& other : FileService::loadEngines()) {
        // The loaded list can hold this engine too; without the id check it would be named as its
        // own rival.
        if (other->id != engine.id && other->port == engine.port)
            sharing.append(other->name);
    }
    if (sharing.isEmpty())
        return {};
    return QStringLiteral(" Orvane's ") + sharing.join(QStringLiteral(", ")) + QStringLiteral(" uses it too.");
}

} // namespace

QString MCPServerActions::failureDetails(const EngineModel& engine)
{
    QStringList paragraphs;
    if (const auto reason = EngineDiagnostics::lastFailure(engine))
        paragraphs.append(QStringLiteral("Why: ") + *reason);
    // One of the two branches adds a paragraph, so the details are never empty, even without a
    // recorded reason.
    if (const auto log = EngineDiagnostics::failureLog(engine, kLogLines))
        paragraphs.append(logExcerpt(*log));
    else
        paragraphs.append(QStringLiteral("Its logs didn't change. read_app_log shows Orvane's own log."));
    return paragraphs.join(QStringLiteral("\n\n"));
}

std::optional<QString> MCPServerActions::failureText(EngineError result, const EngineModel& engine)
{
    const QString& name = engine.name;
    switch (result) {
    case EngineError::noBinaries:
    case EngineError::failed:
        return name + QStringLiteral(" (") + engine.type + u' ' + engine.version + QStringLiteral(") didn't start.\n\n")
            + failureDetails(engine);
    case EngineError::portInUse:
        // ownerPart brings no full stop, while sharingPart brings its own leading space and stop,
        // so an empty sharingPart leaves the sentences intact.
        return name + QStringLiteral(" couldn't listen on port ") + engine.port + QStringLiteral(": ") + ownerPart(engine)
            + u'.' + sharingPart(engine) + QStringLiteral(" Stop that, or give ") + name
            + QStringLiteral(" another port with update_server.");
    case EngineError::invalidPort:
        return name + QStringLiteral(" has an invalid port. Use a port from 1 to 65535 (update_server).");
    case EngineError::cancelled:
        return name + QStringLiteral(" no longer exists.");
    case EngineError::operationInProgress:
        return QStringLiteral("Another start, stop or change is under way for ") + name
            + QStringLiteral(". Wait for it to finish, then try again.");
    // This counts as a failure for the caller although the process keeps running.
    case EngineError::readinessTimedOut: {
        QString text = name
            + QStringLiteral(" is still starting: its process runs but doesn't accept connections yet, as during a long "
                             "recovery. Orvane keeps it running; get_server shows status unready until it's ready. "
                             "read_server_log shows its progress, and stop_server stops it.");
        if (const auto log = EngineDiagnostics::failureLog(engine, kLogLines))
            text += QStringLiteral("\n\n") + logExcerpt(*log);
        return text;
    }
    case EngineError::ok:
        break;
    }
    return std::nullopt;
}
