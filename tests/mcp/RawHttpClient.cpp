/*
 * Drives a QTcpSocket synchronously and cuts the incoming byte stream into HTTP answers. All
 * reading ends up in m_buffer: readResponse takes one complete answer off its front and leaves the
 * rest for the next call, while waitClosed only adds to it. The deadline applies to each single
 * wait, not to a whole call.
 */
#include "tests/mcp/RawHttpClient.h"

#include <QHostAddress>

#include <sys/socket.h>

namespace {
constexpr int kDeadlineMs = 10'000;
}

// Names compare without case, and the first match wins if a header is repeated.
std::optional<QString> RawHttpResponse::header(const QString& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

RawHttpClient::RawHttpClient(quint16 port)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    m_socket.waitForConnected(kDeadlineMs);
}

void RawHttpClient::send(const QByteArray& bytes)
{
    m_socket.write(bytes);
    while (m_socket.bytesToWrite() > 0 && m_socket.state() == QAbstractSocket::ConnectedState) {
        if (!m_socket.waitForBytesWritten(kDeadlineMs))
            break;
    }
}

bool RawHttpClient::fill()
{
    // Bytes that have already arrived are taken without waiting, because waitForReadyRead waits
    // for new ones.
    if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(kDeadlineMs))
        return false;
    m_buffer += m_socket.readAll();
    return true;
}

std::optional<RawHttpResponse> RawHttpClient::readResponse(bool headRequest)
{
    qsizetype end = -1;
    while ((end = m_buffer.indexOf("\r\n\r\n")) < 0) {
        if (!fill())
            return std::nullopt;
    }
    RawHttpResponse response;
    const QList<QByteArray> lines = m_buffer.first(end).split('\n');
    // The split leaves a carriage return on each line, which trimmed() removes. "HTTP/1.1 404 Not
    // Found" then gives 404 as its second field.
    response.statusLine = QString::fromUtf8(lines.first()).trimmed();
    response.status = response.statusLine.section(u' ', 1, 1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines[i]).trimmed();
        const qsizetype colon = line.indexOf(u':');
        response.headers.append({ line.first(colon), line.sliced(colon + 1).trimmed() });
    }
    const qsizetype length
        = headRequest ? 0 : response.header(QStringLiteral("Content-Length")).value_or("0").toLongLong();
    // The 4 is the blank line's "\r\n\r\n". Without a Content-Length the body is taken as empty.
    const qsizetype total = end + 4 + length;
    while (m_buffer.size() < total) {
        if (!fill())
            return std::nullopt;
    }
    response.raw = m_buffer.first(total);
    response.body = m_buffer.mid(end + 4, length);
    m_buffer.remove(0, total);
    return response;
}

bool RawHttpClient::waitClosed()
{
    while (m_socket.state() == QAbstractSocket::ConnectedState) {
        // The wait also fails when the server closes, so the state is checked again: only a
        // connection that is still open means the deadline passed.
        if (!m_socket.waitForReadyRead(kDeadlineMs) && m_socket.state() == QAbstractSocket::ConnectedState)
            return false;
        m_buffer += m_socket.readAll();
    }
    // Picks up bytes that arrived together with the close.
    m_buffer += m_socket.readAll();
    return true;
}

void RawHttpClient::finishSending()
{
    ::shutdown(int(m_socket.socketDescriptor()), SHUT_WR);
}
