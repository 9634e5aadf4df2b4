/*
 * Turns the bytes a connection has buffered into requests in two steps that share m_head. While it
 * is empty, take() goes to takeHead(), which looks for the blank line, checks the block and stores
 * the result; once it is set, take() only waits for the body and cuts the whole request off the
 * buffer. The positions kept between calls are offsets into the caller's buffer, so dropping bytes
 * from its front without reset() would misplace them.
 */
#include "mcp/MCPHTTPRequestParser.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace {

const QByteArray kTerminator = QByteArrayLiteral("\r\n\r\n");

QString trimSpacesAndTabs(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.sliced(begin, end - begin).toString();
}

// A decimal integer with an optional sign; saturates instead of overflowing, so a huge length is still
// "too large" rather than "not a number".
std::optional<qint64> parseLength(const QString& text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    // One past the limit is enough to tell it apart: 99999999999 ends as 8388609, which takeHead()
    // answers with 413, while a letter after the digits still gives nothing.
    constexpr qint64 kSaturated = MCPHTTPRequestParser::kMaxBodyBytes + 1;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = std::min<qint64>(value * 10 + (c.unicode() - u'0'), kSaturated);
    }
    return negative ? -value : value;
}

MCPHTTPRequestParser::Refusal refusal(int status, const char* message)
{
    return MCPHTTPRequestParser::Refusal { status, QString::fromLatin1(message) };
}

} // namespace

MCPHTTPRequestParser::Outcome MCPHTTPRequestParser::take(QByteArray& buffer)
{
    if (!m_head)
        return takeHead(buffer);
    if (buffer.size() - m_bodyStart < m_head->bodyLength)
        return NeedMore {};

    Framed framed { std::move(m_head->request), m_head->keepAlive };
    framed.request.body = buffer.mid(m_bodyStart, m_head->bodyLength);
    buffer.remove(0, m_bodyStart + m_head->bodyLength);
    // The next request starts at offset 0 now, so the old search position and head must not
    // survive.
    reset();
    return framed;
}

void MCPHTTPRequestParser::reset()
{
    m_searched = 0;
    m_head.reset();
    m_bodyStart = 0;
}

MCPHTTPRequestParser::Outcome MCPHTTPRequestParser::takeHead(QByteArray& buffer)
{
    // The terminator may straddle the old end, so the search backs up by its length less one.
    const qsizetype from = std::max<qsizetype>(0, m_searched - (kTerminator.size() - 1));
    const qsizetype end = buffer.indexOf(kTerminator, from);
    if (end < 0) {
        m_examined += quint64(buffer.size() - from);
        m_searched = buffer.size();
        if (buffer.size() > kMaxHeaderBytes)
            return refusal(431, "Request header too large");
        return NeedMore {};
    }
    // For a block of 100 bytes that arrives whole, this adds 104 searched and 100 decoded bytes.
    m_examined += quint64(end + kTerminator.size() - from) + quint64(end);
    m_searched = end; // a refusal below is found again, not searched for again

    // Stateless makes a UTF-8 sequence cut off at the block's end an error instead of leaving it
    // pending.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString block = decoder(QByteArrayView(buffer).first(end));
    if (decoder.hasError())
        return refusal(400, "Bad request");

    const QStringList lines = block.split(QStringLiteral("\r\n"));
    // Two words are enough, and repeated spaces between them count as one.
    const QStringList words = lines.first().split(u' ', Qt::SkipEmptyParts);
    if (words.size() < 2)
        return refusal(400, "Bad request");

    MCPHTTPRequest request;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        request.headers.insert(trimSpacesAndTabs(QStringView(line).first(colon)).toLower(),
            trimSpacesAndTabs(QStringView(line).sliced(colon + 1)));
    }

    const auto transferEncoding = request.header(QStringLiteral("transfer-encoding"));
    if (transferEncoding && transferEncoding->toLower() != QLatin1String("identity"))
        return refusal(411, "Chunked requests are not supported, send a Content-Length");

    // A missing header means no body, but one present with an empty value fails in parseLength()
    // and is refused.
    const auto length = parseLength(request.headers.value(QStringLiteral("content-length"), QStringLiteral("0")));
    if (!length || *length < 0)
        return refusal(400, "Bad Content-Length");
    if (*length > kMaxBodyBytes)
        return refusal(413, "Request too large");

    const QString& target = words[1];
    // Only the first "?" separates the query; an empty piece on either side is dropped.
    const qsizetype question = target.indexOf(u'?');
    if (question < 0)
        request.path = target;
    else {
        const QString before = target.first(question);
        const QString after = target.sliced(question + 1);
        // "/mcp?x=1" gives "/mcp", "?x=1" gives "x=1" and a lone "?" stays as it is.
        request.path = !before.isEmpty() ? before : (!after.isEmpty() ? after : target);
    }
    request.method = words[0].toUpper();

    const auto connection = request.header(QStringLiteral("connection"));
    const bool keepAlive = !(connection && connection->toLower() == QLatin1String("close"));
    m_head = Head { std::move(request), keepAlive, *length };
    m_bodyStart = end + kTerminator.size();
    // Hands out a copy: the stored head is what the next take() needs to finish the request.
    return *m_head;
}
