/*
 * Owns one non-blocking inotify descriptor from constructor to destructor; when the set-up fails
 * it stays -1, and drain and the destructor then do nothing.
 */
#include "platform/fs/FolderWatch.h"

#include <QFile>

#include <sys/inotify.h>
#include <unistd.h>

FolderWatch::FolderWatch(const QString& folder)
{
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    const uint32_t events = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_ATTRIB;
    if (::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), events) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

FolderWatch::~FolderWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void FolderWatch::drain()
{
    if (m_fd < 0)
        return;
    alignas(inotify_event) char buffer[4096];
    // The events are discarded unread; the loop ends when the empty queue gives EAGAIN, which
    // needs IN_NONBLOCK.
    while (::read(m_fd, buffer, sizeof buffer) > 0) {
    }
}
