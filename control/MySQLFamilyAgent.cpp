/*
 * Turns a record and one set of program, account and file names into a launch agent for MySQL or
 * MariaDB. The port is put in canonical form once and used for both the default socket name and
 * --port, so the two agree. The result is the label, or nothing when the file could not be
 * written.
 */
#include "control/MySQLFamilyAgent.h"

#include "control/LaunchAgentWriter.h"
#include "records/EngineModel.h"

std::optional<QString> MySQLFamilyAgent::write(const EngineModel& record) const
{
    const QString label = LaunchAgentWriter::label(record);
    const QString port = LaunchAgentWriter::canonicalPort(record.port);
    const QString executable = record.binaries + QStringLiteral("/bin/") + program;

    QStringList args{executable};
    // This option is only accepted as the first one, so it precedes all the others.
    if (LaunchAgentWriter::configFileExists(record.configPath))
        args << QStringLiteral("--defaults-extra-file=") + record.configPath;
    if (record.disableBinLog)
        args << QStringLiteral("--disable-log-bin");
    // With stem mysql and port 03306 the default is /tmp/mysql_3306.sock, so servers on different
    // ports do not share a socket; a stored path wins.
    args << (record.socketPath.isEmpty() ? QStringLiteral("--socket=/tmp/%1_%2.sock").arg(socketStem, port)
                                         : QStringLiteral("--socket=") + record.socketPath);
    args << QStringLiteral("--user=") + account << QStringLiteral("--port=") + port << QStringLiteral("--basedir=") + record.binaries
         << QStringLiteral("--datadir=") + record.dbPath << QStringLiteral("--plugin-dir=") + record.binaries + QStringLiteral("/lib/plugin")
         << QStringLiteral("--log-error=") + record.dbPath + QLatin1Char('/') + errorLog
         << QStringLiteral("--pid-file=") + record.dbPath + QLatin1Char('/') + pidFile;

    LaunchAgentWriter w;
    w.key(QStringLiteral("Label")).string(label);
    w.key(QStringLiteral("ProcessType")).string(QStringLiteral("Interactive"));
    w.key(QStringLiteral("Disabled")).boolean(false);
    w.key(QStringLiteral("RunAtLoad")).boolean(true);
    // launchd restarts the server whenever it exits, even cleanly, as long as the agent is loaded.
    w.key(QStringLiteral("KeepAlive")).boolean(true);
    w.key(QStringLiteral("SessionCreate")).boolean(true);
    w.key(QStringLiteral("LaunchOnlyOnce")).boolean(false);
    w.key(QStringLiteral("UserName")).string(account);
    w.key(QStringLiteral("GroupName")).string(account);
    // Leaves the server 600 seconds to shut down before launchd kills it.
    w.key(QStringLiteral("ExitTimeOut")).integer(600);
    w.key(QStringLiteral("Program")).string(executable);
    w.key(QStringLiteral("ProgramArguments")).strings(args);
    w.key(QStringLiteral("WorkingDirectory")).string(record.dbPath);
    return LaunchAgentWriter::writeAgent(record, label, w.text());
}
