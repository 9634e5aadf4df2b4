#pragma once

#include "platform/core/Result.h"

#include <QString>

// An advisory lock over flock(2) on a file that stays in place. Two descriptors conflict even inside one process;
// the descriptor is close-on-exec, so a child never keeps the lock. Blocking waits retry on EINTR.
class FileLock {
public:
    enum class Mode { shared, exclusive };

    FileLock() = default;
    ~FileLock();  // unlocks and closes
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens (creating with the mode when missing) read-write, close-on-exec.
    static Result<FileLock> open(const QString& path, int mode = 0600);

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const QString& path() const { return m_path; }

    // Without waiting: true when taken, false when another descriptor holds a conflicting lock.
    Result<bool> tryLock(Mode mode);
    // Waits until taken.
    Result<void> lock(Mode mode);
    void unlock();
    // Releases ownership of the descriptor to the caller (who must close it).
    int release();
    void close();

private:
    explicit FileLock(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    QString m_path;
};
