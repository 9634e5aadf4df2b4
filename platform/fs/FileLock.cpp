/*
 * Owns one file descriptor and takes or drops a flock through it. A descriptor of -1 marks an
 * object that owns nothing: the lock calls then report EBADF, while unlocking and closing do
 * nothing. Moving or releasing hands the descriptor on, together with any lock held on it.
 */
#include "platform/fs/FileLock.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

int operationFor(FileLock::Mode mode)
{
    return mode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX;
}

} // namespace

FileLock::~FileLock()
{
    close();
}

FileLock::FileLock(FileLock&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path))
{
    // Without this both destructors would close the same number, which might by then belong to
    // another file.
    other.m_fd = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        // Drops this object's current lock before taking over the other's; the self-check keeps a
        // self-move from closing its own descriptor.
        close();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

Result<FileLock> FileLock::open(const QString& path, int mode)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return SystemError::fromErrno(QStringLiteral("FileLock::open(%1)").arg(path));
    return FileLock(fd, path);
}

Result<bool> FileLock::tryLock(Mode mode)
{
    if (m_fd < 0)
        return SystemError::fromErrno(QStringLiteral("FileLock::tryLock"), EBADF);
    for (;;) {
        // On a descriptor that already holds a lock this converts the mode. flock removes the old
        // lock first, so a refused conversion can leave none held.
        if (::flock(m_fd, operationFor(mode) | LOCK_NB) == 0)
            return true;
        // A conflicting holder is an ordinary answer, not an error, so callers must check both the
        // Result and its value.
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            return SystemError::fromErrno(QStringLiteral("FileLock::tryLock(%1)").arg(m_path));
    }
}

Result<void> FileLock::lock(Mode mode)
{
    if (m_fd < 0)
        return SystemError::fromErrno(QStringLiteral("FileLock::lock"), EBADF);
    while (::flock(m_fd, operationFor(mode)) != 0) {
        if (errno != EINTR)
            return SystemError::fromErrno(QStringLiteral("FileLock::lock(%1)").arg(m_path));
    }
    return {};
}

void FileLock::unlock()
{
    // The descriptor stays open, so the same object can lock again.
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_UN);
}

int FileLock::release()
{
    const int fd = m_fd;
    // The destructor now leaves the descriptor alone; a held lock lasts until it is unlocked or
    // the descriptor is closed.
    m_fd = -1;
    m_path.clear();
    return fd;
}

void FileLock::close()
{
    if (m_fd < 0)
        return;
    // Closing drops the lock; the file itself stays, so every process keeps meeting on the same inode.
    ::close(m_fd);
    m_fd = -1;
}
