/*
 * Changes the saved server list and the data folders behind it. Saving, moving, committing
 * settings and removing go through updateEnginesIf, which reads the list under the data lock, lets
 * a callback edit it, writes it back and refreshes Global's copy before anyone is notified.
 * Removal moves the data to the trash first and unlists the server second, so a failed list write
 * can be answered by moving the data back. deleteEngine and applyChanges run flows set beforehand
 * through installFlows on a background queue and finish on the main thread; with no flow installed
 * they log an error and end as failed.
 */
#include "records/FileService.h"

#include "control/EngineTable.h"
#include "control/SystemService.h"
#include "platform/core/Guarded.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/FileSystem.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"
#include "records/Global.h"
#include "records/Logger.h"
#include "records/NotificationService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <cstdio>

namespace {

// Limits how long trashItemRetrying goes on retrying, not how long a single move may take. With
// 100 ms between tries this allows roughly twenty attempts.
constexpr auto trashDeadline = std::chrono::seconds(2);
constexpr auto trashRetryDelay = std::chrono::milliseconds(100);

// A function-local static is built on first use, in a thread-safe way, so the order in which
// source files are initialised does not matter.
Guarded<FileService::Flows>& flowTable()
{
    static Guarded<FileService::Flows> table;
    return table;
}

// Holds an empty function until installLoginItemSync is called, so a caller must test the copy
// before running it.
Guarded<std::function<void(bool)>>& loginItemSync()
{
    static Guarded<std::function<void(bool)>> sync;
    return sync;
}

// A version 4 UUID from the system's secure source, in upper-case text form.
QString newIdentifier()
{
    QByteArray bytes(16, Qt::Uninitialized);
    // The 16 bytes are filled as four 32-bit words; the array starts uninitialised and nothing
    // reads it before this call.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
    // The high half of byte 6 carries the version, the low half stays random: 0xab becomes 0x0b,
    // then 0x4b.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 must be binary 10, the RFC 4122 variant: 0xff becomes 0x3f, then
    // 0xbf.
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toUpper();
}

// The path as a rename of it would act on: folders above the last component resolved, the last kept as named
// (renaming a link moves the link, not what it points to).
QString renameTarget(const QString& path)
{
    const QFileInfo info(QDir::cleanPath(path));
    // canonicalPath() is empty when the parent does not exist; the absolute but unresolved parent
    // is used then.
    const QString parent = info.dir().canonicalPath();
    const QString base = parent.isEmpty() ? info.absolutePath() : parent;
    // The root already ends in a slash, so adding one would give "//name". For the path "/" the
    // file name is empty and the result is "/" itself, which dangerousRemovalReason tests for.
    return base == QStringLiteral("/") ? base + info.fileName() : base + QLatin1Char('/') + info.fileName();
}

// Follows links in the whole path, the last component included, unlike renameTarget. A path that
// does not exist has no canonical form and is only cleaned.
QString resolved(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// Compares text only, so both paths must already be in resolved form.
bool isSameOrInside(const QString& path, const QString& folder)
{
    if (folder.isEmpty())
        return false;
    if (path == folder)
        return true;
    // The closing slash makes the match stop at a folder boundary: "/data/one" holds "/data/one/x"
    // but not "/data/one-more".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

// The trash records where each item came from; an item put back must not leave that record behind.
void forgetTrashEntry(const QString& trashedPath)
{
    const QFileInfo trashed(trashedPath);
    QDir filesDir = trashed.dir();
    // In the freedesktop.org trash layout, items lie in "files" and their records in the sibling
    // folder "info". An item under a differently named folder has no such record, so nothing is
    // removed.
    if (filesDir.dirName() != QStringLiteral("files"))
        return;
    // The item files/db.2 has its record in info/db.2.trashinfo.
    QFile::remove(filesDir.absoluteFilePath(QStringLiteral("../info/")) + trashed.fileName() + QStringLiteral(".trashinfo"));
}

} // namespace

void FileService::installFlows(Flows flows)
{
    flowTable().withLocked([&](Flows& f) { f = std::move(flows); });
}

void FileService::installLoginItemSync(std::function<void(bool force)> sync)
{
    loginItemSync().withLocked([&](std::function<void(bool)>& s) { s = std::move(sync); });
}

// For changes that cannot refuse. The list is written and announced even when the callback altered
// nothing, such as when it did not find its id.
bool FileService::updateEngines(const Change& change)
{
    return updateEnginesIf([&](EngineList& list) {
        change(list);
        return true;
    });
}

// Returns true only once the changed list is written. With no data folder, an unwritable list, a
// callback returning false or a failed write, Global keeps its previous list and no notification
// goes out.
bool FileService::updateEnginesIf(const std::function<bool(EngineList&)>& change)
{
    const std::optional<QString> data = dataFolder();
    if (!data)
        return false;
    // Reading, changing and writing share one lock, so two changes made at the same time cannot
    // each start from the same old list and lose one another's result.
    const bool written = withDataLock(*data, [&] {
        bool listWritable = true;
        EngineList list = readEngines(*data, &listWritable);
        // Writing now would replace the damaged list while no copy of it exists, so the change is
        // given up instead.
        if (!listWritable) {
            Logger::error(QStringLiteral("The service list is damaged and could not be copied aside; the change "
                                         "was not saved."),
                          QStringLiteral("updateEngines(_:)"), __LINE__);
            return false;
        }
        if (!change(list))
            return false;
        if (!writeEngines(list, *data))
            return false;
        // Memory follows the file: this runs only after a successful write, and still under the
        // lock, so Global's copies are set in the same order as the file was written.
        Global::setEngines(list);
        return true;
    });
    if (!written)
        return false;

    // Listeners are told after withDataLock has returned, so one that reads or changes the list in
    // response does not do so from inside this locked section.
    SystemService::postUpdateEngine();
    NotificationService::postEngineDataChanged();
    // The sync runs later on the main thread and is called on a copy, outside the guard. Its
    // outcome has no effect on the value returned here.
    dispatch::main([] {
        const auto sync = loginItemSync().copy();
        if (sync)
            sync(false);
    });
    return true;
}

// Decides whether text can stand as one folder name in a path. "8.0.3" passes; "..", "a/b" and the
// empty text fail, as they would lead to another folder. A null character fails because C file
// functions would end the path there.
bool FileService::isSinglePathComponent(const QString& text)
{
    return !text.isEmpty() && text != QStringLiteral(".") && text != QStringLiteral("..")
        && !text.contains(QLatin1Char('/')) && !text.contains(QChar(u'\0'));
}

// Fills in the paths and port of a record being listed for the first time. Returns false only for
// an id or version that cannot be a folder name, and does so before setting any field. A type that
// EngineTable does not know is accepted with its fields unchanged.
bool FileService::applyNewEntryDefaults(EngineModel& record, const QString& enginesPath)
{
    const EngineInfo* engine = EngineTable::find(record.type);
    if (!engine)
        return true;
    if (!isSinglePathComponent(record.id) || !isSinglePathComponent(record.version)) {
        Logger::error(QStringLiteral("Not saving the new server \"%1\": its id \"%2\" and version \"%3\" must each be "
                                     "a single folder name")
                          .arg(record.name, record.id, record.version),
                      QStringLiteral("applyNewEntryDefaults(_:enginesPath:)"), __LINE__);
        return false;
    }
    const QString type = engine->key;
    // Server folders are grouped by engine key and then id, the two levels that
    // enginesIncludingUnmanaged later walks. Binaries are grouped by key and version instead, so
    // servers of one version share them.
    const QString folder = enginesPath + QLatin1Char('/') + type + QLatin1Char('/') + record.id;
    record.binaries = Paths::sharedBinariesRoot() + QLatin1Char('/') + type + QLatin1Char('/') + record.version;
    // A data folder chosen by the user is kept; the log and pid locations go to the server's own
    // folder either way.
    if (record.dbPath.isEmpty())
        record.dbPath = folder;
    record.logPath = folder;
    record.pid = folder;
    if (record.port.isEmpty())
        record.port = engine->defaultPort;
    return true;
}

// Adds a record, or replaces the listed one with the same id. The list keeps the caller's own
// object, not a copy, so later changes to it show through the list in memory too.
bool FileService::saveEngine(const std::shared_ptr<EngineModel>& record)
{
    const std::optional<QString> engines = SystemService::appSupportURL(SystemService::enginesFolder);
    if (!engines)
        return false;
    // The id is needed before the search below and before the default paths are built from it.
    if (record->id.isEmpty())
        record->id = newIdentifier();

    return updateEnginesIf([&](EngineList& list) {
        const auto listed = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->id == record->id; });
        // A replaced record keeps its position, and the defaults are not applied again, so its
        // stored paths and port are taken as given.
        if (listed != list.end()) {
            *listed = record;
            return true;
        }
        // Returning false here makes updateEnginesIf drop the change before anything is written.
        if (!applyNewEntryDefaults(*record, *engines))
            return false;
        // A failure to create the folder is only logged; the server is listed all the same.
        if (!record->dbPath.isEmpty()) {
            // Never the replacing kind: whatever the user named as the data folder is left as it is.
            if (auto made = FileSystem::ensureDirectory(record->dbPath); !made)
                Logger::error(QStringLiteral("Could not create the data folder: ") + made.error().message(),
                              QStringLiteral("saveEngine(_:)"), __LINE__);
        }
        list.push_back(record);
        return true;
    });
}

// Index is a gap between rows, not a final position. In A B C D, moving B (position 1) to gap 3
// removes it, giving A C D, then inserts at 3 - 1 = 2, giving A C B D.
bool FileService::moveEngine(const QString& id, int index)
{
    return updateEngines([&](EngineList& list) {
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->id == id; });
        if (found == list.end())
            return;
        const qsizetype from = found - list.begin();
        // Keep a reference of our own: erase() invalidates the iterator and drops the list's
        // reference to the record.
        const std::shared_ptr<EngineModel> record = *found;
        list.erase(found);
        // The index names a drop position between rows before the removal, so positions from the record's own
        // onwards shift by one, its own upper edge included.
        qsizetype to = index >= from ? qsizetype(index) - 1 : qsizetype(index);
        // The size is taken after the removal, so the upper limit means appending. The lower limit
        // catches the first record dropped at gap 0, where the step above gives -1.
        to = std::clamp<qsizetype>(to, 0, static_cast<qsizetype>(list.size()));
        list.insert(list.begin() + to, record);
    });
}

// Returns the reason a data folder must not be trashed, worded to end removeEngineNow's log line,
// or nothing if no rule objects. Folders are compared in resolved form, since a link could
// otherwise hide that one holds another.
std::optional<QString> FileService::dangerousRemovalReason(const QString& dbPath, const QString& id,
                                                           const EngineList& listed)
{
    if (dbPath.isEmpty() || !QDir::isAbsolutePath(dbPath))
        return std::nullopt;  // nothing is moved then
    // What counts is the item a rename would move: if the data folder is itself a link, only the
    // link goes, so its last component is not followed.
    const QString target = renameTarget(dbPath);
    if (target == QStringLiteral("/"))
        return QStringLiteral("it is the root folder");

    // Folders whose loss takes more than one server's data: the home folder, the product's folders and
    // everything above them.
    QStringList keep{resolved(Paths::home()), resolved(Paths::sharedBinariesRoot())};
    // Without a support folder only the home folder and the shared binaries are protected here.
    if (const std::optional<QString> support = SystemService::appSupportURL()) {
        keep << resolved(*support);
        for (QLatin1String sub : {SystemService::dataFolder, SystemService::enginesFolder, SystemService::operationsFolder,
                                  SystemService::tmpFolder, SystemService::redisAttemptsFolder})
            keep << resolved(*support + QLatin1Char('/') + sub);
        // The target's parent is already resolved.
        if (QFileInfo(target).path() == resolved(*support + QLatin1Char('/') + SystemService::enginesFolder))
            return QStringLiteral("it is the folder of all servers of one engine");
    }
    for (const QString& folder : keep) {
        // Refuses a protected folder itself or anything above it. With /home/u protected, /home is
        // refused while /home/u/data passes this test.
        if (isSameOrInside(folder, target))
            return QStringLiteral("it holds %1").arg(folder);
    }
    for (const auto& other : listed) {
        // The server's own entry naturally lies inside the target, and an empty or relative path
        // names no folder to protect.
        if (other->id == id || other->dbPath.isEmpty() || !QDir::isAbsolutePath(other->dbPath))
            continue;
        // Both forms are needed when the other server's folder is a link: the target may hold the
        // link itself, or the real folder the link points to.
        if (isSameOrInside(renameTarget(other->dbPath), target) || isSameOrInside(resolved(other->dbPath), target))
            return QStringLiteral("it holds the data folder of the server \"%1\"").arg(other->name);
    }
    return std::nullopt;
}

// Returns where the item ended up, possibly as an empty path, or nothing after the last failure.
// The error pointer may be null; otherwise it holds the latest failed attempt's message, which can
// remain set after a later success.
std::optional<QString> FileService::trashItemRetrying(const QString& path, QString* error)
{
    Clock& clock = Clock::current();
    const auto deadline = clock.uptime() + trashDeadline;
    for (;;) {
        auto trashed = FileSystem::moveToTrash(path);
        if (trashed)
            return trashed.value();
        if (error)
            *error = trashed.error().message();
        // Only a busy item is worth waiting for; other errors end the loop at once. The deadline
        // is checked after an attempt, so at least one is made.
        if (trashed.error().code != EBUSY || deadline <= clock.uptime())
            return std::nullopt;
        clock.sleep(trashRetryDelay);
    }
}

// Trashes the data, then unlists the server. If the trash step is refused or fails, the entry
// stays, so data still in place does not lose its registration.
EngineError FileService::removeEngineNow(const EngineModel& record)
{
    const QString id = record.id;
    // Matches by id, since the list under the lock is read afresh and holds other objects than the
    // record passed in.
    const auto removeEntries = [&](EngineList& list) {
        std::erase_if(list, [&](const auto& r) { return r->id == id; });
    };
    // A relative path names no folder of this server's: it would be resolved against whatever the current folder
    // happens to be. Such an entry is only unlisted, as one whose folder is gone.
    if (record.dbPath.isEmpty() || !QDir::isAbsolutePath(record.dbPath) || !FileSystem::exists(record.dbPath))
        return updateEngines(removeEntries) ? EngineError::ok : EngineError::failed;

    if (const std::optional<QString> reason = dangerousRemovalReason(record.dbPath, id, loadEngines())) {
        Logger::error(QStringLiteral("Refusing to move %1 to the Trash: %2.").arg(record.dbPath, *reason),
                      QStringLiteral("removeEngineNow(_:)"), __LINE__);
        return EngineError::failed;
    }

    QString error;
    const std::optional<QString> trashed = trashItemRetrying(record.dbPath, &error);
    if (!trashed) {
        Logger::error(QStringLiteral("Could not move data to Trash: ") + error, QStringLiteral("removeEngineNow(_:)"),
                      __LINE__);
        return EngineError::failed;
    }
    if (updateEngines(removeEntries))
        return EngineError::ok;

    // An empty location means the place in the trash is unknown, so there is nothing to rename
    // back.
    if (!trashed->isEmpty()) {
        // The entry is still registered, so its data must return to the path it names. The trash
        // record is removed only after this succeeds; until then it is still needed to restore the
        // item by hand.
        if (::rename(QFile::encodeName(*trashed).constData(), QFile::encodeName(record.dbPath).constData()) == 0)
            forgetTrashEntry(*trashed);
        else
            Logger::error(QStringLiteral("Could not restore data from Trash after registration failure: ")
                              + SystemError::fromErrno(QStringLiteral("rename")).message(),
                          QStringLiteral("removeEngineNow(_:)"), __LINE__);
    }
    return EngineError::failed;
}

// Takes over six settings only. The id, version and data folder of the edited copy are ignored, so
// an edit cannot point the server at other data.
EngineError FileService::commitSettings(const std::shared_ptr<EngineModel>& stored, const EngineModel& edited)
{
    stored->name = edited.name;
    stored->port = edited.port;
    stored->configPath = edited.configPath;
    stored->socketPath = edited.socketPath;
    stored->disableBinLog = edited.disableBinLog;
    stored->autoStartup = edited.autoStartup;
    const bool written = updateEngines([&](EngineList& list) {
        const auto listed = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->id == stored->id; });
        // A server that has left the list in the meantime is not added back.
        if (listed != list.end())
            *listed = stored;
    });
    return written ? EngineError::ok : EngineError::failed;
}

// Returns at once. The completion receives no result, so a failure reaches the user only through
// the alerts below, and it runs after the alert has been answered.
void FileService::deleteEngine(std::shared_ptr<EngineModel> record, std::function<void()> completion)
{
    dispatch::global(dispatch::QoS::userInitiated, [record = std::move(record), completion = std::move(completion)] {
        // Copy the flow out and call it after the guard is released, so a long deletion does not
        // block installFlows.
        const auto flow = flowTable().withLocked([](const Flows& f) { return f.deleteServer; });
        EngineError result = EngineError::failed;
        if (flow)
            result = flow(record);
        else
            Logger::error(QStringLiteral("No delete flow is installed; the server was kept."),
                          QStringLiteral("deleteEngine(_:completion:)"), __LINE__);

        dispatch::main([result, completion] {
            DialogPresenter* presenter = DialogPresenter::current();
            // Without a presenter the alerts are skipped, but the completion still runs.
            if (presenter && result == EngineError::operationInProgress)
                (void)presenter->runAlert({QStringLiteral("Action already pending"),
                                           QStringLiteral("Another change is already pending for this server. "
                                                          "Deletion was not added."),
                                           {}});
            else if (presenter && result == EngineError::failed)
                (void)presenter->runAlert(
                    {QStringLiteral("Could not delete server"),
                     QStringLiteral("The server could not be confirmed stopped, or its data could not be moved to the "
                                    "Trash. Its registration has been kept. Check the server log and the Trash before "
                                    "retrying."),
                     {}});
            if (completion)
                completion();
        });
    });
}

// Runs the edit flow off the calling thread. Unlike deleteEngine it shows no alert: the completion
// gets the result and has to report a failure itself.
void FileService::applyChanges(std::shared_ptr<EngineModel> edited, bool restart,
                               std::function<void(EngineError)> completion)
{
    dispatch::global(dispatch::QoS::userInitiated,
                     [edited = std::move(edited), restart, completion = std::move(completion)] {
                         const auto flow = flowTable().withLocked([](const Flows& f) { return f.editServer; });
                         EngineError result = EngineError::failed;
                         if (flow)
                             result = flow(edited, restart);
                         else
                             Logger::error(QStringLiteral("No edit flow is installed; the settings were not stored."),
                                           QStringLiteral("applyChanges(_:restart:completion:)"), __LINE__);
                         // The completion is called on the main thread whether or not a flow was
                         // installed, so a caller waiting on it is always answered.
                         dispatch::main([result, completion] {
                             if (completion)
                                 completion(result);
                         });
                     });
}
