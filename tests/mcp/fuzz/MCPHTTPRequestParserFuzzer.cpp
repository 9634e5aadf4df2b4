#include "mcp/MCPHTTPRequestParser.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Frames the input as one connection's buffer that arrives in two reads, split at the given offset, and takes
// requests until the framer stops. Aborts when an outcome breaks the framer's promises; answers the number of
// requests framed and whether a refusal ended it.
std::pair<int, bool> frame(const QByteArray& input, qsizetype split)
{
    MCPHTTPRequestParser parser;
    QByteArray buffer = input.first(split);
    bool headPending = false;
    int framedCount = 0;
    for (int read = 0; read < 2; ++read) {
        if (read == 1)
            buffer += input.sliced(split);
        for (;;) {
            const QByteArray before = buffer;
            const auto outcome = parser.take(buffer);
            if (const auto* framed = std::get_if<MCPHTTPRequestParser::Framed>(&outcome)) {
                if (!headPending || buffer.size() >= before.size() || !before.endsWith(buffer))
                    std::abort();
                if (framed->request.body.size() > MCPHTTPRequestParser::kMaxBodyBytes
                    || framed->request.method.isEmpty())
                    std::abort();
                headPending = false;
                ++framedCount;
                continue;
            }
            if (buffer != before)
                std::abort();
            if (const auto* head = std::get_if<MCPHTTPRequestParser::Head>(&outcome)) {
                if (headPending || !head->request.body.isEmpty() || head->bodyLength < 0
                    || head->bodyLength > MCPHTTPRequestParser::kMaxBodyBytes)
                    std::abort();
                headPending = true;
                continue;
            }
            if (const auto* refusal = std::get_if<MCPHTTPRequestParser::Refusal>(&outcome)) {
                if (refusal->status < 400 || refusal->message.isEmpty())
                    std::abort();
                return { framedCount, true };
            }
            break; // needs more
        }
    }
    return { framedCount, false };
}

} // namespace

// Where the framer resumes must not change what it frames: the whole input in one read and the same bytes in two
// reads give the same requests.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto whole = frame(input, input.size());
    const auto halves = frame(input, input.size() / 2);
    // A refusal in the first read can come before requests the whole read would frame ahead of it; otherwise the
    // two must agree.
    if (!halves.second && whole != halves)
        std::abort();
    return 0;
}
