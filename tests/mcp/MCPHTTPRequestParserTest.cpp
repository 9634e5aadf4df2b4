#include "mcp/MCPHTTPRequestParser.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// What one connection would make of the bytes: the requests taken, then how it stopped.
struct Framing {
    QList<MCPHTTPRequest> requests;
    std::optional<MCPHTTPRequestParser::Refusal> refusal;
    QByteArray leftover;
};

// Feeds the bytes in pieces of the given size, as reads of a connection would, checking after every call what
// the framer promises about the buffer: a head announced once, before its request, and nothing consumed but
// whole requests.
Framing frame(const QByteArray& input, qsizetype piece)
{
    Framing result;
    MCPHTTPRequestParser parser;
    QByteArray buffer;
    std::optional<MCPHTTPRequest> head;
    for (qsizetype offset = 0; offset < input.size() && !result.refusal; offset += piece) {
        buffer += input.mid(offset, piece);
        for (;;) {
            const QByteArray before = buffer;
            auto outcome = parser.take(buffer);
            if (auto* framed = std::get_if<MCPHTTPRequestParser::Framed>(&outcome)) {
                EXPECT_LT(buffer.size(), before.size());
                EXPECT_TRUE(before.endsWith(buffer));
                EXPECT_TRUE(head.has_value());
                if (head) {
                    EXPECT_EQ(head->headers, framed->request.headers);
                    EXPECT_EQ(head->path, framed->request.path);
                }
                head.reset();
                result.requests.append(framed->request);
                continue;
            }
            EXPECT_EQ(buffer, before);
            if (auto* announced = std::get_if<MCPHTTPRequestParser::Head>(&outcome)) {
                EXPECT_FALSE(head.has_value());
                EXPECT_TRUE(announced->request.body.isEmpty());
                head = announced->request;
                continue;
            }
            if (auto* refusal = std::get_if<MCPHTTPRequestParser::Refusal>(&outcome))
                result.refusal = *refusal;
            break;
        }
    }
    result.leftover = buffer;
    return result;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool sameRequest(const MCPHTTPRequest& a, const MCPHTTPRequest& b)
{
    return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

// The fuzzer's corpus, replayed: every input keeps the framer's promises, and how the bytes are split over
// reads changes nothing about the requests they make.
TEST(MCPHTTPRequestParserTest, CorpusFramesTheSameWhateverTheReadSizes)
{
    const QDir corpus(QStringLiteral(MCP_TEST_CORPUS));
    const QStringList files = corpus.entryList(QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray input = readAll(corpus.filePath(name));
        const Framing whole = frame(input, std::max<qsizetype>(input.size(), 1));
        for (const qsizetype piece : { qsizetype(1), qsizetype(7) }) {
            const Framing split = frame(input, piece);
            ASSERT_EQ(split.requests.size(), whole.requests.size());
            for (qsizetype i = 0; i < whole.requests.size(); ++i)
                EXPECT_TRUE(sameRequest(split.requests[i], whole.requests[i])) << "request " << i;
            EXPECT_EQ(split.refusal.has_value(), whole.refusal.has_value());
            if (split.refusal && whole.refusal) {
                EXPECT_EQ(split.refusal->status, whole.refusal->status);
            }
        }
    }
}

} // namespace
