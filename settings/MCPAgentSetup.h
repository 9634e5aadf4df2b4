#pragma once

#include "settings/CodingAgent.h"
#include "settings/CodingAgentCLI.h"
#include "settings/CodingAgentEntry.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The model behind the coding-agent block of the MCP settings: where the product's MCP entry is missing,
// current or outdated, and one change at a time (add, update or remove in one agent). File and tool work runs
// in the background; the fields change only on the main thread, and the observer hears of every change.
class MCPAgentSetup : public std::enable_shared_from_this<MCPAgentSetup> {
public:
    struct Change {
        CodingAgent agent;
        bool removing = false;
    };
    struct Outcome {
        QString message;
        bool failed = false;
    };
    using Performer = std::function<CodingAgentCLI::Result(
        const CodingAgent& agent, bool removing, const QString& command, const QStringList& args)>;

    static constexpr const char* entryName = "orvane";
    static constexpr auto toolBudget = std::chrono::seconds(15);

    static std::shared_ptr<MCPAgentSetup> create();

    // An agent without a value counts as missing.
    const QHash<CodingAgent, CodingAgentEntry>& entries() const { return m_entries; }
    CodingAgentEntry entry(const CodingAgent& agent) const { return m_entries.value(agent, CodingAgentEntry::missing); }
    const std::optional<Change>& change() const { return m_change; }
    const std::optional<Outcome>& outcome() const { return m_outcome; }
    std::function<void()> onChange;

    // The bridge command inside the running bundle, taken afresh each time.
    static QString bridgeCommandPath();

    // Re-reads every agent's entry in the background; the completion runs on the main thread after the observer.
    void refresh(std::function<void()> completion = {});
    // Main thread. Does nothing while a change is in flight.
    void apply(const CodingAgent& agent, bool removing);
    // The background body of a change.
    CodingAgentCLI::Result perform(
        const CodingAgent& agent, bool removing, const QString& command, const QStringList& args) const;
    void finish(bool succeeded, const QString& message);

    // Tests replace the background body of a change, or shorten the tools' budget.
    void setPerformerForTesting(Performer performer) { m_performer = std::move(performer); }
    void setToolBudgetForTesting(std::chrono::milliseconds budget) { m_toolBudget = budget; }

private:
    MCPAgentSetup() = default;
    void notify() const;

    QHash<CodingAgent, CodingAgentEntry> m_entries;
    std::optional<Change> m_change;
    std::optional<Outcome> m_outcome;
    Performer m_performer;
    std::chrono::milliseconds m_toolBudget = toolBudget;
};
