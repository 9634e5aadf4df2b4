/*
 * Turns an engine record into a launchd agent that runs Elasticsearch in the foreground on the
 * record's port and data folder. A chosen configuration file is first put into the data folder's
 * config folder, which the agent names in ES_PATH_CONF, and then the property list is built and
 * handed to LaunchAgentWriter. The -E arguments take precedence over the same settings in
 * elasticsearch.yml, so port and paths follow the record whatever that file says.
 */
#include "control/ElasticsearchService.h"

#include "control/LaunchAgentWriter.h"
#include "records/EngineModel.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

std::optional<QString> ElasticsearchService::writeLaunchAgentPlist(const EngineModel& record)
{
    const QString label = LaunchAgentWriter::label(record);
    if (LaunchAgentWriter::configFileExists(record.configPath)) {
        // The server reads its configuration from ES_PATH_CONF; the chosen file replaces the copy there. The
        // chosen file may be that very copy, which must then stay; otherwise the copy is made under another name
        // and renamed over, so a failed copy leaves the previous configuration in place.
        const QString target = record.dbPath + QStringLiteral("/config/elasticsearch.yml");
        const QString chosen = QFileInfo(record.configPath).canonicalFilePath();
        if (chosen != QFileInfo(target).canonicalFilePath()) {
            const QString temporary = target + QStringLiteral(".orvane-new");
            // QFile::copy refuses to overwrite, so a leftover from an interrupted run would block
            // the copy. The temporary file lies beside the target, which lets rename replace it in
            // one step.
            QFile::remove(temporary);
            if (!QFile::copy(record.configPath, temporary)
                || ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0)
                QFile::remove(temporary);
        }
    }
    const QString port = LaunchAgentWriter::canonicalPort(record.port);
    const QStringList args{record.binaries + QStringLiteral("/bin/elasticsearch"),
                           QStringLiteral("-p"),
                           record.dbPath + QStringLiteral("/elasticsearch.pid"),
                           QStringLiteral("-E"),
                           QStringLiteral("http.port=") + port,
                           QStringLiteral("-E"),
                           QStringLiteral("path.data=") + record.dbPath + QStringLiteral("/data"),
                           QStringLiteral("-E"),
                           QStringLiteral("path.logs=") + record.dbPath + QStringLiteral("/logs"),
                           QStringLiteral("-E"),
                           QStringLiteral("discovery.type=single-node"),
                           QStringLiteral("-E"),
                           QStringLiteral("xpack.security.enabled=false")};

    // The same path that EngineDiagnostics::startupLogPath gives for this engine; change both
    // together.
    const QString log = record.dbPath + QStringLiteral("/elasticsearch.log");
    LaunchAgentWriter w;
    // launchd restarts the server after a crash or a non-zero exit, but leaves it stopped after a
    // clean one.
    w.key(QStringLiteral("KeepAlive")).beginDict().key(QStringLiteral("SuccessfulExit")).boolean(false).endDict();
    w.key(QStringLiteral("Label")).string(label);
    w.key(QStringLiteral("ProgramArguments")).strings(args);
    w.key(QStringLiteral("EnvironmentVariables")).beginDict().key(QStringLiteral("ES_PATH_CONF")).string(record.dbPath + QStringLiteral("/config")).endDict();
    // Soft and hard limits are set together because a soft limit can't exceed the hard one.
    w.key(QStringLiteral("SoftResourceLimits")).beginDict().key(QStringLiteral("NumberOfFiles")).integer(65535).endDict();
    w.key(QStringLiteral("HardResourceLimits")).beginDict().key(QStringLiteral("NumberOfFiles")).integer(65535).endDict();
    w.key(QStringLiteral("RunAtLoad")).boolean(true);
    w.key(QStringLiteral("WorkingDirectory")).string(record.dbPath);
    w.key(QStringLiteral("StandardErrorPath")).string(log);
    w.key(QStringLiteral("StandardOutPath")).string(log);
    return LaunchAgentWriter::writeAgent(record, label, w.text());
}
