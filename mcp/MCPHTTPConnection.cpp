#include "mcp/MCPHTTPConnection.h"

#include "mcp/MCPHTTPQueue.h"
#include "mcp/MCPHTTPRequestParser.h"
#include "mcp/MCPHTTPServer.h"
#include "platform/core/PlatformLog.h"

#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <exception>

#include <sys/socket.h>
#include <unistd.h>

void MCPHTTPConnection::NotifierDeleter::operator()(QSocketNotifier* notifier) const
{
    notifier->setEnabled(false);
    notifier->deleteLater(); // may be inside its own activation
}

void MCPHTTPConnection::TimerDeleter::operator()(QTimer* timer) const
{
    timer->stop();
    timer->deleteLater();
}

MCPHTTPConnection::MCPHTTPConnection(
    int fd, std::shared_ptr<MCPHTTPQueue> queue, Handler handler, std::chrono::milliseconds requestReadTimeout)
    : m_fd(fd)
    , m_queue(std::move(queue))
    , m_handler(std::move(handler))
    , m_requestReadTimeout(requestReadTimeout)
{
}

MCPHTTPConnection::~MCPHTTPConnection()
{
    m_onClose = nullptr;
    close();
}

void MCPHTTPConnection::begin(std::function<void()> onClose)
{
    m_onClose = std::move(onClose);
    const std::weak_ptr<MCPHTTPConnection> weak = weak_from_this();

    m_readNotifier.reset(new QSocketNotifier(m_fd, QSocketNotifier::Read));
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, [weak] {
        if (auto self = weak.lock())
            self->readSome();
    });
    m_writeNotifier.reset(new QSocketNotifier(m_fd, QSocketNotifier::Write));
    m_writeNotifier->setEnabled(false);
    QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, [weak] {
        if (auto self = weak.lock())
            self->flush();
    });
    m_requestTimer.reset(new QTimer);
    m_requestTimer->setSingleShot(true);
    QObject::connect(m_requestTimer.get(), &QTimer::timeout, [weak] {
        // A request that has not arrived whole in time gets no answer: whoever holds it open is not a client
        // that waits for one.
        if (auto self = weak.lock(); self && !self->m_busy && !self->m_buffer.isEmpty())
            self->close();
    });
}

void MCPHTTPConnection::readSome()
{
    if (m_busy || m_closed)
        return;
    char chunk[MCPHTTPServer::kMaxReadBytes];
    ssize_t n = 0;
    do {
        n = ::recv(m_fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            close();
        return;
    }
    if (n == 0) {
        // The peer is done sending. Nothing is in hand (reads pause while a request is), so nothing is owed.
        close();
        return;
    }
    m_buffer.append(chunk, n);
    processBuffer();
    updateRequestTimer();
}

void MCPHTTPConnection::processBuffer()
{
    if (m_busy || m_closed)
        return;
    auto outcome = MCPHTTPRequestParser::take(m_buffer);
    if (std::holds_alternative<MCPHTTPRequestParser::NeedMore>(outcome))
        return;

    m_busy = true;
    m_readNotifier->setEnabled(false);
    if (auto* refusal = std::get_if<MCPHTTPRequestParser::Refusal>(&outcome)) {
        m_buffer.clear();
        write(MCPHTTPResponse::text(refusal->message, refusal->status), false, true, AfterWrite::close);
        return;
    }

    auto& framed = std::get<MCPHTTPRequestParser::Framed>(outcome);
    m_keepAlive = framed.keepAlive;
    m_headRequest = framed.request.method == QLatin1String("HEAD");
    const quint64 serial = ++m_serial;
    auto answered = std::make_shared<std::atomic_bool>(false);
    Respond respond = [weak = weak_from_this(), queue = m_queue, serial, answered](MCPHTTPResponse response) {
        if (answered->exchange(true))
            return;
        queue->async([weak, serial, response = std::move(response)] {
            if (auto self = weak.lock())
                self->deliver(response, serial);
        });
    };
    try {
        m_handler(framed.request, std::move(respond));
    } catch (const std::exception& e) {
        PlatformLog::error(QStringLiteral("MCPHTTPConnection"), QString::fromLocal8Bit(e.what()));
        close();
    }
}

void MCPHTTPConnection::updateRequestTimer()
{
    if (m_closed)
        return;
    if (!m_busy && !m_buffer.isEmpty()) {
        if (!m_requestTimer->isActive())
            m_requestTimer->start(m_requestReadTimeout);
    } else {
        m_requestTimer->stop();
    }
}

void MCPHTTPConnection::deliver(const MCPHTTPResponse& response, quint64 serial)
{
    if (m_closed || !m_busy || serial != m_serial)
        return;
    write(response, m_keepAlive, !m_headRequest, AfterWrite::continueOrClose);
}

void MCPHTTPConnection::write(const MCPHTTPResponse& response, bool keepAlive, bool withBody, AfterWrite after)
{
    QMap<QString, QString> headers = response.headers;
    headers.insert(QStringLiteral("Content-Length"), QString::number(response.body.size()));
    headers.insert(QStringLiteral("Connection"), keepAlive ? QStringLiteral("keep-alive") : QStringLiteral("close"));
    headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));

    QString head
        = QStringLiteral("HTTP/1.1 %1 %2\r\n").arg(response.status).arg(MCPHTTPServer::reasonPhrase(response.status));
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        head += it.key() + QStringLiteral(": ") + it.value() + QStringLiteral("\r\n");
    head += QStringLiteral("\r\n");

    m_out = head.toUtf8();
    // A HEAD answer announces the length of the body it leaves out, so a kept-alive client stays in step.
    if (withBody)
        m_out += response.body;
    m_outOffset = 0;
    m_keepAlive = keepAlive;
    m_afterWrite = after;
    flush();
}

void MCPHTTPConnection::flush()
{
    if (m_closed)
        return;
    while (m_outOffset < m_out.size()) {
        // MSG_NOSIGNAL: a peer that went away must cost a closed connection, not the process.
        const ssize_t n
            = ::send(m_fd, m_out.constData() + m_outOffset, size_t(m_out.size() - m_outOffset), MSG_NOSIGNAL);
        if (n > 0) {
            m_outOffset += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        close();
        return;
    }
    m_writeNotifier->setEnabled(false);
    m_out.clear();
    m_outOffset = 0;
    afterWrite();
}

void MCPHTTPConnection::afterWrite()
{
    if (m_afterWrite == AfterWrite::close || !m_keepAlive) {
        ::shutdown(m_fd, SHUT_WR);
        close();
        return;
    }
    m_busy = false;
    processBuffer();
    updateRequestTimer();
    if (!m_busy && !m_closed)
        m_readNotifier->setEnabled(true);
}

void MCPHTTPConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_requestTimer.reset();
    ::close(m_fd);
    m_fd = -1;
    if (auto onClose = std::exchange(m_onClose, nullptr))
        onClose();
}
