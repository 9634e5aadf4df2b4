/*
 * Decides whether an engine's data folder still needs its setup tool, runs that tool and words its
 * failures. The path from markerFor goes to prepare, and an empty answer from prepare is the
 * signal to call run. Of the run's result, started is to be read first: when false, launchFailure
 * supplies the text, otherwise exitFailure can word the status. No state is kept between calls.
 */
#include "control/DataFolderTool.h"

#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "platform/proc/ProcessRunner.h"
#include "records/EngineModel.h"
#include "records/Global.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <unistd.h>

std::optional<DataFolderTool::Marker> DataFolderTool::markerFor(const EngineModel& record)
{
    const QString type = record.type.toLower();
    if (type == QLatin1String("postgresql"))
        return Marker{record.dbPath + QStringLiteral("/PG_VERSION"), false};
    if (type == QLatin1String("mysql"))
        return Marker{record.dbPath + QStringLiteral("/auto.cnf"), false};
    if (type == QLatin1String("mariadb"))
        return Marker{record.dbPath + QStringLiteral("/mysql"), true};
    if (type == QLatin1String("elasticsearch"))
        return Marker{record.dbPath + QStringLiteral("/config"), true};
    return std::nullopt;
}

bool DataFolderTool::markerExists(const Marker& marker)
{
    const QFileInfo info(marker.path);
    return marker.isFolder ? info.isDir() : info.isFile();
}

std::optional<EngineError> DataFolderTool::prepare(const EngineModel& record, const Marker& marker)
{
    // Tested before emptiness, so an initialised folder, which is never empty, doesn't raise the
    // question below.
    if (markerExists(marker))
        return EngineError::ok;
    if (!SystemService::folderIsEmpty(record.dbPath)) {
        const int answer = Global::showAlert(QStringLiteral("Your data folder is not empty"),
                                             QStringLiteral("Clean the Folder and Start the Database"),
                                             QStringLiteral("Cancel"), QStringLiteral("Clean"));
        // Any answer other than 1001 counts as keeping the folder, and nothing has been touched by
        // then.
        if (answer != 1001)
            return EngineError::cancelled;
        SystemService::moveToTrash(record.dbPath);
    }
    // Runs after the cleaning too, since the folder itself may have gone to the trash.
    if (!SystemService::ensureDataFolder(record))
        return EngineError::failed;
    return std::nullopt;
}

DataFolderTool::Run DataFolderTool::run(const QString& tool, const QStringList& arguments,
                                        const QString& workingDirectory, const QMap<QString, QString>& environment)
{
    ProcessRunner::Options options;
    options.workingDirectory = workingDirectory;
    options.environment = environment;
    const ProcessRunner::Outcome outcome = ProcessRunner::run(tool, arguments, options);
    Run result;
    result.started = outcome.started;
    // A tool ended by signal 9 and one that exits with 9 both give 9 here.
    result.status = outcome.terminatingSignal != 0 ? outcome.terminatingSignal : outcome.exitStatus;
    result.standardOutput = QString::fromUtf8(outcome.standardOutput);
    result.standardError = QString::fromUtf8(outcome.standardError);
    return result;
}

QString DataFolderTool::launchFailure(const QString& tool)
{
    // The runner does not say why exec failed; the usual reasons are visible from here.
    QString why = QStringLiteral("The program could not be started.");
    // errno is read straight after access sets it. A file that is executable yet can't start keeps
    // the general sentence.
    if (::access(QFile::encodeName(tool).constData(), X_OK) != 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    return QStringLiteral("Orvane couldn't run ") + tool + QStringLiteral(": ") + why;
}

// The sentence has to end inside an open parenthesis: "It failed (status " with 1 gives "It failed
// (status 1):" and then the output.
QString DataFolderTool::exitFailure(const QString& sentence, int status, const QString& output)
{
    return sentence + QString::number(status) + QStringLiteral("):\n")
        + EngineDiagnostics::clippedOutput(output, outputLimit);
}
