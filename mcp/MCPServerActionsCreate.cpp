/*
 * Creates, deletes and recovers servers, with the path, port and approval checks these need.
 * Creating and recovering fill a record in memory, throw on the first bad argument, and save only
 * once the checks have passed; the service list is then read again, and the record found there is
 * the one returned. Deleting asks the user first if the settings say so, then turns the service's
 * result into an answer or an error. Two process-wide locks keep creations, and approval dialogs,
 * to one at a time.
 */
#include "mcp/MCPServerActions.h"

#include "control/SystemService.h"
#include "mcp/MCPServerManager.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/paths/Paths.h"
#include "records/FileService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace {

const QString kCouldNotSave = QStringLiteral(
    "Orvane could not save the server. Check that ~/Library/Application Support/com.vostral.Orvane can be written.");

std::mutex& approvalLock()
{
    static std::mutex lock;
    return lock;
}

// Creations of this process run one at a time, so that two agents cannot both claim one new data folder.
std::mutex& createLock()
{
    static std::mutex lock;
    return lock;
}

// Trimmed of white space and line ends, with a leading "~" for the home folder.
QString pathArgument(const QString& argument)
{
    return MCPServerActions::expandedTilde(argument.trimmed());
}

// Loads the list afresh, so a match shows that the record really was stored. Returns null when no
// record has the id.
std::shared_ptr<EngineModel> listedWithId(const QString& id)
{
    for (const auto& engine : FileService::loadEngines()) {
        if (engine->id == id)
            return engine;
    }
    return nullptr;
}

// The path with ".", ".." and repeated separators resolved, and the links of its existing part followed.
QString comparablePath(const QString& path)
{
    QString existing = QDir::cleanPath(path);
    QString rest;
    // A new folder has no canonical path yet, so missing names move to rest until an existing
    // parent is found. If /tmp links to /private/tmp and holds no "a", "/tmp/a/b" leaves "/tmp"
    // with rest "/a/b" and becomes "/private/tmp/a/b".
    while (!existing.isEmpty() && existing != QLatin1String("/") && !QFileInfo::exists(existing)) {
        rest = u'/' + QFileInfo(existing).fileName() + rest;
        existing = QFileInfo(existing).path();
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    // Falls back to the unresolved parent if it cannot be resolved. Cleaning again removes the
    // double separator that appears when the parent is "/".
    return QDir::cleanPath((canonical.isEmpty() ? existing : canonical) + rest);
}

bool isSameOrInside(const QString& path, const QString& folder)
{
    // The added separator keeps "/data/pg2" from counting as inside "/data/pg". "/" already ends
    // in one, and a second would match nothing.
    return path == folder || path.startsWith(folder == QLatin1String("/") ? folder : folder + u'/');
}

// Two servers sharing data, or one inside the other's folder, would lose both at the first deletion.
void refuseSharedDataFolder(const QString& folder)
{
    // Both sides go through comparablePath, so two spellings of one folder, or a link to it, still
    // compare equal.
    const QString wanted = comparablePath(folder);
    const auto check = [&](const FileService::EngineList& engines) {
        for (const auto& engine : engines) {
            if (engine->dbPath.isEmpty())
                continue;
            const QString other = comparablePath(engine->dbPath);
            // Tested both ways: a new "/data" around an existing "/data/a" is refused just as
            // "/data/a" within "/data" is.
            if (isSameOrInside(wanted, other) || isSameOrInside(other, wanted))
                throw MCPToolError(folder + QStringLiteral(" overlaps the data folder of ") + engine->name
                    + QStringLiteral(", ") + engine->dbPath
                    + QStringLiteral(". Each server needs a folder of its own: deleting a server moves its whole data "
                                     "folder to the Trash."));
        }
    };
    check(FileService::loadEngines());
    check(FileService::enginesIncludingUnmanaged());
}

// Throws unless the folder is absolute, is new or empty, and overlaps no known server's data. A
// folder that does not exist yet passes the first checks but still goes through the overlap test.
// The type serves only to suggest a subfolder in the error text.
void checkDataFolder(const QString& folder, const QString& type)
{
    if (!folder.startsWith(u'/'))
        throw MCPToolError(QStringLiteral("Give the data folder's full path."));
    const QFileInfo info(folder);
    if (info.exists() && !info.isDir())
        throw MCPToolError(folder + QStringLiteral(" is a file, not a folder."));
    if (info.exists()) {
        QDir dir(folder);
        // A folder whose content cannot be listed may hold anything, so it counts as not empty.
        bool empty = dir.isReadable();
        if (empty) {
            // Hidden and system entries are listed too, so a folder holding only dot files is not
            // taken for empty. The one exception is ".DS_Store".
            const QStringList entries
                = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            empty = std::all_of(entries.cbegin(), entries.cend(), [](const QString& e) { return e == ".DS_Store"; });
        }
        if (!empty)
            throw MCPToolError(folder
                + QStringLiteral(" isn't empty. Deleting a server moves its data folder to the Trash with everything "
                                 "in it, so use an empty or new folder, such as ")
                + QDir(folder).filePath(type + QStringLiteral(" Data")) + u'.');
    }
    refuseSharedDataFolder(folder);
}

bool isMySQLFamily(const QString& type)
{
    const QString lower = type.toLower();
    return lower == QLatin1String("mysql") || lower == QLatin1String("mariadb");
}

// An absent port passes. The test runs on the 64-bit number before it becomes text, so 0 and 65536
// are both refused.
void checkPort(const std::optional<qint64>& port)
{
    if (port && (*port < 1 || *port > 65535))
        throw MCPToolError(QStringLiteral("Use a port from 1 to 65535."));
}

} // namespace

MCPServerActions::Created MCPServerActions::createServer(const NewServer& request)
{
    const std::optional<QString> type = engineType(request.type);
    if (!type)
        throw MCPToolError(QStringLiteral("Orvane can't create \"") + request.type
            + QStringLiteral("\" servers. Use one of: ") + engineTypes().join(QStringLiteral(", ")) + u'.');
    const DEVersionModel version = resolveVersion(request.version, *type);

    auto engine = EngineModel::fromDictionary({});
    engine->type = *type;
    engine->version = version.version;
    engine->source = version.source;
    engine->checksum = version.checksum.value_or(QString());

    const QString name = request.name.value_or(QString()).trimmed();
    if (!name.isEmpty()) {
        engine->name = name;
    } else {
        // Only the first piece goes into the default name: PostgreSQL "16.2" becomes "PostgreSQL
        // 16". The whole version text stands in when it has no pieces.
        const QStringList pieces = splitVersion(version.version);
        engine->name = *type + u' ' + (pieces.isEmpty() ? version.version : pieces.first());
    }

    checkPort(request.port);
    if (request.port)
        engine->port = QString::number(*request.port);
    // Comparing the optional itself makes an absent value false, so starting at login has to be
    // asked for.
    engine->autoStartup = request.startOnLogin == true;

    if (isMySQLFamily(*type)) {
        engine->socketPath = request.socketPath ? pathArgument(*request.socketPath) : QString();
        // Here an absent value counts as true: the binary log stays on only when the request says
        // false.
        engine->disableBinLog = request.disableBinlog != false;
    } else if (request.socketPath || request.disableBinlog) {
        // Presence decides, not the value: disable_binlog given as false for a Redis server is
        // refused as well.
        throw MCPToolError(QStringLiteral("socket_path and disable_binlog are for MySQL and MariaDB servers only."));
    }

    if (request.configFile && !request.configFile->trimmed().isEmpty())
        engine->configPath = configFilePath(*request.configFile);

    // Held until the function returns, so the folder check and the save are one step for other
    // creations. Released in between, two requests could both find the same folder free.
    std::lock_guard lock(createLock());
    if (request.dataFolder && !request.dataFolder->trimmed().isEmpty()) {
        const QString folder = pathArgument(*request.dataFolder);
        checkDataFolder(folder, *type);
        engine->dbPath = folder;
    }

    // The result is dropped because the list read back below decides. The id is taken from the
    // record after the save, and an empty one counts as failure even if some listed record matched
    // it.
    static_cast<void>(FileService::saveEngine(engine));
    const auto saved = listedWithId(engine->id);
    if (engine->id.isEmpty() || !saved)
        throw MCPToolError(kCouldNotSave);
    // A shared port gives a warning, not a refusal: the server is already saved at this point.
    return { saved, portWarnings(saved->port, saved->id) };
}

QJsonObject MCPServerActions::deleteServer(const std::shared_ptr<EngineModel>& engine, Group group)
{
    if (group == Group::homebrew)
        throw MCPToolError(QStringLiteral("Orvane can't delete Homebrew services. Use brew services and brew uninstall."));
    // Checked before the dialog, so that the user is not asked about a deletion that cannot go
    // ahead.
    if (const auto pending = SystemService::pendingAction(*engine))
        throw MCPToolError(engine->name + QStringLiteral(" already has a pending ") + *pending + u'.');

    if (MCPServerManager::settings().deleteApproval) {
        const QString title = QStringLiteral("An AI agent wants to delete \u201c") + engine->name + QStringLiteral("\u201d");
        const QString message = QStringLiteral("Orvane will stop ") + engine->type + u' ' + engine->version
            + QStringLiteral(" and move its data folder to the Trash:\n") + engine->dbPath;
        if (!askApproval(title, message, QStringLiteral("Delete")))
            throw MCPToolError(
                QStringLiteral("The user didn't allow deleting ") + engine->name + QStringLiteral(". It was not deleted."));
    }

    // Only ok counts as deleted; the other results end in a throw. The answer to the dialog can
    // take a while, so a server that has gone or a change that has become pending since the check
    // above gets its own message.
    switch (SystemService::deleteServer(*engine)) {
    case EngineError::ok:
        refreshList();
        return QJsonObject { { QStringLiteral("deleted"), engine->id },
            { QStringLiteral("message"),
                engine->name
                    + QStringLiteral(" was deleted. Its data folder is in the Trash, where it can be put back from.") } };
    case EngineError::cancelled:
        throw MCPToolError(engine->name + QStringLiteral(" no longer exists."));
    case EngineError::operationInProgress:
        throw MCPToolError(
            QStringLiteral("Another change is already pending for ") + engine->name + QStringLiteral(". It was not deleted."));
    default:
        break;
    }
    throw MCPToolError(engine->name
        + QStringLiteral(" could not be confirmed stopped, or its data could not be moved to the Trash. It was kept. "
                         "Check its log and the Trash before retrying."));
}

std::shared_ptr<EngineModel> MCPServerActions::recoverServer(const std::shared_ptr<EngineModel>& engine, Group group,
    const std::optional<QString>& version, const std::optional<QString>& name, const std::optional<qint64>& port)
{
    if (group != Group::unmanaged)
        throw MCPToolError(engine->name
            + QStringLiteral(" is already in Orvane's list: only unmanaged data folders can be recovered."));
    // The window may be deleting this very folder.
    if (const auto busy = busyMessage(*engine))
        throw MCPToolError(*busy);

    // The changes below are made to this record, and nothing is stored until saveEngine, so a
    // refused version or port leaves the list as it was.
    const auto recovered = FileService::recoverEngine(*engine);
    const QString& type = recovered->type;
    const QStringList installed = FileService::installedVersions(type);
    if (installed.isEmpty())
        throw MCPToolError(QStringLiteral("No ") + type + QStringLiteral(" is installed. Create a ") + type
            + QStringLiteral(" server first to install its binaries, then recover this one."));

    const QString recordedVersion = recovered->version;
    QString chosen;
    if (const QString wanted = version.value_or(QString()).trimmed(); !wanted.isEmpty()) {
        if (!installed.contains(wanted))
            throw MCPToolError(type + u' ' + wanted + QStringLiteral(" isn't installed. Installed: ")
                + installed.join(QStringLiteral(", ")) + u'.');
        chosen = wanted;
    } else {
        // Prefers the version recorded for the folder, else takes the first installed one. With
        // "14.2" recorded and only "15.3" installed, the server gets version 15.3.
        chosen = installed.contains(recordedVersion) ? recordedVersion : installed.first();
    }

    const QString givenName = name.value_or(QString()).trimmed();
    // The default name uses the recorded version when there is one, even if another version was
    // chosen to run it.
    recovered->name = !givenName.isEmpty()
        ? givenName
        : type + u' ' + (recordedVersion.isEmpty() ? chosen : recordedVersion);

    // A given port wins. Otherwise the recorded one stays if it reads as a whole number, and the
    // engine's default replaces an empty or unreadable one.
    checkPort(port);
    if (port)
        recovered->port = QString::number(*port);
    else if (!portValue(recovered->port).isDouble())
        recovered->port = SystemService::engineDefaults(type).port;
    recovered->version = chosen;

    static_cast<void>(FileService::saveEngine(recovered));
    const auto saved = listedWithId(recovered->id);
    if (!saved)
        throw MCPToolError(kCouldNotSave);
    return saved;
}

bool MCPServerActions::askApproval(const QString& title, const QString& message, const QString& confirm)
{
    // Without an application there is no main queue to ask on, and a deletion nobody allowed does not happen.
    if (!QCoreApplication::instance() || dispatch::isMainThread())
        return false;
    // Held until the answer is in, so a second request waits here and its dialog opens only after
    // the first has closed.
    std::lock_guard lock(approvalLock());
    struct Answer {
        Semaphore answered;
        bool allowed = false;
    };
    // Shared by both sides because this thread may wake and return while the main queue is still
    // inside signal.
    const auto answer = std::make_shared<Answer>();
    dispatch::main([answer, title, message, confirm] {
        DialogPresenter* presenter = DialogPresenter::current();
        if (presenter) {
            presenter->activateApplication();
            DialogPresenter::Alert alert;
            alert.messageText = title;
            alert.informativeText = message + QStringLiteral("\n\nYou can turn this question off in Settings > MCP.");
            alert.buttons = QStringList { confirm, QStringLiteral("Don't Allow") };
            // These are positions in the button list: Return picks "Don't Allow" (1), and the
            // confirming button (0) is marked destructive.
            alert.returnButton = 1;
            alert.destructiveButton = 0;
            alert.timeout = approvalTimeLimit;
            answer->allowed = presenter->runAlert(alert) == DialogPresenter::firstButton;
        }
        // Signalled with or without a presenter. The wait below has no limit of its own, so a path
        // that skipped this would block the caller and keep the approval lock. Without a presenter
        // the answer stays false.
        answer->answered.signal();
    });
    answer->answered.wait();
    return answer->allowed;
}

// A pending change is reported ahead of a running operation. The answer describes this moment
// only, and nothing is reserved for the caller.
std::optional<QString> MCPServerActions::busyMessage(const EngineModel& engine)
{
    if (const auto pending = SystemService::pendingAction(engine))
        return engine.name + QStringLiteral(" has a pending ") + *pending
            + QStringLiteral(". Wait for it to finish, then try again.");
    if (const auto status = SystemService::operationStatus(engine))
        return engine.name + QStringLiteral(" is ") + *status + QStringLiteral(" now. Wait for it to finish, then try again.");
    return std::nullopt;
}

QString MCPServerActions::configFilePath(const QString& argument)
{
    // The tilde is expanded first, so "~/my.cnf" passes the full path test below.
    const QString path = pathArgument(argument);
    if (!path.startsWith(u'/'))
        throw MCPToolError(QStringLiteral("Give the config file's full path."));
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return path;
    throw MCPToolError(QStringLiteral("There is no config file at ") + path + u'.');
}

QString MCPServerActions::expandedTilde(const QString& path)
{
    if (path == QLatin1String("~"))
        return Paths::home();
    // Drops only the "~": "~/pg" becomes the home folder followed by "/pg". Other forms, such as
    // "~name/pg", come back unchanged, and the callers here that need a leading "/" then refuse
    // them.
    if (path.startsWith(QLatin1String("~/")))
        return Paths::home() + path.sliced(1);
    return path;
}

QStringList MCPServerActions::portWarnings(const QString& port, const QString& excludingId)
{
    QStringList warnings;
    for (const auto& engine : FileService::loadEngines()) {
        // Ports are compared as text. The server's own id is left out because it is already in the
        // list and would otherwise warn about itself.
        if (engine->id != excludingId && engine->port == port)
            warnings.append(engine->name + QStringLiteral(" uses port ") + port
                + QStringLiteral(" too: only one of them can run at a time."));
    }
    return warnings;
}
