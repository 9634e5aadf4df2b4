#include "bridge/HTTPConnection.h"

#include <QList>

#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr qsizetype kReadChunk = 64 * 1024;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

int millisecondsLeft(HTTPConnection::Deadline deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll() takes a negative timeout as no limit, so a deadline already past must give 0.
    if (left.count() <= 0)
        return 0;
    // Capped at a day, 86,400,000 ms, to fit the int that poll() takes.
    return int(std::min<qint64>(left.count(), 24 * 3600 * 1000));
}

// Waits for the descriptor to be ready; false at the deadline.
bool waitFor(int fd, short events, HTTPConnection::Deadline deadline)
{
    for (;;) {
        pollfd p { fd, events, 0 };
        const int rc = ::poll(&p, 1, millisecondsLeft(deadline));
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return true; // the next call on the descriptor reports the error
    }
}

const QString kTimedOut = QStringLiteral("The request timed out.");

struct Header {
    int status = 0;
    bool http11 = true;
    std::optional<qint64> contentLength;
    bool chunked = false;
    bool connectionClose = false;
    bool connectionKeepAlive = false;
};

std::optional<Header> parseHeader(const QByteArray& block)
{
    const QList<QByteArray> lines = block.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    // In "HTTP/1.1 200 OK" the minor version is at index 7, a space at 8 and the status at 9 to
    // 11. Twelve bytes are enough, as the reason may be missing.
    const QByteArray statusLine = lines.first().trimmed();
    // "HTTP/1.x SSS reason"
    if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/1.") || statusLine[8] != ' ')
        return std::nullopt;
    Header header;
    header.http11 = statusLine[7] != '0';
    bool ok = false;
    header.status = statusLine.mid(9, 3).toInt(&ok);
    if (!ok || header.status < 100 || header.status > 999 || (statusLine.size() > 12 && statusLine[12] != ' '))
        return std::nullopt;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        const QByteArray name = line.first(colon).trimmed().toLower();
        const QByteArray value = line.sliced(colon + 1).trimmed();
        if (name == "content-length") {
            // toLongLong() would accept a sign, so anything but digits is refused first. An empty
            // value passes this loop and fails the conversion.
            for (const char c : value) {
                if (c < '0' || c > '9')
                    return std::nullopt;
            }
            const qint64 length = value.toLongLong(&ok);
            // Repeated lengths are accepted when equal; with 5 and 6 there is no telling where the
            // body ends, so the answer is refused.
            if (!ok || (header.contentLength && *header.contentLength != length))
                return std::nullopt;
            header.contentLength = length;
        } else if (name == "transfer-encoding") {
            header.chunked = value.toLower().contains("chunked");
        } else if (name == "connection") {
            const QByteArray tokens = value.toLower();
            header.connectionClose = tokens.contains("close");
            header.connectionKeepAlive = tokens.contains("keep-alive");
        }
    }
    return header;
}

} // namespace

HTTPConnection::~HTTPConnection()
{
    close();
}

void HTTPConnection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // With -1 here a second close() does nothing, and post() knows that it must connect afresh.
    // Bytes left in the buffer belong to the old connection and would be taken for the start of
    // the next answer.
    m_fd = -1;
    m_buffer.clear();
}

std::variant<std::monostate, HTTPConnection::TransportError> HTTPConnection::open(qint64 port, Deadline deadline)
{
    // post() calls this only with m_fd below 0, since a descriptor still held there would be
    // overwritten. The port is checked before quint16 could wrap it, which would turn 65537 into
    // 1.
    if (port < 1 || port > 65535)
        return TransportError { QStringLiteral("%1 is not a TCP port.").arg(port), false };
    const auto failed = [port](int code) {
        return TransportError { QStringLiteral("Could not connect to 127.0.0.1:%1: %2").arg(port).arg(systemError(code)),
            false };
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed(errno);
    // Requests and answers are small and latency is what the agent feels.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            // Kept before ::close(), which may change errno.
            const int code = errno;
            ::close(fd);
            return failed(code);
        }
        if (!waitFor(fd, POLLOUT, deadline)) {
            ::close(fd);
            return TransportError { kTimedOut, false };
        }
        // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded.
        int code = 0;
        socklen_t length = sizeof code;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0)
            code = errno;
        if (code != 0) {
            ::close(fd);
            return failed(code);
        }
    }
    m_fd = fd;
    m_port = port;
    m_buffer.clear();
    return std::monostate {};
}

bool HTTPConnection::usableForReuse()
{
    // An idle kept-alive connection has nothing to read. Readable means the endpoint closed it (it stopped, or
    // restarted) or sent something unasked: either way the next request goes on a fresh connection, decided
    // before a byte of it is sent.
    pollfd p { m_fd, POLLIN, 0 };
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    // Only a plain 0 will do: a failed poll(), -1, also leads to a fresh connection.
    return rc == 0;
}

QString HTTPConnection::fill(Deadline deadline, bool* closed, bool* reset)
{
    *closed = false;
    *reset = false;
    // Appends at most kReadChunk bytes. An empty result with neither flag set means bytes were
    // added; a set closed flag and an error text are the other two outcomes.
    const qsizetype oldSize = m_buffer.size();
    // The buffer is enlarged first so that recv() writes straight into it; each way out cuts it
    // back to the bytes really received.
    m_buffer.resize(oldSize + kReadChunk);
    for (;;) {
        const ssize_t n = ::recv(m_fd, m_buffer.data() + oldSize, size_t(kReadChunk), 0);
        if (n > 0) {
            m_buffer.resize(oldSize + n);
            return {};
        }
        if (n == 0) {
            m_buffer.resize(oldSize);
            *closed = true;
            return {};
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (waitFor(m_fd, POLLIN, deadline))
                continue;
            m_buffer.resize(oldSize);
            return kTimedOut;
        }
        const int code = errno;
        m_buffer.resize(oldSize);
        *reset = code == ECONNRESET;
        return systemError(code);
    }
}

HTTPConnection::Outcome HTTPConnection::post(qint64 port, const QByteArray& path, const QByteArray& headerLines,
    const QByteArray& body, Deadline deadline)
{
    // A connection to another port belongs to an endpoint the caller no longer uses.
    if (m_fd >= 0 && (m_port != port || !usableForReuse()))
        close();
    if (m_fd < 0) {
        if (auto opened = open(port, deadline); std::holds_alternative<TransportError>(opened))
            return std::get<TransportError>(opened);
    }

    // headerLines is inserted as it is, so each of its lines must end in CRLF.
    const QByteArray head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n"
        + headerLines + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    // Head and body go out in one call without being copied together. sendmsg() does not write
    // through these pointers, which is why the const_cast is allowed.
    iovec parts[2] = { { const_cast<char*>(head.constData()), size_t(head.size()) },
        { const_cast<char*>(body.constData()), size_t(body.size()) } };
    int first = 0;
    while (first < 2) {
        msghdr message {};
        message.msg_iov = parts + first;
        message.msg_iovlen = size_t(2 - first);
        // Linux has no per-socket SIGPIPE switch; the send itself asks for no signal.
        const ssize_t n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(m_fd, POLLOUT, deadline))
                continue;
            const QString description = (errno == EAGAIN || errno == EWOULDBLOCK) ? kTimedOut : systemError(errno);
            close();
            // Some of the request is still unsent here, so the endpoint lacks part of the
            // announced length; hence false.
            return TransportError { description, false };
        }
        size_t sent = size_t(n);
        // A send may stop anywhere. With a head of 200 bytes and a body of 1000, sending 500
        // finishes the head and counts 300 towards the body, so the next call starts at byte 300
        // of the body with 700 to go. An empty body has length 0 and is finished by the same test.
        while (first < 2 && sent >= parts[first].iov_len) {
            sent -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
            parts[first].iov_len -= sent;
        }
    }

    Outcome outcome = readResponse(deadline);
    if (std::holds_alternative<TransportError>(outcome))
        close();
    return outcome;
}

HTTPConnection::Outcome HTTPConnection::readResponse(Deadline deadline)
{
    const auto notHTTP = [] { return TransportError { QStringLiteral("The answer is not HTTP."), true }; };
    bool answerBegun = false;
    // More bytes of the answer, or why none will come.
    const auto more = [&]() -> std::optional<TransportError> {
        bool closed = false;
        bool reset = false;
        if (const QString error = fill(deadline, &closed, &reset); !error.isEmpty())
            return TransportError { error, !(reset && !answerBegun && m_buffer.isEmpty()) };
        // The request was sent in full, so a close without an answer does not prove that it was
        // not run; the flag is true.
        if (closed) {
            return TransportError { answerBegun || !m_buffer.isEmpty()
                    ? QStringLiteral("The connection was lost during the answer.")
                    : QStringLiteral("The connection was lost before an answer came."),
                true };
        }
        // Stays set when m_buffer has been emptied again, so a loss between two parts of an answer
        // is still described as one.
        answerBegun = true;
        return std::nullopt;
    };
    // Waits until m_buffer holds a CRLF, answering where it is.
    const auto lineEnd = [&](qsizetype limit) -> std::variant<qsizetype, TransportError> {
        qsizetype end = m_buffer.indexOf("\r\n");
        while (end < 0) {
            if (m_buffer.size() > limit)
                return notHTTP();
            if (auto error = more())
                return *error;
            end = m_buffer.indexOf("\r\n");
        }
        return end;
    };

    for (;;) {
        qsizetype end = m_buffer.indexOf("\r\n\r\n");
        while (end < 0) {
            // Tested before each further read, so the buffer can pass the limit by up to one
            // chunk.
            if (m_buffer.size() > kMaxHeaderBytes)
                return TransportError { QStringLiteral("The answer's header is too large."), true };
            if (auto error = more())
                return *error;
            end = m_buffer.indexOf("\r\n\r\n");
        }
        const std::optional<Header> header = parseHeader(m_buffer.first(end));
        if (!header)
            return notHTTP();
        m_buffer.remove(0, end + 4);
        if (header->status < 200 && header->status != 101)
            continue; // an interim answer; the real one follows

        QByteArray body;
        // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes it unless told to
        // keep it.
        bool closeAfter = header->http11 ? header->connectionClose : !header->connectionKeepAlive;
        // These statuses have no body, whatever the headers say. After 101 the connection would no
        // longer speak HTTP, so it is closed.
        if (header->status == 204 || header->status == 304 || header->status == 101) {
            closeAfter = closeAfter || header->status == 101;
        } else if (header->chunked) {
            // Chunk framing is tested before Content-Length, so if both are present the length is
            // ignored.
            for (;;) {
                const auto sizeEnd = lineEnd(kMaxHeaderBytes);
                if (const auto* error = std::get_if<TransportError>(&sizeEnd))
                    return *error;
                const qsizetype at = std::get<qsizetype>(sizeEnd);
                // For "1a;x=1" the extension is cut off, and 1a read as hexadecimal gives 26
                // bytes.
                QByteArray sizeText = m_buffer.first(at);
                if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0)
                    sizeText.truncate(semicolon);
                bool ok = false;
                const qint64 chunk = sizeText.trimmed().toLongLong(&ok, 16);
                if (!ok || chunk < 0 || body.size() + chunk > kMaxBodyBytes)
                    return notHTTP();
                m_buffer.remove(0, at + 2);
                if (chunk == 0) {
                    // Trailer lines up to an empty one.
                    for (;;) {
                        const auto trailerEnd = lineEnd(kMaxHeaderBytes);
                        if (const auto* error = std::get_if<TransportError>(&trailerEnd))
                            return *error;
                        const qsizetype length = std::get<qsizetype>(trailerEnd);
                        m_buffer.remove(0, length + 2);
                        if (length == 0)
                            break;
                    }
                    break;
                }
                // The two extra bytes are the CRLF that follows the chunk's data.
                while (m_buffer.size() < chunk + 2) {
                    if (auto error = more())
                        return *error;
                }
                body.append(m_buffer.constData(), chunk);
                m_buffer.remove(0, chunk + 2);
            }
        } else if (header->contentLength) {
            if (*header->contentLength > kMaxBodyBytes)
                return TransportError { QStringLiteral("The answer is too large."), true };
            // m_buffer may already hold part or all of the body, read along with the header.
            while (m_buffer.size() < *header->contentLength) {
                if (auto error = more())
                    return *error;
            }
            body = m_buffer.first(*header->contentLength);
            m_buffer.remove(0, *header->contentLength);
        } else {
            // No length: the body ends when the endpoint closes the connection.
            for (;;) {
                if (m_buffer.size() > kMaxBodyBytes)
                    return TransportError { QStringLiteral("The answer is too large."), true };
                bool closed = false;
                bool reset = false;
                // Only an orderly close marks the end here; a timeout or reset is a failure, as
                // the body may be cut short.
                if (const QString error = fill(deadline, &closed, &reset); !error.isEmpty())
                    return TransportError { error, true };
                if (closed)
                    break;
            }
            body = m_buffer;
            m_buffer.clear();
            closeAfter = true;
        }
        // Bytes beyond the answer were never asked for; the connection is not trusted with the next request.
        if (closeAfter || !m_buffer.isEmpty())
            close();
        return Response { header->status, body };
    }
}
