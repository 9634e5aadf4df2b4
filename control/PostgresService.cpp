/*
 * Builds a PostgreSQL server's launchd job: the command line comes first, then the plist keys, and
 * LaunchAgentWriter stores the text. The job runs the postgres binary directly, so the process
 * launchd watches is the server itself.
 */
#include "control/PostgresService.h"

#include "control/LaunchAgentWriter.h"
#include "records/EngineModel.h"

std::optional<QString> PostgresService::writeLaunchAgentPlist(const EngineModel& record)
{
    const QString label = LaunchAgentWriter::label(record);
    // "-k /tmp": Debian's build looks for its socket folder elsewhere, and clients expect the socket in /tmp.
    QStringList args{record.binaries + QStringLiteral("/bin/postgres"), QStringLiteral("-D"), record.dbPath, QStringLiteral("-p"),
                     LaunchAgentWriter::canonicalPort(record.port), QStringLiteral("-k"), QStringLiteral("/tmp")};
    // Without this option postgres reads postgresql.conf from the -D folder.
    if (LaunchAgentWriter::configFileExists(record.configPath))
        args << QStringLiteral("-c") << QStringLiteral("config_file=") + record.configPath;

    LaunchAgentWriter w;
    // launchd restarts the server after any exit, clean or not, so a stop has to unload the job.
    w.key(QStringLiteral("KeepAlive")).boolean(true);
    w.key(QStringLiteral("Label")).string(label);
    w.key(QStringLiteral("ProgramArguments")).strings(args);
    w.key(QStringLiteral("RunAtLoad")).boolean(true);
    w.key(QStringLiteral("WorkingDirectory")).string(record.binaries);
    w.key(QStringLiteral("StandardOutPath")).string(record.dbPath + QStringLiteral("/postgres_out.log"));
    w.key(QStringLiteral("StandardErrorPath")).string(record.dbPath + QStringLiteral("/postgres_err.log"));
    return LaunchAgentWriter::writeAgent(record, label, w.text());
}
