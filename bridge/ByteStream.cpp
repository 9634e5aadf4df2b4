#include "bridge/ByteStream.h"

#include <cerrno>

#include <unistd.h>

qsizetype FdSource::read(char* buffer, qsizetype capacity)
{
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size_t(capacity));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

bool FdSink::write(const char* data, qsizetype size)
{
    // A pipe takes a large line in pieces; the caller holds the output lock across the whole loop.
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (m_onFailure)
                m_onFailure();
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}
