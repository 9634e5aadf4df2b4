#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <variant>

// One kept-alive HTTP/1.1 connection to the loopback endpoint, used by one thread at a time. It speaks to
// 127.0.0.1 directly: no proxy, no redirects, no "Expect: 100-continue", nothing added to the request but Host
// and Content-Length.
class HTTPConnection {
public:
    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;

    struct Response {
        int status = 0;
        QByteArray body;
    };
    struct TransportError {
        QString description;
        // Whether the endpoint may have read the request and acted on it (and may still be acting on it). Not
        // while the request was still being sent, nor when the endpoint reset the connection before a byte of
        // an answer: a socket closed with the request unread, or closed before it came, answers with a reset,
        // whereas one closed after reading it ends with a plain close.
        bool mayHaveRun = false;
    };
    using Outcome = std::variant<Response, TransportError>;
    using Deadline = std::chrono::steady_clock::time_point;

    HTTPConnection() = default;
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    // POSTs body to path on 127.0.0.1:port. headerLines are complete "Name: value\r\n" lines.
    Outcome post(qint64 port, const QByteArray& path, const QByteArray& headerLines, const QByteArray& body,
        Deadline deadline);
    void close();
    bool isOpen() const { return m_fd >= 0; }

private:
    std::variant<std::monostate, TransportError> open(qint64 port, Deadline deadline);
    bool usableForReuse();
    // Reads more bytes into m_buffer; an empty description means the bytes came (or, with closed, the end).
    QString fill(Deadline deadline, bool* closed, bool* reset);
    Outcome readResponse(Deadline deadline);

    int m_fd = -1;
    qint64 m_port = 0;
    QByteArray m_buffer;
};
