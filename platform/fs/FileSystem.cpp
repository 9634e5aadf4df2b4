#include "platform/fs/FileSystem.h"

#include "platform/dispatch/Clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A rename into the trash can meet a file that is briefly busy (a mount point being released, a file
// system that refuses renames of open files); a few short retries cover that without hiding real failures.
constexpr int kTrashAttempts = 5;
constexpr auto kTrashRetryDelay = std::chrono::milliseconds(100);
constexpr int kTempNameAttempts = 100;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

Result<void> writeFully(int fd, const QByteArray& data, const QString& operation)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SystemError::fromErrno(operation);
        }
        p += n;
        left -= n;
    }
    return {};
}

void syncFolder(const QString& folder)
{
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

Result<void> FileSystem::atomicWrite(const QString& path, const QByteArray& data, int mode)
{
    const QString op = QStringLiteral("FileSystem::atomicWrite(%1)").arg(path);
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QString stem = folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".tmp-");

    QByteArray tempName;
    int fd = -1;
    for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
        tempName = encoded(stem + QString::number(QRandomGenerator::global()->generate64(), 36));
        fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST)
            return SystemError::fromErrno(op);
    }
    if (fd < 0)
        return SystemError::fromErrno(op, EEXIST);

    auto fail = [&](int code) -> Result<void> {
        ::close(fd);
        ::unlink(tempName.constData());
        return SystemError::fromErrno(op, code);
    };

    if (auto written = writeFully(fd, data, op); !written.ok()) {
        const int code = written.error().code;
        return fail(code);
    }
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(tempName.constData());
        return SystemError::fromErrno(op, code);
    }
    if (::rename(tempName.constData(), encoded(path).constData()) != 0) {
        const int code = errno;
        ::unlink(tempName.constData());
        return SystemError::fromErrno(op, code);
    }
    // The rename itself lives in the folder; without this a crash can bring back the old contents.
    syncFolder(folder);
    return {};
}

Result<void> FileSystem::ensureDirectory(const QString& path, int mode)
{
    const QString op = QStringLiteral("FileSystem::ensureDirectory(%1)").arg(path);
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat st {};
    if (::stat(encoded(clean).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return SystemError::fromErrno(op, ENOTDIR);
    }
    const QString parent = QFileInfo(clean).path();
    if (parent != clean) {
        if (auto made = ensureDirectory(parent, 0755); !made.ok())
            return made;
    }
    if (::mkdir(encoded(clean).constData(), static_cast<mode_t>(mode)) != 0) {
        const int code = errno;
        // Another thread or process may have made it between the two calls.
        if (code == EEXIST && ::stat(encoded(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode))
            return {};
        return SystemError::fromErrno(op, code);
    }
    return {};
}

Result<QString> FileSystem::moveToTrash(const QString& path)
{
    const QString op = QStringLiteral("FileSystem::moveToTrash(%1)").arg(path);
    if (!exists(path))
        return SystemError::fromErrno(op, ENOENT);
    int code = 0;
    for (int attempt = 0; attempt < kTrashAttempts; ++attempt) {
        if (attempt > 0)
            Clock::current().sleep(kTrashRetryDelay);
        QString where;
        errno = 0;
        if (QFile::moveToTrash(path, &where))
            return where;
        code = errno;
        if (code != EBUSY)
            break;
    }
    if (code == 0)
        return SystemError{op, 0, QStringLiteral("no trash folder can take the item")};
    return SystemError::fromErrno(op, code);
}

bool FileSystem::isDirectory(const QString& path)
{
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileSystem::exists(const QString& path)
{
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) == 0;
}

Result<QByteArray> FileSystem::readAll(const QString& path)
{
    const QString op = QStringLiteral("FileSystem::readAll(%1)").arg(path);
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SystemError::fromErrno(op);
    QByteArray out;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            return SystemError::fromErrno(op, code);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<qsizetype>(n));
    }
    ::close(fd);
    return out;
}
