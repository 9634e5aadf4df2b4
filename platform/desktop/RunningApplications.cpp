/*
 * Tracks which program instance runs through one lock file per bundle identifier: a held exclusive
 * lock means running, and the file's text gives the process id. registerSelf takes the lock and
 * returns it, and the caller must keep it for as long as it wants to be found. running probes that
 * lock, and terminate builds on running.
 */
#include "platform/desktop/RunningApplications.h"

#include "platform/paths/Paths.h"
#include "platform/proc/ProcessInfo.h"

#include <QFile>

#include <csignal>
#include <unistd.h>

QString RunningApplications::lockPath(const QString& bundleIdentifier)
{
    return Paths::productRuntimeSubdir(QStringLiteral("apps")) + QLatin1Char('/') + bundleIdentifier + QStringLiteral(".lock");
}

std::optional<FileLock> RunningApplications::registerSelf(const QString& bundleIdentifier)
{
    auto opened = FileLock::open(lockPath(bundleIdentifier), 0600);
    if (!opened.ok())
        return std::nullopt;
    FileLock lock = std::move(opened.value());
    auto taken = lock.tryLock(FileLock::Mode::exclusive);
    if (!taken.ok() || !taken.value())
        return std::nullopt;
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    // Written only once the lock is held, so a second instance cannot overwrite the first one's
    // id. Truncating first keeps digits of a longer old id from trailing a shorter new one.
    if (::ftruncate(lock.fd(), 0) != 0 || ::pwrite(lock.fd(), pid.constData(), static_cast<size_t>(pid.size()), 0) != pid.size())
        return std::nullopt;
    return lock;
}

std::vector<pid_t> RunningApplications::running(const QString& bundleIdentifier)
{
    const QString path = lockPath(bundleIdentifier);
    if (!QFile::exists(path))
        return {};
    auto opened = FileLock::open(path, 0600);
    if (!opened.ok())
        return {};
    FileLock probe = std::move(opened.value());
    // A shared lock is refused while the exclusive one is held, yet several probes at once do not
    // take each other for the program.
    auto free = probe.tryLock(FileLock::Mode::shared);
    if (!free.ok() || free.value())
        return {};  // nobody holds it: nothing runs
    char buffer[32] = {};
    const ssize_t n = ::pread(probe.fd(), buffer, sizeof buffer - 1, 0);
    bool ok = false;
    const pid_t pid = n > 0 ? QByteArray(buffer, static_cast<int>(n)).trimmed().toInt(&ok) : 0;
    // Covers a file that is still empty or holds no number, and an id whose process has ended.
    if (!ok || pid <= 0 || !ProcessInfo::isAlive(pid))
        return {};
    return {pid};
}

bool RunningApplications::terminate(const QString& bundleIdentifier, pid_t pid)
{
    const auto pids = running(bundleIdentifier);
    // A process id that is not the registered one is never signalled.
    if (std::find(pids.begin(), pids.end(), pid) == pids.end())
        return false;
    const auto identity = ProcessInfo::identity(pid);
    // The signal is tied to the identity just read, not to the bare number, which the system can
    // reuse.
    return identity && ProcessInfo::signalIfSame(*identity, SIGTERM);
}
