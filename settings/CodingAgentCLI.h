#pragma once

#include "settings/CodingAgent.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <mutex>
#include <optional>

// Running the command-line tools of the agents that keep their MCP servers themselves (Claude Code, Codex,
// Grok Build): finding the tool, running it under a time budget with a bounded tail of its output, and turning
// the run into a message for the user. Runs block the calling background thread.
namespace CodingAgentCLI {

struct Result {
    bool succeeded = false;
    QString message;
};

inline constexpr int outputTailLimit = 16384;
inline constexpr int messageCharacterLimit = 800;

// The one lock that keeps agent configuration changes of the process apart; taken without waiting by the
// setup model only.
std::mutex& lock();

// The ordered folders searched for the tools: PATH, then the usual per-user and system install folders, then
// the Node version managers' folders (newest version first); absolute entries only, each once.
QStringList searchPath(const QString& home, const QProcessEnvironment& environment);
// The agent's executable: the first executable file among the search path's candidates and the desktop
// applications' own copies of the tool.
std::optional<QString> locate(const CodingAgent& agent, const QStringList& searchPath, const QString& home);

// Runs the tool with an argument vector (never a shell) in its own process group; at the end of the budget the
// whole group is asked to terminate and killed 0.1 s later.
Result run(const CodingAgent& agent, const QStringList& arguments, const QString& home,
    const QProcessEnvironment& environment, const QString& successMessage, std::chrono::milliseconds timeout,
    const QString& action);

// The user-visible message of a failed run from the tail of its output.
QString failureMessage(const CodingAgent& agent, const QString& action, const QByteArray& tail, int status);

// Descending under numeric comparison of the last path component (20.1.0 before 9.11.2).
void sortNewestFirst(QStringList& names);

} // namespace CodingAgentCLI
