#include "mcp/MCPHTTPConnection.h"

#include "mcp/MCPHTTPQueue.h"
#include "platform/core/PlatformLog.h"

#include <QSocketNotifier>
#include <QTimer>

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

MCPHTTPConnection::MCPHTTPConnection(int fd, std::shared_ptr<MCPHTTPQueue> queue, Handler handler,
    MCPHTTPServer::Admission admission, MCPHTTPServer::Limits limits, std::shared_ptr<std::atomic<quint64>> parseWork)
    : m_fd(fd)
    , m_queue(std::move(queue))
    , m_handler(std::move(handler))
    , m_admission(std::move(admission))
    , m_limits(limits)
    , m_parseWork(std::move(parseWork))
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
    m_timer.reset(new QTimer);
    m_timer->setSingleShot(true);
    QObject::connect(m_timer.get(), &QTimer::timeout, [weak] {
        // Whoever let the time run out is not a client that waits for an answer: the connection goes silently.
        if (auto self = weak.lock())
            self->close();
    });
    updateTimer();
}

MCPHTTPConnection::Standing MCPHTTPConnection::standing() const
{
    return Standing { m_admittedAt, m_acceptedAt, m_serving };
}

void MCPHTTPConnection::readSome()
{
    if (m_closed || (m_busy && !m_lingering))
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
    if (m_lingering)
        return; // dropped: nothing more is answered on this connection
    m_buffer.append(chunk, n);
    processBuffer();
    updateTimer();
}

void MCPHTTPConnection::processBuffer()
{
    while (!m_busy && !m_closed) {
        auto outcome = m_parser.take(m_buffer);
        const quint64 examined = m_parser.bytesExamined();
        *m_parseWork += examined - std::exchange(m_parseWorkReported, examined);

        if (std::holds_alternative<MCPHTTPRequestParser::NeedMore>(outcome))
            return;
        if (auto* refusal = std::get_if<MCPHTTPRequestParser::Refusal>(&outcome)) {
            refuse(MCPHTTPResponse::text(refusal->message, refusal->status), true);
            return;
        }
        if (auto* head = std::get_if<MCPHTTPRequestParser::Head>(&outcome)) {
            if (m_admission) {
                if (auto answer = m_admission(head->request)) {
                    refuse(*answer, head->request.method != QLatin1String("HEAD"));
                    return;
                }
            }
            m_admittedAt = Clock::now();
            continue; // the body may be in already
        }

        auto& framed = std::get<MCPHTTPRequestParser::Framed>(outcome);
        m_busy = true;
        m_serving = true;
        m_readNotifier->setEnabled(false);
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
        updateTimer();
        try {
            m_handler(framed.request, std::move(respond));
        } catch (const std::exception& e) {
            PlatformLog::error(QStringLiteral("MCPHTTPConnection"), QString::fromLocal8Bit(e.what()));
            close();
        }
        return;
    }
}

void MCPHTTPConnection::refuse(const MCPHTTPResponse& response, bool withBody)
{
    // Nothing of the request is kept, and nothing after it is read into memory.
    m_busy = true;
    m_readNotifier->setEnabled(false);
    m_buffer.clear();
    m_buffer.squeeze();
    m_parser.reset();
    write(response, false, withBody, AfterWrite::close);
}

void MCPHTTPConnection::updateTimer()
{
    if (m_closed)
        return;
    Wait wanted = Wait::none;
    if (m_lingering)
        wanted = Wait::linger;
    else if (m_outOffset < m_out.size())
        wanted = Wait::send;
    else if (m_busy)
        wanted = Wait::none; // the handler has the request; tools take as long as they take
    else if (!m_buffer.isEmpty())
        wanted = Wait::request;
    else
        wanted = m_answeredOnce ? Wait::idle : Wait::firstRequest;
    // A wait that goes on keeps its deadline: a request trickled in a byte at a time still has one.
    if (wanted != m_wait)
        startTimer(wanted);
}

void MCPHTTPConnection::startTimer(Wait wait)
{
    m_wait = wait;
    switch (wait) {
    case Wait::none:
        m_timer->stop();
        return;
    case Wait::firstRequest:
        m_timer->start(m_limits.firstRequestTimeout);
        return;
    case Wait::idle:
        m_timer->start(m_limits.idleTimeout);
        return;
    case Wait::request:
        m_timer->start(m_limits.requestReadTimeout);
        return;
    case Wait::send:
        m_timer->start(m_limits.sendTimeout);
        return;
    case Wait::linger:
        m_timer->start(m_limits.lingerTimeout);
        return;
    }
}

void MCPHTTPConnection::deliver(const MCPHTTPResponse& response, quint64 serial)
{
    if (m_closed || !m_serving || serial != m_serial)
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
    bool progressed = false;
    while (m_outOffset < m_out.size()) {
        // MSG_NOSIGNAL: a peer that went away must cost a closed connection, not the process.
        const ssize_t n
            = ::send(m_fd, m_out.constData() + m_outOffset, size_t(m_out.size() - m_outOffset), MSG_NOSIGNAL);
        if (n > 0) {
            m_outOffset += n;
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true);
            // The deadline is for progress, not for the whole answer: a slow reader that keeps reading is served.
            if (progressed || m_wait != Wait::send)
                startTimer(Wait::send);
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
    m_answeredOnce = true;
    if (m_afterWrite == AfterWrite::close || !m_keepAlive) {
        linger();
        return;
    }
    m_busy = false;
    m_serving = false;
    processBuffer();
    updateTimer();
    if (!m_busy && !m_closed)
        m_readNotifier->setEnabled(true);
}

void MCPHTTPConnection::linger()
{
    // The answer is the last word: the sending side ends now, and what still comes in is dropped until the peer
    // closes, so the kernel does not answer unread bytes with a reset that could destroy the answer in flight.
    ::shutdown(m_fd, SHUT_WR);
    m_lingering = true;
    m_serving = false;
    m_buffer.clear();
    m_buffer.squeeze();
    m_parser.reset();
    updateTimer();
    m_readNotifier->setEnabled(true);
}

void MCPHTTPConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_timer.reset();
    ::close(m_fd);
    m_fd = -1;
    if (auto onClose = std::exchange(m_onClose, nullptr))
        onClose();
}
