#include "control/SystemService.h"

#include "control/StatusText.h"
#include "control/PendingKind.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/FileSystem.h"
#include "records/EngineModel.h"
#include "records/NotificationService.h"

#include <QCryptographicHash>
#include <QFile>

#include <chrono>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto watchLimit = 1800s;
constexpr auto watchPoll = 3s;

std::optional<QString> lockPath(const EngineModel& record, const char* suffix)
{
    const std::optional<QString> folder = SystemService::appSupportURL(QString(SystemService::operationsFolder));
    if (!folder)
        return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(record.id.toUtf8(), QCryptographicHash::Sha256).toHex();
    return *folder + QLatin1Char('/') + QString::fromLatin1(digest) + QLatin1String(suffix);
}

int openLockFile(const QString& path)
{
    int fd = -1;
    do {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The byte of a lock held by someone else, or nothing when the lock is free or its file cannot be opened.
// Taken through a fresh descriptor, which conflicts even with one of this process.
std::optional<int> heldByte(int fd)
{
    if (fd < 0)
        return std::nullopt;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::close(fd);
        return std::nullopt;
    }
    unsigned char byte = 0;
    const ssize_t n = ::pread(fd, &byte, 1, 0);
    ::close(fd);
    return n == 1 ? int(byte) : 0;
}

} // namespace

int SystemService::openOperationLock(const EngineModel& record, bool pending)
{
    const std::optional<QString> path = lockPath(record, pending ? ".pending" : "");
    return path ? openLockFile(*path) : -1;
}

std::optional<QString> SystemService::pendingAction(const EngineModel& record)
{
    const std::optional<int> byte = heldByte(openOperationLock(record, true));
    if (!byte)
        return std::nullopt;
    return *byte == 2 ? QString(PendingKind::remove) : QString(PendingKind::edit);
}

std::optional<QString> SystemService::operationStatus(const EngineModel& record)
{
    const std::optional<int> byte = heldByte(openOperationLock(record, false));
    if (!byte)
        return std::nullopt;
    if (*byte == 1)
        return QString(StatusText::starting);
    if (*byte == 2)
        return QString(StatusText::stopping);
    return QString(StatusText::working);
}

QString SystemService::liveStatus(const EngineModel& record)
{
    if (const std::optional<QString> busy = operationStatus(record))
        return *busy;
    const bool running = processStatus(record) == EngineStatus::running;
    if (record.type.toLower() != QLatin1String("redis")) {
        if (isStillStarting(record, running))
            return StatusText::unready;
        return running ? StatusText::started : StatusText::stopped;
    }
    if (running)
        return isRedisReady(record) ? StatusText::started : StatusText::unready;
    return isRedisAgentRunning(record) ? StatusText::unready : StatusText::stopped;
}

std::optional<QString> SystemService::startingMarkerURL(const EngineModel& record)
{
    return lockPath(record, ".starting");
}

void SystemService::writeStartingMarker(const EngineModel& record, const QString& label,
                                        const std::optional<QString>& pidFilePath)
{
    const std::optional<QString> marker = startingMarkerURL(record);
    if (!marker)
        return;
    static_cast<void>(FileSystem::atomicWrite(*marker, (label + QLatin1Char('\n') + pidFilePath.value_or(QString())).toUtf8(), 0600));
    watchReadiness(record);
}

void SystemService::removeStartingMarker(const EngineModel& record)
{
    if (const std::optional<QString> marker = startingMarkerURL(record))
        QFile::remove(*marker);
}

bool SystemService::isStillStarting(const EngineModel& record, bool running)
{
    const std::optional<QString> marker = startingMarkerURL(record);
    if (!marker)
        return false;
    QFile file(*marker);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QStringList pieces = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    file.close();
    const QString label = pieces.value(0);
    const QString pidFile = pieces.value(1);
    const std::optional<LaunchdJobRow> job = launchdJob(label);
    if (!job || job->pid == QLatin1String("-")) {
        if (!running) {
            QFile::remove(*marker);
            return false;
        }
    }
    QString pidText;
    if (!pidFile.isEmpty()) {
        QFile pids(pidFile);
        if (!pids.open(QIODevice::ReadOnly))
            return true;
        pidText = QString::fromUtf8(pids.readAll()).trimmed();
    } else {
        if (!job)
            return true;
        pidText = job->pid;
    }
    const std::optional<std::int32_t> port = SystemService::int32Text(record.port);
    if (!port)
        return true;
    const std::optional<std::int32_t> pid = SystemService::int32Text(pidText);
    if (!pid || *pid <= 1)
        return true;
    if (!listeningAddresses(pidText, *port).isEmpty()) {
        QFile::remove(*marker);
        return false;
    }
    return true;
}

void SystemService::watchReadiness(const EngineModel& record)
{
    std::shared_ptr<EngineModel> held = record.copy();
    dispatch::global(dispatch::QoS::utility, [held] {
        Clock& clock = Clock::current();
        const auto deadline = clock.uptime() + watchLimit;
        while (clock.uptime() < deadline) {
            clock.sleep(watchPoll);
            if (heldByte(openOperationLock(*held, false)))
                continue; // a start or stop runs and posts its own status
            const QString status = liveStatus(*held);
            if (status == StatusText::unready)
                continue;
            NotificationService::postEngineStatusChanged(*held, status);
            dispatch::main([] { postUpdateEngine(); });
            return;
        }
    });
}

void SystemService::releasePendingLock(int descriptor, const EngineModel& record)
{
    if (descriptor >= 0) {
        static_cast<void>(::ftruncate(descriptor, 0));
        ::close(descriptor);
    }
    NotificationService::postEngineStatusChanged(record, QString(StatusText::refresh));
    dispatch::main([] { postUpdateEngine(); });
}
