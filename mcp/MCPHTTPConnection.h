#pragma once

#include "mcp/MCPHTTPRequest.h"
#include "mcp/MCPHTTPResponse.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>

class MCPHTTPQueue;
class QSocketNotifier;
class QTimer;

// One accepted connection of the HTTP server: frames one request at a time, hands it to the handler and writes
// its answer before the next pipelined request is taken. Lives on the server's queue and is touched only there.
class MCPHTTPConnection : public std::enable_shared_from_this<MCPHTTPConnection> {
public:
    using Respond = std::function<void(MCPHTTPResponse)>;
    using Handler = std::function<void(const MCPHTTPRequest&, Respond)>;

    MCPHTTPConnection(
        int fd, std::shared_ptr<MCPHTTPQueue> queue, Handler handler, std::chrono::milliseconds requestReadTimeout);
    ~MCPHTTPConnection();
    MCPHTTPConnection(const MCPHTTPConnection&) = delete;
    MCPHTTPConnection& operator=(const MCPHTTPConnection&) = delete;

    // Starts reading. onClose is called once, when the connection closes for any reason.
    void begin(std::function<void()> onClose);
    void close();
    bool isClosed() const { return m_closed; }

private:
    enum class AfterWrite { continueOrClose, close };
    struct NotifierDeleter {
        void operator()(QSocketNotifier* notifier) const;
    };
    struct TimerDeleter {
        void operator()(QTimer* timer) const;
    };

    void readSome();
    void processBuffer();
    void updateRequestTimer();
    void deliver(const MCPHTTPResponse& response, quint64 serial);
    void write(const MCPHTTPResponse& response, bool keepAlive, bool withBody, AfterWrite after);
    void flush();
    void afterWrite();

    int m_fd;
    std::shared_ptr<MCPHTTPQueue> m_queue;
    Handler m_handler;
    std::chrono::milliseconds m_requestReadTimeout;
    QByteArray m_buffer;
    bool m_busy = false;
    bool m_closed = false;
    std::function<void()> m_onClose;

    quint64 m_serial = 0; // the request in hand; a late answer for another one is dropped
    bool m_keepAlive = true; // of the request in hand
    bool m_headRequest = false;
    QByteArray m_out;
    qsizetype m_outOffset = 0;
    AfterWrite m_afterWrite = AfterWrite::continueOrClose;

    std::unique_ptr<QSocketNotifier, NotifierDeleter> m_readNotifier;
    std::unique_ptr<QSocketNotifier, NotifierDeleter> m_writeNotifier;
    std::unique_ptr<QTimer, TimerDeleter> m_requestTimer;
};
