#pragma once

#include "control/EngineError.h"
#include "platform/fs/FileLock.h"
#include "records/EngineFileContents.h"

#include <QLatin1String>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class EngineModel;

// The shared service list: which servers exist, in list order. Both applications read and rewrite the same file
// from several threads, so every access runs under an exclusive flock, every write keeps a backup, and every read
// repairs what it finds. Class-level operations only; the list file is the only state.
class FileService {
public:
    using EngineList = std::vector<std::shared_ptr<EngineModel>>;
    using Change = std::function<void(EngineList&)>;

    FileService() = delete;

    static constexpr QLatin1String listFileName{"DBEngines.plist"};
    static constexpr QLatin1String lockFileName{"DBEngines.lock"};
    static constexpr QLatin1String backupFileName{"DBEngines.backup.plist"};
    static constexpr QLatin1String damagedFilePrefix{"DBEngines.damaged-"};

    // The operations of server control that deleting and editing a server go through. They live above this
    // library, so each program installs them; without them a deletion or an edit fails rather than touching
    // the list of a server that may still be running.
    struct Flows {
        std::function<EngineError(const std::shared_ptr<EngineModel>& record)> deleteServer;
        std::function<EngineError(const std::shared_ptr<EngineModel>& edited, bool restart)> editServer;
    };
    static void installFlows(Flows flows);  // an empty entry means "not installed"
    // Asked for on the main queue after every list write (force false). A no-op until a program installs it.
    static void installLoginItemSync(std::function<void(bool force)> sync);

    // --- The list file ---

    // The listed records; empty when there is no Application Support folder. Repairs and reports on the way.
    static EngineList loadEngines();

    // Runs the body under the exclusive lock of the data folder's lock file and answers what it answers. When the
    // lock file cannot be opened, the failure is logged and the body runs unlocked.
    template <typename Body>
    static auto withDataLock(const QString& dataPath, Body&& body) -> decltype(body())
    {
        const DataLock lock(dataPath);
        return body();
    }

    static EngineFileContents readEngineFile(const QString& path);
    // Keeps the backup, then writes the list atomically. False (logged) when nothing was written.
    static bool writeEngines(const EngineList& records, const QString& dataPath);
    // The list's records with every repair done; never fails. Call inside withDataLock. listWritable, when given,
    // is set to false while a damaged list could not be copied aside: such a list must not be replaced.
    static EngineList readEngines(const QString& dataPath, bool* listWritable = nullptr);
    // A copy of the file next to the list under the first free damaged-copy name; nothing when it failed (logged).
    static std::optional<QString> preserveDamagedFile(const QString& path, const QString& dataPath);
    // Logs the message, then shows it in an alert from the main queue without waiting for it.
    static void reportDataRecovery(const QString& message);

    // --- Changes of the list ---

    // Read, change and write under the lock, then the cached list, the notifications and a login-item sync.
    // True when the changed list was written.
    static bool updateEngines(const Change& change);
    // Adds the record (completing a new one and creating its data folder) or replaces the listed record with its
    // id. An empty id first gets a new UUID. True when the list was written; callers may ignore it.
    static bool saveEngine(const std::shared_ptr<EngineModel>& record);
    // Moves the record to a drop position counted before its removal. True when the list was written.
    static bool moveEngine(const QString& id, int index);
    // Data folder to the Trash, then every entry with the record's id removed; the folder comes back when the
    // list cannot be written. Refuses folders whose removal would take more than this server's data.
    [[nodiscard]] static EngineError removeEngineNow(const EngineModel& record);
    // Copies the editable settings into the stored record and stores it in place of the entry with its id.
    // The stored record keeps the new values even when the write fails.
    [[nodiscard]] static EngineError commitSettings(const std::shared_ptr<EngineModel>& stored, const EngineModel& edited);

    // Runs the delete flow on a background queue; alerts for its failures and completes on the main queue.
    static void deleteEngine(std::shared_ptr<EngineModel> record, std::function<void()> completion);
    // Runs the edit flow on a background queue and hands its result to the completion on the main queue.
    static void applyChanges(std::shared_ptr<EngineModel> edited, bool restart,
                             std::function<void(EngineError)> completion);

    // --- Orphaned data folders and installed versions ---

    // One "unmanaged" record per folder under Engines/<type>/ that no listed id names.
    static EngineList enginesIncludingUnmanaged();
    // A record rebuilt from the agent property list kept in an orphaned data folder. Does not change the list.
    static std::shared_ptr<EngineModel> recoverEngine(const EngineModel& orphan);
    // The versions in the shared binaries folder of the type, largest first.
    static QStringList installedVersions(const QString& type);

    // --- Steps, public for the programs' own checks and for tests ---

    // Fills the derived paths and the default port of a new record. False (nothing changed) when its id or
    // version cannot be a single path component.
    static bool applyNewEntryDefaults(EngineModel& record, const QString& enginesPath);
    // Moves the item to the Trash, retrying a busy item for up to two seconds; answers where it went.
    static std::optional<QString> trashItemRetrying(const QString& path, QString* error = nullptr);
    // Non-hidden folders (links to folders count), newest creation date first, ties in listing order.
    static QStringList subfolders(const QString& path);
    // Whether a text may stand as one path component: not empty, no "/", not "." or "..", no NUL.
    static bool isSinglePathComponent(const QString& text);
    // Why a data folder must not be moved to the Trash, or nothing when it may be.
    static std::optional<QString> dangerousRemovalReason(const QString& dbPath, const QString& id,
                                                         const EngineList& listed);
    // Numeric-aware text order: runs of digits compare by value. Negative, zero or positive.
    static int compareNumericAware(const QString& a, const QString& b);

private:
    // The held flock of one access; each access opens its own descriptor, so threads serialise too.
    class DataLock {
    public:
        explicit DataLock(const QString& dataPath);
        ~DataLock();
        DataLock(const DataLock&) = delete;
        DataLock& operator=(const DataLock&) = delete;

    private:
        FileLock m_lock;
    };

    static std::optional<QString> dataFolder();
    // updateEngines whose change may decline: nothing is written or posted when it answers false.
    static bool updateEnginesIf(const std::function<bool(EngineList&)>& change);
    static void restore(const QString& backupPath, const QString& listPath);
};
