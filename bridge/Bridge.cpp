/*
 * Splits an input stream into lines, posts each JSON message to a local HTTP endpoint and writes
 * what comes back, one line per message. run() reads on the calling thread and handleLine() gives
 * each valid message to the queue, whose workers go through relay() and forward(), so answers may
 * leave in a different order from the requests. The workers share the connection and protocol
 * version through m_shared, while m_outstanding counts messages not yet finished. connect() sets
 * the connection at first, and relay() looks it up again after a failure.
 */
#include "bridge/Bridge.h"

#include "bridge/BridgeJSON.h"
#include "bridge/ServerInfo.h"
#include "platform/core/ScopeGuard.h"
#include "platform/core/StrictText.h"

#include <QByteArrayView>
#include <QStringDecoder>

const QString Bridge::kNotRunningMessage = QStringLiteral(
    "Orvane's MCP server isn't running. Open Orvane, and turn on Enable MCP Server in Orvane > Settings > MCP.");
const QString Bridge::kRestartedMessage = QStringLiteral("Orvane's MCP server restarted. Try again.");

namespace {

constexpr qsizetype kReadChunk = 64 * 1024;

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Bridge::ForwardResult failure(const QString& text, bool retryable)
{
    return Bridge::ForwardResult { Bridge::ForwardResult::Kind::failure, {}, text, retryable };
}

Bridge::ForwardResult reply(const QByteArray& body)
{
    return Bridge::ForwardResult { Bridge::ForwardResult::Kind::reply, body, {}, false };
}

Bridge::ForwardResult noReply()
{
    return Bridge::ForwardResult { Bridge::ForwardResult::Kind::noReply, {}, {}, false };
}

QString answered(int status, const QByteArray& body)
{
    return QStringLiteral("Orvane's MCP server answered %1 %2").arg(status).arg(StrictText::utf8OrEmpty(body));
}

} // namespace

Bridge::Bridge(ByteSink& output, ByteSink& errors, Options options)
    : m_output(output)
    , m_errors(errors)
    , m_options(std::move(options))
    , m_queue(std::make_unique<BridgeQueue>(m_options.maxConnections))
{
}

Bridge::~Bridge()
{
    waitForOutstanding();
    m_queue.reset();
}

void Bridge::connect(const std::function<std::optional<Connection>()>& launch)
{
    std::optional<Connection> found = ServerInfo::loadConnection(m_options.serverInfoPath);
    if (!found && launch)
        found = launch();
    // Finding nothing is not final: the first line that fails makes relay() read the file again.
    if (!found) {
        printError(kNotRunningMessage);
        return;
    }
    m_shared.withLocked([&](Shared& shared) { shared.connection = found; });
}

void Bridge::run(ByteSource& input)
{
    QByteArray buffer;
    bool skipping = false; // inside a line that is too long, up to its line feed
    char chunk[kReadChunk];
    for (;;) {
        const qsizetype n = input.read(chunk, kReadChunk);
        if (n <= 0)
            break;
        // Bytes kept from earlier reads hold no line feed, so the search starts at the new ones.
        // With 100 bytes left over it starts at index 100, and a long line is not scanned again
        // for each chunk.
        qsizetype searchFrom = buffer.size();
        buffer.append(chunk, n);
        qsizetype lineStart = 0;
        for (;;) {
            const qsizetype lineEnd = buffer.indexOf('\n', searchFrom);
            if (lineEnd < 0)
                break;
            // The length leaves out the line feed, so a line of exactly kMaxLineBytes is still
            // handled. With skipping set, this line feed only ends a line that was already
            // reported.
            if (lineEnd - lineStart > kMaxLineBytes && !skipping)
                skipLongLine();
            else if (!skipping)
                handleLine(buffer.sliced(lineStart, lineEnd - lineStart));
            skipping = false;
            lineStart = searchFrom = lineEnd + 1;
        }
        buffer.remove(0, lineStart);
        // An unfinished line is reported as soon as it passes the limit, which keeps the buffer to
        // the limit plus one chunk at most. Its remaining bytes are dropped until its line feed
        // arrives.
        if (!skipping && buffer.size() > kMaxLineBytes) {
            skipLongLine();
            skipping = true;
        }
        if (skipping)
            buffer.clear();
    }
    if (!skipping && !buffer.isEmpty())
        handleLine(buffer);
    waitForOutstanding();
}

void Bridge::skipLongLine()
{
    printError(QStringLiteral("An input line longer than %1 bytes was skipped.").arg(kMaxLineBytes));
    writeLine(parseErrorReply());
}

QByteArray Bridge::trimmed(const QByteArray& line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && isAsciiSpace(line[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(line[end - 1]))
        --end;
    if (begin == end)
        return {};
    const QByteArrayView view(line.constData() + begin, end - begin);
    if (uchar(view.front()) < 0x80 && uchar(view.back()) < 0x80 && view.isValidUtf8())
        return view.toByteArray();
    // White space beyond ASCII at an end, or bytes that need repair: the slow way.
    // The decoder keeps a leading byte order mark, which is not white space.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder.decode(line);
    return text.trimmed().toUtf8();
}

QByteArray Bridge::parseErrorReply()
{
    return BridgeJSON::errorReply("null", kParseError, QStringLiteral("Parse error"));
}

void Bridge::handleLine(const QByteArray& line)
{
    const QByteArray text = trimmed(line);
    if (text.isEmpty())
        return;
    // Text that does not parse is answered here and never sent. BridgeJSON::requestIds() relies on
    // this check later, because it scans without validating.
    if (!BridgeJSON::parse(text)) {
        writeLine(parseErrorReply());
        return;
    }
    // Counted before the job is queued: if the job did it, waitForOutstanding() could see zero
    // while the line still waited for a worker. The guard lowers the count even when relay()
    // throws, else run() would wait forever.
    enterGroup();
    m_queue->submit([this, text](HTTPConnection& http) {
        ScopeGuard leave([this] { leaveGroup(); });
        relay(text, http);
    });
}

void Bridge::relay(const QByteArray& body, HTTPConnection& http)
{
    ForwardResult result = forward(body, http);
    if (result.kind == ForwardResult::Kind::failure) {
        // The file is read again after every failure, so that later lines find a restarted endpoint; the line
        // itself goes again only when the endpoint cannot have acted on it.
        reconnect();
        // One more try at most, with the connection that reconnect() has just stored.
        if (result.retryable)
            result = forward(body, http);
    }
    switch (result.kind) {
    case ForwardResult::Kind::reply:
        writeLine(result.reply);
        break;
    case ForwardResult::Kind::noReply:
        break;
    case ForwardResult::Kind::failure:
        // Notifications have no id, so nothing is written for them. A batch gets a separate error
        // line for each request in it.
        for (const QByteArray& id : BridgeJSON::requestIds(body))
            writeLine(BridgeJSON::errorReply(id, kServerError, result.failure));
        break;
    }
}

Bridge::ForwardResult Bridge::forward(const QByteArray& body, HTTPConnection& http)
{
    // A copy, so the lock is not held during a request that may last minutes, and port and token
    // stay a matching pair if another worker calls reconnect() meanwhile.
    const Shared shared = m_shared.copy();
    if (!shared.connection)
        return failure(kNotRunningMessage, true);

    QByteArray headers = QByteArrayLiteral("Content-Type: application/json\r\n"
                                           "Accept: application/json, text/event-stream\r\n"
                                           "Authorization: Bearer ")
        + shared.connection->token.toUtf8() + "\r\n";
    if (shared.protocolVersion)
        headers += "MCP-Protocol-Version: " + shared.protocolVersion->toUtf8() + "\r\n";

    const HTTPConnection::Outcome outcome = http.post(shared.connection->port, "/mcp", headers, body,
        std::chrono::steady_clock::now() + m_options.requestTimeout);
    if (const auto* error = std::get_if<HTTPConnection::TransportError>(&outcome)) {
        printError(QStringLiteral("Request failed: ") + error->description);
        return failure(kNotRunningMessage, !error->mayHaveRun);
    }
    const auto& response = std::get<HTTPConnection::Response>(outcome);
    switch (response.status) {
    case 200: {
        const std::optional<QJsonDocument> document = BridgeJSON::parse(response.body);
        if (document) {
            // A version named in an answer becomes a header of later requests from all workers, so
            // it is kept only if it fits in one.
            if (auto version = BridgeJSON::protocolVersionOf(*document); version && ServerInfo::fitsInHeader(*version))
                m_shared.withLocked([&](Shared& s) { s.protocolVersion = std::move(version); });
        }
        // Tested before the JSON check, which an empty body would fail and so become an error.
        if (response.body.isEmpty())
            return noReply();
        // The agent reads one JSON text a line; anything else would break its framing. The request was
        // handled, so it is not sent again.
        if (!document)
            return failure(answered(response.status, response.body), false);
        return reply(response.body);
    }
    case 202:
    case 204:
        return noReply();
    // The token was refused. relay() loads the file's current one and sends the line again, so
    // this message reaches the agent only if the second try gets a 401 too.
    case 401:
        return failure(kRestartedMessage, true);
    default:
        if (!response.body.isEmpty()) {
            if (const auto document = BridgeJSON::parse(response.body); document && document->isObject())
                return reply(response.body);
        }
        // Refusals without a JSON-RPC body come from the HTTP layer, before any method ran.
        return failure(answered(response.status, response.body), true);
    }
}

void Bridge::reconnect()
{
    // Finding nothing clears the connection, so the next forward() fails without sending. The
    // protocol version is left alone.
    std::optional<Connection> found = ServerInfo::loadConnection(m_options.serverInfoPath);
    m_shared.withLocked([&](Shared& shared) { shared.connection = std::move(found); });
}

void Bridge::writeLine(const QByteArray& bytes)
{
    // An answer may be spread over several lines, and the agent would take each line feed for the
    // end of a message.
    QByteArray line = (bytes.contains('\n') || bytes.contains('\r')) ? BridgeJSON::compact(bytes) : bytes;
    line.append('\n');
    std::lock_guard lock(m_outputLock);
    m_output.write(line.constData(), line.size());
}

void Bridge::printError(const QString& message)
{
    const QByteArray line = "orvane-mcp: " + message.toUtf8() + '\n';
    m_errors.write(line.constData(), line.size());
}

std::optional<Connection> Bridge::connection() const
{
    return m_shared.copy().connection;
}

std::optional<QString> Bridge::protocolVersion() const
{
    return m_shared.copy().protocolVersion;
}

void Bridge::enterGroup()
{
    std::lock_guard lock(m_groupMutex);
    ++m_outstanding;
}

void Bridge::leaveGroup()
{
    std::lock_guard lock(m_groupMutex);
    // Notified under the mutex: a waiter cannot return before it is released, so the destructor
    // cannot destroy the condition variable during this call.
    if (--m_outstanding == 0)
        m_groupEmpty.notify_all();
}

void Bridge::waitForOutstanding()
{
    std::unique_lock lock(m_groupMutex);
    m_groupEmpty.wait(lock, [this] { return m_outstanding == 0; });
}
