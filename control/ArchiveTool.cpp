/*
 * Runs one external program to its end, blocking the calling thread with no timeout, and turns the
 * Outcome into a reason fit for the user, or nothing.
 */
#include "control/ArchiveTool.h"

#include <QProcess>

ArchiveTool::Outcome ArchiveTool::run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    Outcome outcome;
    // When the program cannot start, the defaults stand: started false and exitStatus -1.
    if (!process.waitForStarted(-1))
        return outcome;
    outcome.started = true;
    process.waitForFinished(-1);
    outcome.standardError = process.readAllStandardError();
    outcome.crashed = process.exitStatus() == QProcess::CrashExit;
    outcome.exitStatus = process.exitCode();
    return outcome;
}

std::optional<QString> ArchiveTool::failureReason(const QString& program, const QString& toolName, const Outcome& outcome)
{
    if (!outcome.started)
        return QStringLiteral("The program %1 could not be run").arg(program);
    // A crash is tested beside the status because exitCode means nothing after one; a 0 alone does
    // not prove success.
    if (!outcome.crashed && outcome.exitStatus == 0)
        return std::nullopt;
    const QString message = QString::fromUtf8(outcome.standardError).trimmed();
    if (!message.isEmpty())
        return message;
    return outcome.crashed ? QStringLiteral("%1 ended abnormally").arg(toolName)
                           : QStringLiteral("%1 exited with status %2").arg(toolName).arg(outcome.exitStatus);
}
