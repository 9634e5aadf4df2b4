#pragma once

#include "mcp/MCPHTTPRequest.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

// Frames HTTP/1.1 requests out of the bytes a connection has received. No I/O, so the same code serves the server
// and the fuzzer. It resumes where the last call ended: every byte of a header block is searched and decoded once,
// however thinly the peer spreads it over reads, and a body that trickles in costs a length comparison per read.
class MCPHTTPRequestParser {
public:
    // A header block may grow this far while its blank line has not been seen.
    static constexpr qsizetype kMaxHeaderBytes = 65536;
    static constexpr qint64 kMaxBodyBytes = 8 * 1024 * 1024;

    struct NeedMore { };
    // The header block of the next request is complete and its body not yet taken: the moment to refuse a request
    // before its body is kept. Comes once per request, ahead of its Framed; request.body is empty.
    struct Head {
        MCPHTTPRequest request;
        bool keepAlive = true;
        qint64 bodyLength = 0;
    };
    struct Framed {
        MCPHTTPRequest request;
        bool keepAlive = true;
    };
    // A malformed or oversized request: answered with this status and plain text, then the connection closes.
    struct Refusal {
        int status = 400;
        QString message;
    };
    using Outcome = std::variant<NeedMore, Head, Framed, Refusal>;

    // Takes the next step on buffer, which holds the bytes received and not taken yet and has grown only at its end
    // since the last call. Framed takes one complete request off the front; bytes of a pipelined next request stay.
    // NeedMore, Head and Refusal leave the buffer as it was.
    Outcome take(QByteArray& buffer);
    // Forgets the request under way, for a buffer that was emptied or replaced.
    void reset();
    // Bytes searched for a header block's end or decoded as one, over the parser's life: the work peers cause.
    quint64 bytesExamined() const { return m_examined; }

private:
    Outcome takeHead(QByteArray& buffer);

    qsizetype m_searched = 0; // the front of the buffer already known to hold no blank line
    std::optional<Head> m_head; // framed, waiting for its body
    qsizetype m_bodyStart = 0;
    quint64 m_examined = 0;
};
