/*
 * Creates MySQL's system tables by running the server program itself in its initialise mode over
 * the record's data folder. DataFolderTool::prepare may settle the result first, and a missing
 * mysqld returns noBinaries without trashing the folder. When the run fails, the reason is
 * recorded first and the folder then goes to the Trash.
 */
#include "control/MySQLService.h"

#include "control/DataFolderTool.h"
#include "control/EngineDiagnostics.h"
#include "control/LaunchAgentWriter.h"
#include "control/SystemService.h"
#include "records/EngineModel.h"

#include <QFile>
#include <QFileInfo>

EngineError MySQLService::initializeDataFolder(const EngineModel& record)
{
    const std::optional<DataFolderTool::Marker> marker = DataFolderTool::markerFor(record);
    if (const std::optional<EngineError> early = DataFolderTool::prepare(record, *marker))
        return *early;
    const QString tool = record.binaries + QStringLiteral("/bin/mysqld");
    if (!QFileInfo::exists(tool))
        return EngineError::noBinaries;
    const QString errorLog = record.dbPath + QStringLiteral("/mysqld.local.err");
    QStringList arguments;
    if (LaunchAgentWriter::configFileExists(record.configPath))
        arguments << QStringLiteral("--defaults-extra-file=") + record.configPath;
    // Unlike plain --initialize, this mode creates the root account without a password, so there
    // is no generated one to find in the log.
    arguments << QStringLiteral("--initialize-insecure") << QStringLiteral("--user") << QStringLiteral("root")
              << QStringLiteral("--basedir") << record.binaries << QStringLiteral("--datadir") << record.dbPath
              << QStringLiteral("--log-error=") + errorLog;
    const DataFolderTool::Run run = DataFolderTool::run(tool, arguments);
    if (run.started && run.status == 0)
        return EngineError::ok;

    if (!run.started) {
        EngineDiagnostics::recordFailure(record, DataFolderTool::launchFailure(tool));
    } else {
        // mysqld writes its reason to the error log inside the folder that goes to the Trash below, so the log
        // is kept in the failure text with the streams.
        QString output = run.standardError + QLatin1Char('\n') + run.standardOutput;
        QFile log(errorLog);
        // The log may not exist if mysqld ended early; the two streams then make up the text
        // alone.
        if (log.open(QIODevice::ReadOnly))
            output += QLatin1Char('\n') + QString::fromUtf8(log.readAll());
        EngineDiagnostics::recordFailure(
            record, DataFolderTool::exitFailure(
                        QStringLiteral("mysqld --initialize-insecure couldn't create its data folder (exit status "),
                        run.status, output));
    }
    // Left in place, files without the marker would make dataFolderHasForeignContent answer true
    // at the next start.
    SystemService::moveToTrash(record.dbPath);
    return EngineError::failed;
}
