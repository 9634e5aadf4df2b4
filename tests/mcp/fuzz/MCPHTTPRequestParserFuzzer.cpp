#include "mcp/MCPHTTPRequestParser.h"

#include <cstdint>
#include <cstdlib>

// Feeds arbitrary bytes to the request framer as one connection's buffer and takes requests until it stops.
// Aborts when an outcome breaks the framer's promises about the buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray buffer(reinterpret_cast<const char*>(data), qsizetype(size));
    for (;;) {
        const QByteArray before = buffer;
        const auto outcome = MCPHTTPRequestParser::take(buffer);
        if (const auto* framed = std::get_if<MCPHTTPRequestParser::Framed>(&outcome)) {
            if (buffer.size() >= before.size() || !before.endsWith(buffer))
                std::abort();
            if (framed->request.body.size() > MCPHTTPRequestParser::kMaxBodyBytes || framed->request.method.isEmpty())
                std::abort();
            continue;
        }
        if (buffer != before)
            std::abort();
        if (const auto* refusal = std::get_if<MCPHTTPRequestParser::Refusal>(&outcome);
            refusal && (refusal->status < 400 || refusal->message.isEmpty()))
            std::abort();
        return 0;
    }
}
