#include "control/PostgresService.h"

#include "control/DataFolderTool.h"
#include "control/EngineDiagnostics.h"
#include "control/LaunchAgentWriter.h"
#include "control/SystemService.h"
#include "platform/core/StrictText.h"
#include "platform/core/ScopeGuard.h"
#include "platform/proc/ProcessInfo.h"
#include "platform/proc/ProcessRunner.h"
#include "records/EngineModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>
#include <limits>
#include <optional>

#include <unistd.h>

namespace {

// pg_ctl puts the postgres path into its own shell line inside double quotes, where these still act.
bool reachesShellInDoubleQuotes(const QString& path)
{
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('$') || c == QLatin1Char('`') || c == QLatin1Char('\\')
            || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            return true;
    }
    return false;
}

// A 0700 folder of our own under /tmp, whose name holds letters and digits only. pg_ctl writes the log path
// into its shell line inside double quotes, so the log is reached through a link in this folder instead of by
// the data folder's own path.
class ShellSafeLogLink {
public:
    explicit ShellSafeLogLink(const QString& target)
    {
        QByteArray folder("/tmp/orvane-pgctl-XXXXXX");
        if (!::mkdtemp(folder.data()))
            return;
        m_folder = QString::fromLatin1(folder);
        const QString link = m_folder + QStringLiteral("/postgres_err.log");
        if (QFile::link(target, link))
            m_link = link;
    }
    ~ShellSafeLogLink()
    {
        if (!m_link.isEmpty())
            QFile::remove(m_link);
        if (!m_folder.isEmpty())
            QDir().rmdir(m_folder);
    }
    ShellSafeLogLink(const ShellSafeLogLink&) = delete;
    ShellSafeLogLink& operator=(const ShellSafeLogLink&) = delete;

    const QString& path() const { return m_link; }

private:
    QString m_folder;
    QString m_link;
};

} // namespace

EngineError PostgresService::initializeDataFolder(const EngineModel& record)
{
    const std::optional<DataFolderTool::Marker> marker = DataFolderTool::markerFor(record);
    if (const std::optional<EngineError> early = DataFolderTool::prepare(record, *marker))
        return *early;
    const QString tool = record.binaries + QStringLiteral("/bin/initdb");
    if (!QFileInfo::exists(tool))
        return EngineError::noBinaries;
    const DataFolderTool::Run run = DataFolderTool::run(
        tool, {QStringLiteral("-D"), record.dbPath, QStringLiteral("-U"), QStringLiteral("postgres"),
               QStringLiteral("--encoding=UTF-8"), QStringLiteral("--locale=en_US.UTF-8")});
    if (!run.started) {
        EngineDiagnostics::recordFailure(record, DataFolderTool::launchFailure(tool));
        return EngineError::failed;
    }
    if (run.status != 0) {
        EngineDiagnostics::recordFailure(
            record, DataFolderTool::exitFailure(QStringLiteral("initdb couldn't create its data folder (exit status "),
                                                run.status, run.standardError + QLatin1Char('\n') + run.standardOutput));
        return EngineError::failed;
    }
    return EngineError::ok;
}

void PostgresService::removeStalePidFile(const EngineModel& record)
{
    const QString path = record.dbPath + QStringLiteral("/postmaster.pid");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|[\n\r\v\f\u0085\u2028\u2029]"));
    const qint32 pid = StrictText::int32(text.split(lineBreak).value(0).trimmed()).value_or(0);
    if (pid > 0) {
        const QString program = QFileInfo(ProcessInfo::executablePath(pid)).fileName();
        if (program == QLatin1String("postgres") || program == QLatin1String("postmaster"))
            return;
    }
    QFile::remove(path);
}

QString PostgresService::shellQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString PostgresService::serverOptions(const EngineModel& record)
{
    // "-k /tmp" as in the agent: Debian's build looks for its socket folder elsewhere.
    QString options = QStringLiteral("-D ") + shellQuoted(record.dbPath) + QStringLiteral(" -p ")
        + shellQuoted(LaunchAgentWriter::canonicalPort(record.port)) + QStringLiteral(" -k /tmp");
    if (LaunchAgentWriter::configFileExists(record.configPath))
        options += QStringLiteral(" -c config_file=") + shellQuoted(record.configPath);
    return options;
}

EngineError PostgresService::startWithPgCtl(const EngineModel& record)
{
    // pg_ctl builds a shell command line from its arguments. The data folder travels in the environment and in
    // the quoted option text, the log through a link with a plain name; only the program's own folder goes into
    // that line as it is, so a folder that would act there is refused.
    if (reachesShellInDoubleQuotes(record.binaries)) {
        EngineDiagnostics::recordFailure(
            record, QStringLiteral("Orvane can't start PostgreSQL through pg_ctl: its binaries folder path contains a "
                                   "character pg_ctl passes to a shell."));
        return EngineError::failed;
    }
    const QString log = record.dbPath + QStringLiteral("/postgres_err.log");
    std::optional<ShellSafeLogLink> link;
    QString logArgument = log;
    if (reachesShellInDoubleQuotes(log)) {
        link.emplace(log);
        if (link->path().isEmpty()) {
            EngineDiagnostics::recordFailure(
                record, QStringLiteral("Orvane couldn't prepare the log of pg_ctl in /tmp for ") + log + QLatin1Char('.'));
            return EngineError::failed;
        }
        logArgument = link->path();
    }
    const QStringList arguments{QStringLiteral("start"), QStringLiteral("-o"), serverOptions(record),
                                QStringLiteral("-l"), logArgument, QStringLiteral("-w"), QStringLiteral("-t"),
                                QStringLiteral("15")};
    if (!runPgCtl(record, arguments, {{QStringLiteral("PGDATA"), record.dbPath}}))
        return EngineError::failed;
    return SystemService::pidFileStatus(record, record.dbPath + QStringLiteral("/postmaster.pid")) == EngineStatus::running
        ? EngineError::ok
        : EngineError::failed;
}

bool PostgresService::runPgCtl(const EngineModel& record, const QStringList& arguments,
                               const QMap<QString, QString>& environment)
{
    const QString tool = record.binaries + QStringLiteral("/bin/pg_ctl");
    if (!QFileInfo::exists(tool))
        return false;
    ProcessRunner::Options options;
    options.workingDirectory = record.binaries;
    options.environment = environment;
    // The server pg_ctl leaves running inherits these; a pipe would keep this call waiting for the server.
    options.discardStandardOutput = true;
    options.discardStandardError = true;
    const ProcessRunner::Outcome outcome = ProcessRunner::run(tool, arguments, options);
    if (!outcome.started) {
        EngineDiagnostics::recordFailure(record, DataFolderTool::launchFailure(tool));
        return false;
    }
    const int status = outcome.terminatingSignal != 0 ? outcome.terminatingSignal : outcome.exitStatus;
    if (status != 0) {
        EngineDiagnostics::recordFailure(record, QStringLiteral("pg_ctl ") + arguments.value(0)
                                                     + QStringLiteral(" exited with status ") + QString::number(status)
                                                     + QLatin1Char('.'));
        return false;
    }
    return true;
}
