/*
 * Builds the mongod command line from the record and wraps it in a launch agent that writeAgent
 * stores in the data folder. Both output streams go to mongod.log there.
 */
#include "control/MongoDBService.h"

#include "control/LaunchAgentWriter.h"
#include "records/EngineModel.h"

std::optional<QString> MongoDBService::writeLaunchAgentPlist(const EngineModel& record)
{
    const QString label = LaunchAgentWriter::label(record);
    QStringList args{record.binaries + QStringLiteral("/bin/mongod")};
    // Without a regular file at the path the option is left out, and mongod runs on the arguments
    // below alone.
    if (LaunchAgentWriter::configFileExists(record.configPath))
        args << QStringLiteral("--config") << record.configPath;
    args << QStringLiteral("--dbpath") << record.dbPath << QStringLiteral("--port") << LaunchAgentWriter::canonicalPort(record.port)
         << QStringLiteral("--pidfilepath") << record.dbPath + QStringLiteral("/mongod.pid");

    const QString log = record.dbPath + QStringLiteral("/mongod.log");
    LaunchAgentWriter w;
    // launchd restarts mongod only after an unsuccessful exit, so a clean shutdown stays down.
    w.key(QStringLiteral("KeepAlive")).beginDict().key(QStringLiteral("SuccessfulExit")).boolean(false).endDict();
    w.key(QStringLiteral("Label")).string(label);
    w.key(QStringLiteral("ProgramArguments")).strings(args);
    w.key(QStringLiteral("SoftResourceLimits")).beginDict().key(QStringLiteral("NumberOfFiles")).integer(64000).endDict();
    w.key(QStringLiteral("HardResourceLimits")).beginDict().key(QStringLiteral("NumberOfFiles")).integer(64000).endDict();
    w.key(QStringLiteral("RunAtLoad")).boolean(true);
    w.key(QStringLiteral("WorkingDirectory")).string(record.dbPath);
    w.key(QStringLiteral("StandardErrorPath")).string(log);
    w.key(QStringLiteral("StandardOutPath")).string(log);
    // An unknown type gives an empty label, which writeAgent refuses before touching the disk.
    return LaunchAgentWriter::writeAgent(record, label, w.text());
}
