/*
 * Converts server groups to and from their text names and holds the small operations the other
 * actions share. The busy ids sit in one process-wide guarded set, and the three busy functions
 * reach it under its lock. A caller marks an id with beginBusy, works only if that returned true,
 * and then releases it with endBusy.
 */
#include "mcp/MCPServerActions.h"

#include "control/SystemService.h"
#include "platform/core/Guarded.h"

#include <QSet>

namespace {

Guarded<QSet<QString>>& busyServers()
{
    // Built on first use, and the language makes that first use thread-safe.
    static Guarded<QSet<QString>> servers;
    return servers;
}

} // namespace

QString MCPServerActions::rawValue(Group group)
{
    switch (group) {
    case Group::services:
        return QStringLiteral("services");
    case Group::unmanaged:
        return QStringLiteral("unmanaged");
    case Group::homebrew:
        // Leaves the switch so that the function ends in a return whatever value the enum holds.
        break;
    }
    return QStringLiteral("homebrew");
}

std::optional<MCPServerActions::Group> MCPServerActions::group(const QString& rawValue)
{
    // Reading the names back through rawValue keeps them in one place. A group missing from this
    // list could be written but not parsed.
    for (const Group candidate : { Group::services, Group::unmanaged, Group::homebrew }) {
        // The class name is needed because the parameter hides the function.
        if (rawValue == MCPServerActions::rawValue(candidate))
            return candidate;
    }
    return std::nullopt;
}

const QStringList& MCPServerActions::engineTypes()
{
    static const QStringList types { QStringLiteral("PostgreSQL"), QStringLiteral("MySQL"), QStringLiteral("MariaDB"),
        QStringLiteral("Redis"), QStringLiteral("MongoDB"), QStringLiteral("Elasticsearch") };
    return types;
}

QJsonObject MCPServerActions::inProgress(const QString& message)
{
    return QJsonObject { { QStringLiteral("status"), QStringLiteral("in_progress") },
        { QStringLiteral("message"), message } };
}

bool MCPServerActions::beginBusy(const QString& id)
{
    // Test and insert share one lock, so of two callers racing for an id exactly one gets true.
    return busyServers().withLocked([&](QSet<QString>& servers) {
        if (servers.contains(id))
            return false;
        servers.insert(id);
        return true;
    });
}

void MCPServerActions::endBusy(const QString& id)
{
    busyServers().withLocked([&](QSet<QString>& servers) { servers.remove(id); });
}

bool MCPServerActions::isBusy(const QString& id)
{
    return busyServers().withLocked([&](const QSet<QString>& servers) { return servers.contains(id); });
}

QStringList MCPServerActions::splitVersion(const QString& version)
{
    QStringList pieces;
    QString piece;
    for (const QChar c : version) {
        if (c == u'.' || c == u'_') {
            if (!piece.isEmpty())
                pieces.append(piece);
            piece.clear();
        } else {
            piece.append(c);
        }
    }
    // The last piece has no separator after it. ".5..3" skips the empty pieces and gives 5 and 3.
    if (!piece.isEmpty())
        pieces.append(piece);
    return pieces;
}

QString MCPServerActions::status(const Server& server)
{
    switch (server.group) {
    case Group::services:
        return SystemService::liveStatus(*server.engine);
    case Group::unmanaged:
        return QStringLiteral("unmanaged");
    case Group::homebrew:
        break;
    }
    return server.engine->status;
}

void MCPServerActions::refreshList()
{
    dispatch::main([] { SystemService::postUpdateEngine(); });
}
