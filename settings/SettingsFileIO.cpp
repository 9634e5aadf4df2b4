#include "settings/SettingsFileIO.h"

#include "platform/dispatch/Clock.h"
#include "platform/fs/FileSystem.h"

#include <QDateTime>
#include <QDir>

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

SystemError notSettingsFile(const QString& operation)
{
    return SystemError{operation, 0, SettingsFileIO::notSettingsFileReason()};
}

bool isTooLargeOrIrregular(const struct stat& st) { return !S_ISREG(st.st_mode) || st.st_size > SettingsFileIO::maxSize; }

const QString changedOperation = QStringLiteral("compare");

// No lock is shared with other editors of these files, so only a temporary copy old enough that no edit can still
// be writing it is taken for one a killed process left behind.
constexpr qint64 staleTemporarySeconds = 60 * 60;

QString temporaryPrefix(const QFileInfo& target)
{
    return QStringLiteral(".") + target.fileName() + QStringLiteral(".orvane-");
}

// The copies may hold the agent's tokens: they should not pile up after crashes.
void removeStaleTemporaries(const QFileInfo& target)
{
    const QDir folder(target.path());
    const qint64 now = Clock::current().now().toSecsSinceEpoch();
    for (const QString& name :
         folder.entryList({temporaryPrefix(target) + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QByteArray stale = encoded(folder.absoluteFilePath(name));
        struct stat st {};
        if (::lstat(stale.constData(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtim.tv_sec > staleTemporarySeconds)
            ::unlink(stale.constData());
    }
}

std::mutex& hookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void(const QString&)>& beforeRenameHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

} // namespace

QString SettingsFileIO::notSettingsFileReason() { return QStringLiteral("it isn't a settings file."); }

bool SettingsFileIO::changedSinceRead(const SystemError& error)
{
    return error.operation == changedOperation;
}

void SettingsFileIO::setBeforeRenameHook(std::function<void(const QString& target)> hook)
{
    const std::lock_guard lock(hookMutex());
    beforeRenameHook() = std::move(hook);
}

Result<std::optional<QByteArray>> SettingsFileIO::read(const QString& path, Identity* identity)
{
    if (identity)
        *identity = {};
    const QByteArray name = encoded(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        if (errno == ENOENT)
            return std::optional<QByteArray>{};
        return SystemError::fromErrno(QStringLiteral("stat"));
    }
    // Refused before opening: opening a device can have effects of its own.
    if (isTooLargeOrIrregular(st))
        return notSettingsFile(QStringLiteral("stat"));
    // Something else may take the file's place between the stat and the open; without O_NONBLOCK a pipe put
    // there would block this read for good.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<QByteArray>{};
        return SystemError::fromErrno(QStringLiteral("open"));
    }
    if (::fstat(fd, &st) != 0) {
        const SystemError error = SystemError::fromErrno(QStringLiteral("fstat"));
        ::close(fd);
        return error;
    }
    if (isTooLargeOrIrregular(st)) {
        ::close(fd);
        return notSettingsFile(QStringLiteral("fstat"));
    }
    if (identity)
        *identity = FileIdentity::of(st);
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const SystemError error = SystemError::fromErrno(QStringLiteral("read"));
            ::close(fd);
            return error;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
        if (bytes.size() > maxSize) {   // grew after the fstat
            ::close(fd);
            return notSettingsFile(QStringLiteral("read"));
        }
    }
    ::close(fd);
    return std::optional<QByteArray>(std::move(bytes));
}

Result<void> SettingsFileIO::makeFolders(const QString& folder)
{
    const QByteArray name = encoded(folder);
    struct stat st {};
    if (::stat(name.constData(), &st) == 0)
        return {};
    const QString parent = QFileInfo(folder).path();
    if (parent != folder) {
        if (auto made = makeFolders(parent); !made)
            return made;
    }
    if (::mkdir(name.constData(), 0777) != 0 && errno != EEXIST)
        return SystemError::fromErrno(QStringLiteral("mkdir"));
    return {};
}

Result<void> SettingsFileIO::replace(const QString& path, const QByteArray& bytes, const std::optional<Identity>& expected)
{
    auto resolved = FileSystem::resolveLinks(path);
    if (!resolved)
        return resolved.error();
    const QString target = resolved.value();
    const QFileInfo info(target);
    if (auto made = makeFolders(info.path()); !made)
        return made;

    mode_t mode = 0644;
    struct stat st {};
    const bool replacing = ::stat(encoded(target).constData(), &st) == 0;
    if (replacing) {
        mode = st.st_mode & 07777;
        // A file the user made read-only is a refusal, even though the folder would let a rename replace it.
        if (::faccessat(AT_FDCWD, encoded(target).constData(), W_OK, AT_EACCESS) != 0)
            return SystemError::fromErrno(QStringLiteral("access"));
    }

    removeStaleTemporaries(info);
    const QString temporary = info.path() + QLatin1Char('/') + temporaryPrefix(info)
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QByteArray temporaryName = encoded(temporary);
    int fd = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return SystemError::fromErrno(QStringLiteral("open"));

    auto fail = [&](const char* operation) -> Result<void> {
        const SystemError error = SystemError::fromErrno(QString::fromLatin1(operation));
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporaryName.constData());
        return error;
    };

    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("write");
        p += n;
        left -= n;
    }
    // The agent must still be able to read its file when Orvane runs as root, and the members of a group the
    // file is shared with keep their access; the owner and group go first, as a change of owner clears set-id bits.
    if (replacing && ::geteuid() == 0) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0)
            return fail("fchown");
    } else if (replacing && st.st_gid != ::getegid()) {
        // Allowed only to members of the group; otherwise the file takes the user's group, as any new file would.
        if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
            return fail("fchown");
    }
    // The creation mask narrowed the mode given to open.
    if (::fchmod(fd, mode) != 0)
        return fail("fchmod");
    // The user's other servers live in this file: its new contents must be on disk before the rename makes
    // them the only copy.
    if (::fsync(fd) != 0)
        return fail("fsync");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return fail("close");
    std::function<void(const QString&)> hook;
    {
        const std::lock_guard lock(hookMutex());
        hook = beforeRenameHook();
    }
    if (hook)
        hook(target);
    // Another program may have saved the file since it was read; renaming now would undo its change.
    if (expected && FileIdentity::at(target) != *expected) {
        ::unlink(temporaryName.constData());
        return SystemError{changedOperation, 0, QStringLiteral("it changed while Orvane was editing it.")};
    }
    if (::rename(temporaryName.constData(), encoded(target).constData()) != 0)
        return fail("rename");
    return {};
}
