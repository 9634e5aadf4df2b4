/*
 * Builds an Elasticsearch server's private config folder from the one shipped with its binaries.
 * The tree is copied to a staging folder inside the data folder, a heap options file is added, and
 * a rename makes the result visible as the marker that DataFolderTool looks for. A failure at any
 * of these steps removes the staging folder and records the reason, so the next call starts
 * afresh.
 */
#include "control/ElasticsearchService.h"

#include "control/DataFolderTool.h"
#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "platform/fs/FileSystem.h"
#include "records/EngineModel.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace {

// Copies a folder tree; answers why it failed, or nothing.
std::optional<QString> copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return QStringLiteral("The folder ") + to + QStringLiteral(" couldn't be created.");
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // Needs a source root without a trailing slash: from "/b/config", the entry
        // "/b/config/a/x" becomes the target root plus "/a/x".
        const QString target = to + source.mid(from.size());
        const QFileInfo info = it.fileInfo();
        // A link isn't recreated as a folder; it goes to QFile::copy like a file.
        if (info.isDir() && !info.isSymLink()) {
            if (!QDir().mkpath(target))
                return QStringLiteral("The folder ") + target + QStringLiteral(" couldn't be created.");
        } else if (!QFile::copy(source, target)) {
            return QStringLiteral("The file ") + source + QStringLiteral(" couldn't be copied.");
        }
    }
    return std::nullopt;
}

} // namespace

EngineError ElasticsearchService::initializeDataFolder(const EngineModel& record)
{
    // The record must be of type elasticsearch: markerFor answers nothing for unknown types, and
    // the result is dereferenced without a test.
    const std::optional<DataFolderTool::Marker> marker = DataFolderTool::markerFor(record);
    if (DataFolderTool::markerExists(*marker))
        return EngineError::ok;
    const QString source = record.binaries + QStringLiteral("/config");
    // Checked before the data folder is prepared, so missing binaries leave the disk untouched.
    if (!QFileInfo(source).isDir())
        return EngineError::noBinaries;
    if (!SystemService::ensureDataFolder(record))
        return EngineError::failed;

    // The folder counts as prepared once it exists, so it only appears complete: built under a hidden name
    // beside it, heap file included, then renamed into place.
    const QString config = marker->path;
    const QString staging = record.dbPath + QStringLiteral("/.config-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::optional<QString> failure = copyTree(source, staging);
    if (!failure) {
        const QString options = staging + QStringLiteral("/jvm.options.d");
        if (!QDir().mkpath(options)) {
            failure = QStringLiteral("The folder ") + options + QStringLiteral(" couldn't be created.");
        } else if (auto written = FileSystem::atomicWrite(options + QStringLiteral("/orvane.options"), heapOptions);
                   !written) {
            failure = written.error().message();
        }
    }
    // Staging and target share a parent folder, so this moves no file contents.
    if (!failure && !QDir().rename(staging, config))
        failure = QStringLiteral("The folder ") + staging + QStringLiteral(" couldn't be renamed to ") + config + QLatin1Char('.');
    if (failure) {
        QDir(staging).removeRecursively();
        EngineDiagnostics::recordFailure(
            record, QStringLiteral("Orvane couldn't set up its config folder ") + config + QStringLiteral(": ") + *failure);
        return EngineError::failed;
    }
    return EngineError::ok;
}
