#pragma once

#include "mcp/MCPHTTPRequest.h"

#include <QByteArray>
#include <QString>

#include <variant>

// Frames HTTP/1.1 requests out of the bytes a connection has received. Pure: no I/O, no state beyond the buffer,
// so the same code serves the server and the fuzzer.
class MCPHTTPRequestParser {
public:
    // A header block may grow this far while its blank line has not been seen.
    static constexpr qsizetype kMaxHeaderBytes = 65536;
    static constexpr qint64 kMaxBodyBytes = 8 * 1024 * 1024;

    struct NeedMore { };
    struct Framed {
        MCPHTTPRequest request;
        bool keepAlive = true;
    };
    // A malformed or oversized request: answered with this status and plain text, then the connection closes.
    struct Refusal {
        int status = 400;
        QString message;
    };
    using Outcome = std::variant<NeedMore, Framed, Refusal>;

    // Takes one complete request off the front of buffer; bytes of a pipelined next request stay in it.
    // NeedMore and Refusal leave the buffer as it was.
    static Outcome take(QByteArray& buffer);
};
