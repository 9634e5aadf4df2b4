/*
 * Serves canned HTTP answers over a loopback socket, driven by the Qt event loop. A test fills the
 * route map and points a client at url(); each connection then gathers its own bytes up to the
 * blank line that ends the headers, logs the request target and passes the matching reply to
 * sendReply, which stalls, breaks off, sends whole or trickles. Nothing moves unless the thread's
 * event loop runs, and a connection answers one request.
 */
#include "tests/support/FixtureServer.h"

#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Writes the answer, then closes; a trickle sends it piece by piece on a timer.
void sendReply(QTcpSocket* socket, const FixtureServer::Reply& reply)
{
    QByteArray bytes = reply.bytes;
    bool breakOff = false;
    // The cut applies only inside the answer: of 100 bytes, a breakAfter of 40 leaves 40, while
    // 100 or more leaves it whole and ends in the orderly close.
    if (reply.breakAfter >= 0 && reply.breakAfter < bytes.size()) {
        bytes.truncate(reply.breakAfter);
        breakOff = true;
    }
    // Checked before the trickle settings, so a stall wins over them. With 0 the client gets no
    // byte at all, and the connection is not closed from this side.
    if (reply.stallAfter >= 0) {
        socket->write(bytes.left(reply.stallAfter));
        return;
    }
    if (reply.trickleChunk <= 0) {
        socket->write(bytes);
        if (breakOff) {
            // abort() discards whatever Qt still buffers, so the partial answer has to be handed
            // to the system first.
            socket->flush();
            socket->abort(); // a reset, not an orderly end: the peer must not take the part for the whole
            return;
        }
        // Waits for the buffered bytes to be written before closing, so no flush is needed here.
        socket->disconnectFromHost();
        return;
    }
    // The socket owns the timer, so a client that hangs up mid-trickle takes the timer with it
    // when the socket is deleted.
    auto timer = new QTimer(socket);
    // Shared because the lambda's own captures are const; the position has to survive from one
    // tick to the next.
    auto offset = std::make_shared<qint64>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, bytes, offset, chunk = reply.trickleChunk] {
        // The first chunk goes out after one interval, not at once. Ten bytes in chunks of 4 go as
        // 4, 4 and 2; the offset is then 12, past the end, and the connection closes.
        socket->write(bytes.mid(*offset, chunk));
        *offset += chunk;
        if (*offset >= bytes.size()) {
            timer->stop();
            socket->disconnectFromHost();
        }
    });
    timer->start(static_cast<int>(reply.trickleInterval.count()));
}

} // namespace

FixtureServer::Reply FixtureServer::Reply::http(int status, const QByteArray& contentType, const QByteArray& body,
    bool withLength, const QList<QByteArray>& extraHeaders)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    if (withLength)
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const QByteArray& h : extraHeaders)
        head += h + "\r\n";
    head += "Connection: close\r\n\r\n";
    return Reply { head + body };
}

FixtureServer::Reply FixtureServer::Reply::redirect(const QByteArray& location)
{
    return http(302, "text/plain", "moved", true, { "Location: " + location });
}

FixtureServer::FixtureServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, &FixtureServer::onConnection);
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide; url() and port() read the choice back.
    m_server.listen(QHostAddress::LocalHost, 0);
}

FixtureServer::~FixtureServer() = default;

void FixtureServer::route(const QString& path, Reply reply)
{
    m_routes.insert(path, std::move(reply));
}

QString FixtureServer::url(const QString& pathAndQuery) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(pathAndQuery);
}

int FixtureServer::requestCount(const QString& path) const
{
    // Compares without the query, so "/a?x=1" and "/a?x=2" both count for "/a".
    int n = 0;
    for (const QString& r : m_requests)
        n += QUrl(r).path() == path ? 1 : 0;
    return n;
}

void FixtureServer::onConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // One buffer per connection, kept alive by the lambda, because the headers may arrive over
        // several reads.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
            buffer->clear();
            // Bytes that arrive later, such as a request body, must not trigger a second answer.
            disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
            // "GET /a?b=1 HTTP/1.1" yields "/a?b=1". value() gives an empty target when the line
            // has no second word, instead of reading out of range.
            const QString target = QString::fromLatin1(requestLine.value(1));
            m_requests.append(target);
            const QString path = QUrl(target).path();
            sendReply(
                socket, m_routes.contains(path) ? m_routes.value(path) : Reply::http(404, "text/plain", "not found"));
        });
    }
}
