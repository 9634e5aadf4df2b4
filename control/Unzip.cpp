/*
 * Turns a tool's run outcome into an error text or nothing, where the order of the checks decides
 * which evidence wins.
 */
#include "control/Unzip.h"

#include "platform/paths/Paths.h"

std::optional<QString> Unzip::toolFailure(
    const QString& program, const QString& toolName, const ProcessRunner::Outcome& outcome)
{
    if (!outcome.started)
        return QStringLiteral("The program %1 could not be run").arg(program);
    if (outcome.exitedNormally() && outcome.exitStatus == 0)
        return std::nullopt;
    const QString message = QString::fromUtf8(outcome.standardError).trimmed();
    // Text on standard error wins over a timeout or signal, so a killed tool that printed
    // something reports that text.
    if (!message.isEmpty())
        return message;
    if (outcome.timedOut || outcome.terminatingSignal != 0)
        return QStringLiteral("%1 was ended by signal %2").arg(toolName).arg(outcome.terminatingSignal);
    return QStringLiteral("%1 exited with status %2").arg(toolName).arg(outcome.exitStatus);
}
