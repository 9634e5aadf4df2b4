#include "control/SystemService.h"

#include "control/EngineDiagnostics.h"
#include "control/StatusText.h"
#include "platform/dispatch/Dispatch.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/NotificationService.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <sys/file.h>
#include <unistd.h>

namespace {

// The two locks a deletion or an edit holds. The pending-change lock is taken first and announces the change to
// every list; the operation lock is then waited for, so a start or stop that runs goes on to its end undisturbed.
// Whatever way the flow ends, both files are emptied and released, the pending one with its "refresh".
class ChangeLocks {
public:
    explicit ChangeLocks(const EngineModel& record)
        : m_record(record)
    {
    }
    ~ChangeLocks() { finish(); }
    ChangeLocks(const ChangeLocks&) = delete;
    ChangeLocks& operator=(const ChangeLocks&) = delete;

    // Takes both locks; nothing when the flow may go on, else the result it ends with.
    std::optional<EngineError> take(unsigned char kind)
    {
        const int pending = SystemService::openOperationLock(m_record, true);
        if (pending < 0)
            return EngineError::failed;
        if (!SystemService::tryExclusiveLock(pending)) {
            // Another deletion or edit of the server is pending; it alone may post for it.
            ::close(pending);
            return EngineError::operationInProgress;
        }
        m_pending = pending;
        static_cast<void>(::pwrite(m_pending, &kind, 1, 0));
        NotificationService::postEngineStatusChanged(m_record, QString(StatusText::refresh));
        dispatch::main(&SystemService::postUpdateEngine);

        const int operation = SystemService::openOperationLock(m_record, false);
        if (operation < 0)
            return EngineError::failed;
        m_operation = operation;
        int locked;
        do {
            locked = ::flock(m_operation, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0)
            return EngineError::failed;
        return std::nullopt;
    }

    void writeOperationByte(unsigned char byte)
    {
        static_cast<void>(::pwrite(m_operation, &byte, 1, 0));
    }

private:
    void finish()
    {
        if (m_operation >= 0) {
            static_cast<void>(::ftruncate(m_operation, 0));
            ::close(m_operation);
            m_operation = -1;
        }
        if (m_pending >= 0) {
            SystemService::releasePendingLock(m_pending, m_record);
            m_pending = -1;
        }
    }

    const EngineModel& m_record;
    int m_pending = -1;
    int m_operation = -1;
};

// A data folder as a file location with its links resolved: the folder the path reaches, however it was named.
QString resolvedFolder(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : canonical;
}

bool sameServerFolder(const EngineModel& a, const EngineModel& b)
{
    return a.id == b.id && a.type == b.type && !a.dbPath.isEmpty() && !b.dbPath.isEmpty()
        && resolvedFolder(a.dbPath) == resolvedFolder(b.dbPath);
}

std::shared_ptr<EngineModel> firstWithId(const FileService::EngineList& list, const QString& id)
{
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r && r->id == id; });
    return found == list.end() ? nullptr : *found;
}

// The server a deletion acts on, looked up again after the wait. A request for an unmanaged folder names a folder
// the user confirmed: a listed entry that took the same id meanwhile is accepted only when it is that very server
// (same type, same folder), so another server is never stopped nor its data trashed in its place.
std::shared_ptr<EngineModel> serverToDelete(const EngineModel& request)
{
    const auto listed = firstWithId(FileService::loadEngines(), request.id);
    if (request.status != StatusText::unmanaged)
        return listed;
    if (listed && sameServerFolder(*listed, request))
        return listed;
    const auto orphans = FileService::enginesIncludingUnmanaged();
    const auto found = std::find_if(orphans.begin(), orphans.end(),
                                    [&](const auto& r) { return r && sameServerFolder(*r, request); });
    return found == orphans.end() ? nullptr : *found;
}

// Stops the server on behalf of a deletion or an edit, with the same announcements a guarded stop makes.
EngineError stopForChange(ChangeLocks& locks, const EngineModel& server)
{
    locks.writeOperationByte(SystemService::operationByteStop);
    NotificationService::postEngineStatusChanged(server, QString(StatusText::stopping));
    dispatch::main(&SystemService::postUpdateEngine);
    EngineDiagnostics::recordAttempt(server, QStringLiteral("Stopping"));
    const EngineError result = SystemService::stopServer(server);
    EngineDiagnostics::recordOutcome(server, result, false);
    return result;
}

} // namespace

EngineError SystemService::deleteServer(const EngineModel& record)
{
    ChangeLocks locks(record);
    if (const auto early = locks.take(pendingByteDelete))
        return *early;

    const auto server = serverToDelete(record);
    if (!server)
        return EngineError::cancelled;
    if (stopForChange(locks, *server) != EngineError::ok)
        return EngineError::failed;
    return FileService::removeEngineNow(*server);
}

EngineError SystemService::editServer(const EngineModel& edited, bool restart)
{
    ChangeLocks locks(edited);
    if (const auto early = locks.take(pendingByteEdit))
        return *early;

    const auto stored = firstWithId(FileService::loadEngines(), edited.id);
    if (!stored)
        return EngineError::cancelled;
    // A name or the auto-start flag takes effect without touching the running server.
    if (!EngineModel::restartRelevantSettingsDiffer(*stored, edited))
        return FileService::commitSettings(stored, edited);

    if (stopForChange(locks, *stored) != EngineError::ok)
        return EngineError::failed;
    const EngineError committed = FileService::commitSettings(stored, edited);
    if (!restart || committed != EngineError::ok)
        return committed;

    const auto server = firstWithId(FileService::loadEngines(), edited.id);
    if (!server)
        return EngineError::cancelled;
    locks.writeOperationByte(operationByteStart);
    NotificationService::postEngineStatusChanged(*server, QString(StatusText::starting));
    dispatch::main(&SystemService::postUpdateEngine);
    EngineDiagnostics::recordAttempt(*server, QStringLiteral("Starting"));
    // Straight to the start: the server was just stopped here and its data folder is prepared.
    const EngineError started = startWithPortDiagnosis(*server);
    EngineDiagnostics::recordOutcome(*server, started, true);
    return started;
}
