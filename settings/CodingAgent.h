#pragma once

#include "settings/AgentSettingsFile.h"
#include "settings/CodingAgentEntry.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// One of the supported coding agents: its identifier and name, where its MCP servers are kept, and the
// argument lists of its own command-line tool.
class CodingAgent {
public:
    enum class Case { claude, codex, grok, antigravity, cursor, vscode, cline, kilo, opencode, devin, kiro, copilot,
                      droid, augment };

    constexpr CodingAgent(Case c) : m_case(c) {}
    // Exactly the identifiers, compared case-sensitively.
    static std::optional<CodingAgent> fromRawValue(const QString& rawValue);
    static const QList<CodingAgent>& allCases();
    // The agents shown as rows of their own, and those listed together, in display order.
    static const QList<CodingAgent>& setupRows();
    static const QList<CodingAgent>& otherAgents();

    Case value() const { return m_case; }
    QString rawValue() const;
    QString displayName() const;

    // The JSON settings file the product edits, or nothing for the agents set up through their own tool.
    std::optional<AgentSettingsFile> settingsFile(const QString& home, const QProcessEnvironment& environment) const;
    std::optional<AgentSettingsFile> settingsFile() const;
    QStringList cliAddArguments(const QString& name, const QString& command, const QStringList& args) const;
    QStringList cliRemoveArguments(const QString& name) const;

    // Whether the entry is there and runs the command; never fails, as whatever cannot be read counts as
    // missing. Without a command it answers only current or missing.
    CodingAgentEntry entryStatus(const QString& name, const std::optional<QString>& command, const QStringList& args,
                                 const QString& home, const QProcessEnvironment& environment) const;
    CodingAgentEntry entryStatus(const QString& name, const std::optional<QString>& command,
                                 const QStringList& args) const;

    // The fallback for a config.toml that does not parse: a header line for the entry's table.
    static bool tomlHasServerHeader(const QString& text, const QString& name);

    bool operator==(const CodingAgent&) const = default;

private:
    // The file read for the agents that keep their servers through their own tool.
    std::optional<QString> toolOwnedFile(const QString& home, const QProcessEnvironment& environment) const;

    Case m_case;
};

inline size_t qHash(const CodingAgent& agent, size_t seed = 0) { return qHash(agent.rawValue(), seed); }
