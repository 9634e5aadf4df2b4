#pragma once

#include "mcp/MCPHTTPRequest.h"
#include "mcp/MCPHTTPRequestParser.h"
#include "mcp/MCPHTTPResponse.h"
#include "mcp/MCPHTTPServer.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class MCPHTTPQueue;
class QSocketNotifier;
class QTimer;

// One accepted connection of the HTTP server: frames one request at a time, asks admission once its header block
// is in, hands it to the handler and writes its answer before the next pipelined request is taken. Every state
// that waits on the peer is timed. Lives on the server's queue and is touched only there.
class MCPHTTPConnection : public std::enable_shared_from_this<MCPHTTPConnection> {
public:
    using Respond = MCPHTTPServer::Respond;
    using Handler = MCPHTTPServer::Handler;
    using Clock = std::chrono::steady_clock;

    MCPHTTPConnection(int fd, std::shared_ptr<MCPHTTPQueue> queue, Handler handler, MCPHTTPServer::Admission admission,
        MCPHTTPServer::Limits limits, std::shared_ptr<std::atomic<quint64>> parseWork);
    ~MCPHTTPConnection();
    MCPHTTPConnection(const MCPHTTPConnection&) = delete;
    MCPHTTPConnection& operator=(const MCPHTTPConnection&) = delete;

    // Starts reading. onClose is called once, when the connection closes for any reason.
    void begin(std::function<void()> onClose);
    void close();
    bool isClosed() const { return m_closed; }

    // Where the connection stands when room must be made at the cap.
    struct Standing {
        // When the last request that passed admission came in; nothing when none ever did.
        std::optional<Clock::time_point> admittedAt;
        Clock::time_point acceptedAt;
        // An admitted request is with the handler or its answer is being written.
        bool serving = false;
    };
    Standing standing() const;

private:
    enum class AfterWrite { continueOrClose, close };
    enum class Wait { none, firstRequest, idle, request, send, linger };
    struct NotifierDeleter {
        void operator()(QSocketNotifier* notifier) const;
    };
    struct TimerDeleter {
        void operator()(QTimer* timer) const;
    };

    void readSome();
    void processBuffer();
    void refuse(const MCPHTTPResponse& response, bool withBody);
    void updateTimer();
    void startTimer(Wait wait);
    void deliver(const MCPHTTPResponse& response, quint64 serial);
    void write(const MCPHTTPResponse& response, bool keepAlive, bool withBody, AfterWrite after);
    void flush();
    void afterWrite();
    void linger();

    int m_fd;
    std::shared_ptr<MCPHTTPQueue> m_queue;
    Handler m_handler;
    MCPHTTPServer::Admission m_admission;
    MCPHTTPServer::Limits m_limits;
    std::shared_ptr<std::atomic<quint64>> m_parseWork;
    MCPHTTPRequestParser m_parser;
    quint64 m_parseWorkReported = 0;
    QByteArray m_buffer;
    bool m_busy = false;
    bool m_serving = false; // busy with an admitted request rather than a refusal
    bool m_lingering = false; // answered for the last time; only reading and dropping until the peer closes
    bool m_closed = false;
    bool m_answeredOnce = false;
    std::function<void()> m_onClose;
    Clock::time_point m_acceptedAt = Clock::now();
    std::optional<Clock::time_point> m_admittedAt;

    quint64 m_serial = 0; // the request in hand; a late answer for another one is dropped
    bool m_keepAlive = true; // of the request in hand
    bool m_headRequest = false;
    QByteArray m_out;
    qsizetype m_outOffset = 0;
    AfterWrite m_afterWrite = AfterWrite::continueOrClose;

    std::unique_ptr<QSocketNotifier, NotifierDeleter> m_readNotifier;
    std::unique_ptr<QSocketNotifier, NotifierDeleter> m_writeNotifier;
    std::unique_ptr<QTimer, TimerDeleter> m_timer;
    Wait m_wait = Wait::none;
};
