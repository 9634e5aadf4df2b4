/*
 * Adds this program's MCP bridge to coding agents or removes it, and keeps the entry status of
 * each agent for a view to show. apply() starts one change on a background queue, where perform()
 * either edits the agent's settings file or runs the agent's own command-line tool. The result
 * returns to the main queue in finish(), which stores the outcome and calls refresh() to read all
 * statuses again. Members are written on the main queue, so the pending change needs no lock of
 * its own, and apply() belongs there too.
 */
#include "settings/MCPAgentSetup.h"

#include "platform/core/UserError.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <mutex>

#include <sys/stat.h>

namespace {

const QString busyMessage = QStringLiteral("Another coding agent is being configured. Try again in a moment.");

// A command adds or replaces the entry, while nullopt removes it. Whether the file exists has to
// be checked before setEntry(), since afterwards a new file looks like an old one.
CodingAgentCLI::Result fromSettingsFile(const CodingAgent& agent, const AgentSettingsFile& file,
    const std::optional<QString>& command, const QString& successMessage)
{
    // GitHub Copilot CLI keeps its folder and settings file private to the account, and so does the product
    // when it is the first to make them.
    const bool privateFile = agent.value() == CodingAgent::Case::copilot && !QFileInfo::exists(file.file());
    // Removal never creates the folder. Mode 0700 applies only to a folder made here, and mkdir
    // makes just the last level of the path.
    if (privateFile && command) {
        const QString folder = QFileInfo(file.file()).path();
        if (!QFileInfo::exists(folder))
            ::mkdir(QFile::encodeName(folder).constData(), 0700);
    }
    try {
        file.setEntry(QString::fromLatin1(MCPAgentSetup::entryName), command, {});
    } catch (const UserError& error) {
        return { false, error.message() };
    }
    // Only a file that was absent at the start is narrowed to owner read and write.
    if (privateFile && command)
        QFile::setPermissions(file.file(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return { true, successMessage };
}

} // namespace

std::shared_ptr<MCPAgentSetup> MCPAgentSetup::create()
{
    // The object must be owned by a shared_ptr, because apply() calls shared_from_this(), which
    // throws without such an owner.
    return std::shared_ptr<MCPAgentSetup>(new MCPAgentSetup);
}

QString MCPAgentSetup::bridgeCommandPath()
{
    return Paths::mainBundle() + QStringLiteral("/Contents/MacOS/orvane-mcp");
}

void MCPAgentSetup::notify() const
{
    if (onChange)
        onChange();
}

void MCPAgentSetup::refresh(std::function<void()> completion)
{
    const QString command = bridgeCommandPath();
    std::weak_ptr<MCPAgentSetup> weak = weak_from_this();
    dispatch::global(dispatch::QoS::userInitiated, [weak, command, completion = std::move(completion)] {
        const QString home = Paths::home();
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QHash<CodingAgent, CodingAgentEntry> entries;
        for (const CodingAgent& agent : CodingAgent::allCases())
            entries.insert(agent, agent.entryStatus(QString::fromLatin1(entryName), command, {}, home, environment));
        // Results are handed over on the main queue. If the object is gone by then, the completion
        // is not called either.
        dispatch::main([weak, entries, completion] {
            const auto self = weak.lock();
            if (!self)
                return;
            self->m_entries = entries;
            self->notify();
            if (completion)
                completion();
        });
    });
}

void MCPAgentSetup::apply(const CodingAgent& agent, bool removing)
{
    // m_change stays set until the refresh after the change is done, so a second request in that
    // time is ignored.
    if (m_change)
        return;
    m_change = Change { agent, removing };
    m_outcome.reset();
    notify();
    const QString command = bridgeCommandPath();
    std::weak_ptr<MCPAgentSetup> weak = weak_from_this();
    // The change runs to its end even when the view goes away meanwhile; only its report is dropped.
    const std::shared_ptr<const MCPAgentSetup> self = shared_from_this();
    dispatch::global(dispatch::QoS::userInitiated, [self, weak, agent, removing, command] {
        // m_performer, when set, replaces perform(). It is read on the background queue, so it
        // must not be reassigned while a change runs.
        const CodingAgentCLI::Result result = self->m_performer ? self->m_performer(agent, removing, command, {})
                                                                : self->perform(agent, removing, command, {});
        dispatch::main([weak, result] {
            if (const auto model = weak.lock())
                model->finish(result.succeeded, result.message);
        });
    });
}

CodingAgentCLI::Result MCPAgentSetup::perform(
    const CodingAgent& agent, bool removing, const QString& command, const QStringList& args) const
{
    const QString name = QString::fromLatin1(entryName);
    // Only adding needs the bridge, so an entry can still be removed after the bridge is gone.
    if (!removing) {
        const QFileInfo bridge(command);
        if (!bridge.isFile() || !bridge.isExecutable())
            return { false, QStringLiteral("Orvane's MCP bridge is missing. Reinstall Orvane, then try again.") };
    }
    const QString successMessage = removing
        ? QStringLiteral("Orvane was removed from %1. Restart the agent to stop using it.").arg(agent.displayName())
        : QStringLiteral("Orvane was added to %1. Restart the agent to load its tools.").arg(agent.displayName());
    const QString home = Paths::home();
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    // m_change guards one object only; this lock is shared through CodingAgentCLI. It is tried
    // rather than waited for, and held until return so that removing and adding again count as one
    // step.
    std::unique_lock guard(CodingAgentCLI::lock(), std::try_to_lock);
    if (!guard.owns_lock())
        return { false, busyMessage };

    if (const auto file = agent.settingsFile(home, environment))
        return fromSettingsFile(
            agent, *file, removing ? std::nullopt : std::optional<QString>(command), successMessage);

    const auto runTool = [&](const QStringList& arguments, const QString& action) {
        return CodingAgentCLI::run(agent, arguments, home, environment, successMessage, m_toolBudget, action);
    };
    if (removing)
        return runTool(agent.cliRemoveArguments(name), QStringLiteral("could not remove Orvane"));
    // The tools refuse to add a name they already have, so an earlier entry goes first.
    if (agent.entryStatus(name, std::nullopt, {}, home, environment) != CodingAgentEntry::missing) {
        const auto removed
            = runTool(agent.cliRemoveArguments(name), QStringLiteral("could not remove the earlier Orvane"));
        // The removal step carries the final "was added" message, so its result is passed on only
        // when it failed.
        if (!removed.succeeded)
            return removed;
    }
    return runTool(agent.cliAddArguments(name, command, args), QStringLiteral("could not add Orvane"));
}

void MCPAgentSetup::finish(bool succeeded, const QString& message)
{
    // The second field means failure: a result of false with the busy message is stored as that
    // message and true.
    m_outcome = Outcome { message, !succeeded };
    std::weak_ptr<MCPAgentSetup> weak = weak_from_this();
    // Observers are told twice: first with the new entries while the change is still pending, then
    // once it is cleared.
    refresh([weak] {
        if (const auto self = weak.lock()) {
            self->m_change.reset();
            self->notify();
        }
    });
}
