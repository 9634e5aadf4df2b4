/*
 * Creates MariaDB's system tables by running mariadb-install-db over the record's data folder.
 * DataFolderTool::prepare may settle the result first; otherwise the tool is looked up, the user's
 * option file is linked inside a private temporary folder, and the tool runs. A failed link, a
 * failed launch and a non-zero exit each record their reason before returning failed.
 */
#include "control/MariaDBService.h"

#include "control/DataFolderTool.h"
#include "control/EngineDiagnostics.h"
#include "control/LaunchAgentWriter.h"
#include "platform/fs/FileSystem.h"
#include "records/EngineModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

namespace {

// The installer is handed the server's option file through a link. The link lives in a fresh 0700 folder of
// this account's own, so that no other account can plant a file of its choosing under the expected name.
class OptionFileLink {
public:
    OptionFileLink(const QString& id, const QString& target)
    {
        QByteArray folder = QFile::encodeName(QDir::tempPath() + QStringLiteral("/orvane-mariadb-XXXXXX"));
        // mkdtemp replaces the X characters in this buffer in place, so folder holds the real name
        // afterwards.
        if (!::mkdtemp(folder.data())) {
            m_error = QStringLiteral("no private folder could be made in ") + QDir::tempPath();
            return;
        }
        // Set before the link is tried, so the destructor also removes the folder when the link
        // fails.
        m_folder = QFile::decodeName(folder);
        const QString link = m_folder + QStringLiteral("/com.vostral.Orvane.mariadbd-") + id + QStringLiteral(".cnf");
        if (!QFile::link(target, link)) {
            m_error = QStringLiteral("the link ") + link + QStringLiteral(" could not be made");
            return;
        }
        // Filled only once the link exists, which makes an empty path the caller's sign of
        // failure.
        m_link = link;
    }
    ~OptionFileLink()
    {
        // The link goes first, since rmdir only removes an empty folder; the user's option file
        // itself stays.
        if (!m_link.isEmpty())
            QFile::remove(m_link);
        if (!m_folder.isEmpty())
            QDir().rmdir(m_folder);
    }
    OptionFileLink(const OptionFileLink&) = delete;
    OptionFileLink& operator=(const OptionFileLink&) = delete;

    const QString& path() const { return m_link; }
    const QString& error() const { return m_error; }

private:
    QString m_folder;
    QString m_link;
    QString m_error;
};

} // namespace

EngineError MariaDBService::initializeDataFolder(const EngineModel& record)
{
    const std::optional<DataFolderTool::Marker> marker = DataFolderTool::markerFor(record);
    if (const std::optional<EngineError> early = DataFolderTool::prepare(record, *marker))
        return *early;
    const QString tool = record.binaries + QStringLiteral("/scripts/mariadb-install-db");
    if (!QFileInfo::exists(tool))
        return EngineError::noBinaries;

    QStringList arguments;
    // Declared outside the block so that the link lasts until the tool has finished; the
    // destructor then cleans up on every return.
    std::optional<OptionFileLink> link;
    if (LaunchAgentWriter::configFileExists(record.configPath)) {
        link.emplace(record.id, record.configPath);
        if (link->path().isEmpty()) {
            // Without the link the installer would run without the options the user chose.
            EngineDiagnostics::recordFailure(
                record, QStringLiteral("Orvane couldn't hand its option file to mariadb-install-db: ") + link->error()
                            + QLatin1Char('.'));
            return EngineError::failed;
        }
        // MariaDB's programs accept this option only as the first argument, so it is added before
        // the others.
        arguments << QStringLiteral("--defaults-extra-file=") + link->path();
    }
    arguments << QStringLiteral("--basedir=") + record.binaries << QStringLiteral("--datadir=") + record.dbPath
              << QStringLiteral("--tmpdir=/tmp") << QStringLiteral("--auth-root-authentication-method=normal")
              << QStringLiteral("--user=");
    const DataFolderTool::Run run = DataFolderTool::run(tool, arguments);
    if (!run.started) {
        EngineDiagnostics::recordFailure(record, DataFolderTool::launchFailure(tool));
        return EngineError::failed;
    }
    if (run.status != 0) {
        // The reason is recorded before the log file is written, so a failed write, whose result
        // is dropped, leaves the failure text intact.
        EngineDiagnostics::recordFailure(
            record, DataFolderTool::exitFailure(
                        QStringLiteral("mariadb-install-db couldn't create its data folder (exit status "), run.status,
                        run.standardError + QLatin1Char('\n') + run.standardOutput));
        // Where the log views look for the server's own words.
        static_cast<void>(FileSystem::atomicWrite(record.dbPath + QStringLiteral("/mariadbd.local.err"),
                                                  (run.standardOutput + run.standardError).toUtf8()));
        return EngineError::failed;
    }
    return EngineError::ok;
}
