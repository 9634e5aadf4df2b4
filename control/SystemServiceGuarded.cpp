#include "control/SystemService.h"

#include "control/EngineDiagnostics.h"
#include "control/StatusText.h"
#include "records/EngineModel.h"
#include "records/NotificationService.h"

#include <sys/file.h>
#include <unistd.h>

namespace {

// Start and stop never wait for a lock: they give up when a start, stop, edit or deletion of the server holds
// either of its locks, and look at the pending-change lock before and after taking the operation lock, so an
// edit or deletion that has announced itself is never overtaken.
EngineError guarded(const EngineModel& record, bool starting)
{
    if (const int pending = SystemService::openOperationLock(record, true); pending >= 0) {
        const bool refused = ::flock(pending, LOCK_SH | LOCK_NB) != 0;
        ::close(pending);
        if (refused)
            return EngineError::operationInProgress;
    }
    const int lock = SystemService::openOperationLock(record, false);
    if (lock < 0)
        return EngineError::failed;
    if (!SystemService::tryExclusiveLock(lock)) {
        ::close(lock);
        return EngineError::operationInProgress;
    }
    if (SystemService::pendingAction(record)) {
        ::close(lock);
        return EngineError::operationInProgress;
    }
    const unsigned char byte = starting ? 1 : 2;
    static_cast<void>(::pwrite(lock, &byte, 1, 0));
    NotificationService::postEngineStatusChanged(record, QString(starting ? StatusText::starting : StatusText::stopping));
    EngineDiagnostics::recordAttempt(record, starting ? QStringLiteral("Starting") : QStringLiteral("Stopping"));
    const EngineError result = starting ? SystemService::start(record) : SystemService::stopServer(record);
    EngineDiagnostics::recordOutcome(record, result, starting);
    static_cast<void>(::ftruncate(lock, 0));
    ::close(lock);
    NotificationService::postEngineStatusChanged(record, SystemService::liveStatus(record));
    return result;
}

} // namespace

EngineError SystemService::guardedStart(const EngineModel& record)
{
    return guarded(record, true);
}

EngineError SystemService::guardedStop(const EngineModel& record)
{
    return guarded(record, false);
}
