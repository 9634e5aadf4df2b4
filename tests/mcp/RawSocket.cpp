/*
 * Talks to a loopback port through a plain non-blocking socket, for tests that need control over
 * buffer sizes, partial sends and the moment of closing. Reading goes through fill, which appends
 * to m_received; readAnswer cuts one answer off the front, and readUntilClosed hands over
 * everything gathered.
 */
#include "tests/mcp/RawSocket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

RawSocket::RawSocket(quint16 port, int receiveBufferBytes)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (receiveBufferBytes > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Blocking calls below go through poll, so the descriptor itself never blocks.
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

RawSocket::~RawSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void RawSocket::setNoDelay()
{
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Returns the number of bytes taken, 0 when the socket can't take more just now, or -1 when the
// connection is unusable. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that
// would end the process.
qsizetype RawSocket::sendSome(QByteArrayView bytes)
{
    const ssize_t n = ::send(m_fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL);
    if (n >= 0)
        return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

bool RawSocket::sendAll(QByteArrayView bytes)
{
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!bytes.isEmpty()) {
        const qsizetype n = sendSome(bytes);
        if (n < 0)
            return false;
        bytes = bytes.sliced(n);
        if (n == 0) {
            // Waits in slices of 100 ms, so the deadline is looked at again even if the peer never
            // reads.
            pollfd wanted { m_fd, POLLOUT, 0 };
            if (std::chrono::steady_clock::now() > until || ::poll(&wanted, 1, 100) < 0)
                return false;
        }
    }
    return true;
}

// Returns true after one chunk. False with ended set means the peer closed or the connection
// failed; false without it means time ran out.
bool RawSocket::fill(std::chrono::steady_clock::time_point until, bool* ended)
{
    *ended = false;
    for (;;) {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            m_received.append(chunk, n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            *ended = true;
            return false;
        }
        // Checked only after a read was tried, so a deadline of "now" still collects what has
        // already arrived.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wanted { m_fd, POLLIN, 0 };
        ::poll(&wanted, 1, int(left.count()));
    }
}

std::optional<QByteArray> RawSocket::readAnswer(std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool ended = false;
    qsizetype end = -1;
    while ((end = m_received.indexOf("\r\n\r\n")) < 0) {
        if (!fill(until, &ended))
            return std::nullopt;
    }
    qsizetype length = 0;
    // The leading line break ties the match to the start of a header line. Lowering the case keeps
    // all positions, so the offset also holds in m_received; 17 is the length of the text searched
    // for.
    const qsizetype field = m_received.first(end).toLower().indexOf("\r\ncontent-length:");
    if (field >= 0) {
        const qsizetype valueStart = field + 17;
        const qsizetype lineEnd = m_received.indexOf("\r\n", valueStart);
        length = m_received.mid(valueStart, lineEnd - valueStart).trimmed().toLongLong();
    }
    const qsizetype total = end + 4 + length;
    // Head and body share one deadline. If it passes, the bytes read so far stay in m_received.
    while (m_received.size() < total) {
        if (!fill(until, &ended))
            return std::nullopt;
    }
    QByteArray answer = m_received.first(total);
    m_received.remove(0, total);
    return answer;
}

std::optional<QByteArray> RawSocket::readUntilClosed(std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool ended = false;
    while (!ended) {
        // A false result is final only when the connection hasn't ended; otherwise the loop stops
        // by itself and the bytes are returned.
        if (!fill(until, &ended) && !ended)
            return std::nullopt;
    }
    return std::exchange(m_received, {});
}

bool RawSocket::peerClosed()
{
    bool ended = false;
    // A close becomes visible only after the bytes sent before it, so those are first drained into
    // m_received, where later reads find them.
    while (fill(std::chrono::steady_clock::now(), &ended)) { }
    return ended;
}
