#include "control/SystemService.h"

#include "control/PendingKind.h"
#include "control/StatusText.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/FileLock.h"
#include "platform/core/StrictText.h"
#include "platform/fs/FileSystem.h"
#include "records/EngineModel.h"
#include "records/NotificationService.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kReadinessWindow = 1800s;
constexpr auto kReadinessPollInterval = 3s;

QString lockBaseName(const EngineModel& record)
{
    return QString::fromLatin1(QCryptographicHash::hash(record.id.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QString> lockPath(const EngineModel& record, const QString& suffix)
{
    const auto folder = SystemService::appSupportURL(SystemService::operationsFolder);
    if (!folder)
        return std::nullopt;
    return *folder + QLatin1Char('/') + lockBaseName(record) + suffix;
}

QString pendingSuffix(bool pending)
{
    return pending ? QStringLiteral(".pending") : QString();
}

// The byte of a lock someone else holds, 0 when it cannot be read or the file is empty; nothing when the lock is
// free or the file cannot be opened. A shared lock on a fresh descriptor is refused by any exclusive holder, this
// process's own other descriptors included, and is dropped again at once.
std::optional<unsigned char> heldByte(const EngineModel& record, bool pending)
{
    const auto path = lockPath(record, pendingSuffix(pending));
    if (!path)
        return std::nullopt;
    auto lock = FileLock::open(*path);
    if (!lock)
        return std::nullopt;
    const auto granted = lock.value().tryLock(FileLock::Mode::shared);
    if (!granted || granted.value())
        return std::nullopt;
    unsigned char byte = 0;
    ssize_t n;
    do {
        n = ::pread(lock.value().fd(), &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? byte : 0;
}

std::optional<QString> readUtf8(const QString& path)
{
    const auto bytes = FileSystem::readAll(path);
    if (!bytes)
        return std::nullopt;
    return StrictText::utf8(bytes.value());
}

} // namespace

int SystemService::openOperationLock(const EngineModel& record, bool pending)
{
    const auto path = lockPath(record, pendingSuffix(pending));
    if (!path)
        return -1;
    auto lock = FileLock::open(*path, 0600);
    return lock ? lock.value().release() : -1;
}

std::optional<QString> SystemService::pendingAction(const EngineModel& record)
{
    const auto byte = heldByte(record, true);
    if (!byte)
        return std::nullopt;
    return *byte == pendingByteDelete ? QString(PendingKind::remove) : QString(PendingKind::edit);
}

std::optional<QString> SystemService::operationStatus(const EngineModel& record)
{
    const auto byte = heldByte(record, false);
    if (!byte)
        return std::nullopt;
    switch (*byte) {
    case operationByteStart:
        return QString(StatusText::starting);
    case operationByteStop:
        return QString(StatusText::stopping);
    default:
        return QString(StatusText::working);
    }
}

QString SystemService::liveStatus(const EngineModel& record)
{
    if (auto busy = operationStatus(record))
        return *busy;
    const bool running = processStatus(record) == EngineStatus::running;
    if (record.type.toLower() == QLatin1String("redis")) {
        if (running)
            return isRedisReady(record) ? QString(StatusText::started) : QString(StatusText::unready);
        // The agent's wrapper may run before any live redis-server has written its pid.
        return isRedisAgentRunning(record) ? QString(StatusText::unready) : QString(StatusText::stopped);
    }
    if (isStillStarting(record, running))
        return StatusText::unready;
    return running ? QString(StatusText::started) : QString(StatusText::stopped);
}

std::optional<QString> SystemService::startingMarkerURL(const EngineModel& record)
{
    return lockPath(record, QStringLiteral(".starting"));
}

void SystemService::writeStartingMarker(const EngineModel& record, const QString& agentLabel,
                                        const std::optional<QString>& pidFilePath)
{
    const auto marker = startingMarkerURL(record);
    if (!marker)
        return;
    // A marker that cannot be written only costs the list its "unready"; the watcher still follows the server.
    static_cast<void>(FileSystem::atomicWrite(*marker, (agentLabel + QLatin1Char('\n') + pidFilePath.value_or(QString())).toUtf8()));
    watchReadiness(record);
}

void SystemService::removeStartingMarker(const EngineModel& record)
{
    if (const auto marker = startingMarkerURL(record))
        QFile::remove(*marker);
}

bool SystemService::isStillStarting(const EngineModel& record, bool running)
{
    const auto marker = startingMarkerURL(record);
    if (!marker)
        return false;
    const auto text = readUtf8(*marker);
    if (!text)
        return false;
    const QStringList lines = text->split(QLatin1Char('\n'));
    const QString label = lines.value(0);
    const QString pidFilePath = lines.value(1);

    const LaunchdJobAnswer answer = askLaunchdJob(label);
    // Not knowing is not "gone": the marker stays until launchd can be asked.
    if (!answer.asked)
        return true;
    const auto& job = answer.row;
    const bool jobRuns = job && job->pid != QLatin1String("-");
    if (!jobRuns && !running) {
        removeStartingMarker(record);
        return false;
    }

    QString pidText;
    if (!pidFilePath.isEmpty()) {
        const auto content = readUtf8(pidFilePath);
        if (!content)
            return true;
        pidText = content->trimmed();
    } else {
        if (!job)
            return true;
        pidText = job->pid;
    }
    const auto port = StrictText::wholeNumber(record.port);
    if (!port || *port < std::numeric_limits<int>::min() || *port > std::numeric_limits<int>::max())
        return true;
    const auto pid = StrictText::wholeNumber(pidText);
    if (!pid || *pid <= 1 || *pid > std::numeric_limits<std::int32_t>::max())
        return true;
    if (listeningAddresses(QString::number(*pid), static_cast<int>(*port)).isEmpty())
        return true;
    removeStartingMarker(record);
    return false;
}

void SystemService::watchReadiness(const EngineModel& record)
{
    // The watcher keeps its own copy: the shared record belongs to the main thread.
    std::shared_ptr<const EngineModel> held = record.copy();
    dispatch::global(dispatch::QoS::utility, [held] {
        const auto deadline = Clock::current().uptime() + kReadinessWindow;
        while (Clock::current().uptime() < deadline) {
            Clock::current().sleep(kReadinessPollInterval);
            // A start or stop is running and will post its own status.
            if (heldByte(*held, false))
                continue;
            const QString status = liveStatus(*held);
            if (status == StatusText::unready)
                continue;
            NotificationService::postEngineStatusChanged(*held, status);
            dispatch::main(&SystemService::postUpdateEngine);
            return;
        }
    });
}

void SystemService::releasePendingLock(int descriptor, const EngineModel& record)
{
    // Truncated while still held, so no one can read a stale byte; closing drops the lock.
    static_cast<void>(::ftruncate(descriptor, 0));
    ::close(descriptor);
    NotificationService::postEngineStatusChanged(record, QString(StatusText::refresh));
    dispatch::main(&SystemService::postUpdateEngine);
}

bool SystemService::tryExclusiveLock(int descriptor)
{
    // Wall-clock time on purpose: the grace is about another thread's instant, not about the product's waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(exclusiveLockGraceMilliseconds);
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
