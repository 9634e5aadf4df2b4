/*
 * Starts and stops servers and answers with JSON, or throws an MCPToolError with the reason.
 * Homebrew's services are handed to Homebrew. For a saved engine, the busy state and live status
 * are checked, beginBusy claims the engine, and the work runs under waitForResult, after an
 * install of the binaries where they are needed. The work releases the claim before it reports.
 * When the wait ends first, the call answers that the action is in progress and the work goes on.
 */
#include "mcp/MCPServerActions.h"

#include "app/HomebrewService.h"
#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "records/FileService.h"

#include <QFileInfo>

namespace {

// What the start and stop work report: nothing on success, else the text the action throws.
using Outcome = std::optional<QString>;

bool binariesExist(const EngineModel& engine)
{
    return !engine.binaries.isEmpty() && QFileInfo::exists(engine.binaries);
}

QJsonObject homebrewAction(const std::shared_ptr<EngineModel>& engine, const QString& verb)
{
    // Any verb other than "start" takes the stop path.
    const bool starting = verb == QLatin1String("start");
    // The result of the run is dropped on purpose of the listing below: the answer carries the
    // status Homebrew shows afterwards, not the command's own outcome.
    static_cast<void>(HomebrewService::run(
        starting ? HomebrewService::startArguments(engine->name) : HomebrewService::stopArguments(engine->name)));
    HomebrewService::EngineList services;
    if (starting)
        HomebrewService::listServicesForStart(services);
    else
        HomebrewService::listServicesForStop(services);
    // Stays "unknown" when the service is no longer in the listing.
    QString status = QStringLiteral("unknown");
    for (const auto& service : services) {
        if (service->id == engine->id) {
            status = service->status;
            break;
        }
    }
    MCPServerActions::refreshList();
    return QJsonObject {
        { QStringLiteral("server"),
            MCPServerActions::describe(*engine, MCPServerActions::Group::homebrew, status, false) },
        { QStringLiteral("message"), QStringLiteral("Asked Homebrew to ") + verb + u' ' + engine->name + u'.' },
    };
}

// Runs the step at once, or after the binaries were installed; a failed install ends the work with its message.
void afterInstallIfNeeded(const std::shared_ptr<EngineModel>& work, bool needsInstall,
    const std::function<void(Outcome)>& report, const std::function<void()>& step)
{
    if (!needsInstall) {
        step();
        return;
    }
    // The callback holds everything by value, since an install can outlast the call that asked for
    // it.
    MCPServerActions::installThen(work, [work, report, step](const std::optional<QString>& failure) {
        if (!failure) {
            step();
            return;
        }
        // Normally the step releases the claim. A failed install skips the step, so without this
        // line the engine would stay marked busy.
        MCPServerActions::endBusy(work->id);
        report(failure);
    });
}

QString agentBusyText(const EngineModel& engine)
{
    return engine.name + QStringLiteral(" is already being started or stopped by an agent.");
}

} // namespace

MCPServerActions::Server MCPServerActions::findAgain(const std::shared_ptr<EngineModel>& engine, Group group)
{
    try {
        // The search goes by id, so the server is found under a changed name too, and the answer
        // describes the record as it is now. Homebrew is left out, as its actions return before
        // this point.
        return find(engine->id, false);
    } catch (const MCPToolError&) {
        // Removed meanwhile: the description of what the action worked on is still the truest answer.
        return { engine, group };
    }
}

EngineError MCPServerActions::lockedStart(const EngineModel& engine)
{
    return SystemService::guardedStart(engine);
}

EngineError MCPServerActions::lockedStop(const EngineModel& engine)
{
    return SystemService::guardedStop(engine);
}

void MCPServerActions::installThen(
    const std::shared_ptr<EngineModel>& engine, std::function<void(const std::optional<QString>& failure)> next)
{
    // The installer is called on the main queue, but its result moves to a global queue, because
    // next may go on to a start or stop that would hold up the main queue.
    dispatch::main([engine, next = std::move(next)] {
        SystemService::installEngineBinaries(
            engine, [](int) {}, [next](bool success, const QString& message) {
                // A failure with an empty message still counts as one, because the optional is
                // set.
                const std::optional<QString> failure = success ? std::nullopt : std::optional(message);
                dispatch::global(dispatch::QoS::userInitiated, [next, failure] { next(failure); });
            });
    });
}

QJsonObject MCPServerActions::startServer(const std::shared_ptr<EngineModel>& engine, Group group, double waitSeconds)
{
    if (group == Group::homebrew)
        return homebrewAction(engine, QStringLiteral("start"));
    if (group == Group::unmanaged)
        throw MCPToolError(
            engine->name + QStringLiteral(" is an unmanaged data folder. Recover it with recover_server first."));

    // This check supplies the more precise text but claims nothing. Two calls can both pass it;
    // beginBusy below decides which one goes on.
    if (const auto busy = busyMessage(*engine))
        throw MCPToolError(*busy);
    const QString status = SystemService::liveStatus(*engine);
    // Only "started" ends the call here; any other status goes on to a start.
    if (status == QLatin1String("started"))
        return QJsonObject { { QStringLiteral("server"), describe(*engine, group, status, true) },
            { QStringLiteral("message"), engine->name + QStringLiteral(" is already running.") } };
    // Must come before beginBusy: a throw after the claim would leave the engine marked busy.
    if (EngineDiagnostics::dataFolderHasForeignContent(*engine))
        throw MCPToolError(engine->name + QStringLiteral("'s data folder ") + engine->dbPath
            + QStringLiteral(" has files in it but no ") + engine->type
            + QStringLiteral(" data yet, so Orvane can't set the server up there. Move those files out of the folder "
                             "and start it again. Starting it from Orvane's window instead offers to move the whole "
                             "folder to the Trash."));
    if (!beginBusy(engine->id))
        throw MCPToolError(agentBusyText(*engine));

    // The work keeps its own copy: the caller's record may be gone when a late start ends.
    const std::shared_ptr<EngineModel> work = engine->copy();
    // The nested optional tells three cases apart: no outer value means the wait ran out, an empty
    // inner one means success, and an inner text is the failure.
    const auto outcome = waitForResult<Outcome>(waitSeconds, [work](std::function<void(Outcome)> report) {
        const auto startLocked = [work, report] {
            const EngineError result = lockedStart(*work);
            // The claim ends and the list is refreshed before the report wakes the caller, so an
            // agent that acts on the answer at once isn't refused because of this finished start.
            endBusy(work->id);
            refreshList();
            report(failureText(result, *work));
        };
        afterInstallIfNeeded(work, !binariesExist(*work), report, startLocked);
    });

    if (!outcome) {
        return inProgress(binariesExist(*engine)
                ? engine->name + QStringLiteral(" is still starting. Call get_server to see when it's started.")
                : engine->name
                    + QStringLiteral(" is still downloading its binaries. Call get_server to see when it's started."));
    }
    if (*outcome)
        throw MCPToolError(**outcome);
    const Server server = findAgain(engine, group);
    // No status is passed, so describe asks for the live one after the start.
    return QJsonObject { { QStringLiteral("server"), describe(*server.engine, server.group, std::nullopt, true) },
        { QStringLiteral("message"), engine->name + QStringLiteral(" is running.") } };
}

QJsonObject MCPServerActions::stopServer(const std::shared_ptr<EngineModel>& engine, Group group, double waitSeconds)
{
    if (group == Group::homebrew)
        return homebrewAction(engine, QStringLiteral("stop"));
    if (group == Group::unmanaged)
        throw MCPToolError(engine->name + QStringLiteral(" is an unmanaged data folder: it isn't running."));

    if (const auto busy = busyMessage(*engine))
        throw MCPToolError(*busy);
    const QString status = SystemService::liveStatus(*engine);
    // A server that is still starting isn't "stopped", so it goes on and can be stopped.
    if (status == QLatin1String("stopped"))
        return QJsonObject { { QStringLiteral("server"), describe(*engine, group, status, false) },
            { QStringLiteral("message"), engine->name + QStringLiteral(" isn't running.") } };
    if (!beginBusy(engine->id))
        throw MCPToolError(agentBusyText(*engine));

    const std::shared_ptr<EngineModel> work = engine->copy();
    const auto outcome = waitForResult<Outcome>(waitSeconds, [work](std::function<void(Outcome)> report) {
        const auto stopLocked = [work, report] {
            const EngineError result = lockedStop(*work);
            endBusy(work->id);
            refreshList();
            // failureText words most results as a failed start, which would mislead here. The text
            // for an operation in progress fits a stop as well, so that one is reused.
            if (result == EngineError::ok)
                report(std::nullopt);
            else if (result == EngineError::operationInProgress)
                report(failureText(result, *work));
            else
                report(work->name + QStringLiteral(" didn't stop.\n\n") + failureDetails(*work));
        };
        // PostgreSQL is stopped with its own pg_ctl, which has to be there.
        const bool needsInstall = work->type.toLower() == QLatin1String("postgresql") && !binariesExist(*work);
        // Other types, and PostgreSQL with its binaries present, run the stop at once.
        afterInstallIfNeeded(work, needsInstall, report, stopLocked);
    });

    if (!outcome)
        return inProgress(engine->name + QStringLiteral(" is still stopping. Call get_server to see when it's stopped."));
    if (*outcome)
        throw MCPToolError(**outcome);
    const Server server = findAgain(engine, group);
    return QJsonObject { { QStringLiteral("server"), describe(*server.engine, server.group, std::nullopt, false) },
        { QStringLiteral("message"), engine->name + QStringLiteral(" stopped.") } };
}
