#pragma once

#include "mcp/MCPHTTPRequest.h"
#include "mcp/MCPHTTPResponse.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

// A small HTTP/1.1 server on 127.0.0.1 for the MCP endpoint: kept-alive connections, one request at a time per
// connection, every answer one status line, a header block and a body of known length. It knows nothing of MCP;
// each framed request goes to the handler, which answers through respond exactly once, from any thread.
class MCPHTTPServer {
public:
    static constexpr qsizetype kMaxReadBytes = 65536;
    // Any local account can reach the port, so neither a stalled request nor a flood of connections may hold
    // the application's memory or descriptors, nor keep the token's holder out.
    static constexpr int kMaxConnections = 64;
    // From the first byte of a request until its body is complete.
    static constexpr std::chrono::milliseconds kRequestReadTimeout { 30'000 };
    // From the accept until the first byte: a client that connects has its request ready.
    static constexpr std::chrono::milliseconds kFirstRequestTimeout { 10'000 };
    // Between an answer and the next request's first byte on a kept-alive connection.
    static constexpr std::chrono::milliseconds kIdleTimeout { 60'000 };
    // An answer that makes no send progress for this long goes to a peer that does not read.
    static constexpr std::chrono::milliseconds kSendTimeout { 30'000 };
    // After an answer that closes the connection, what the peer still sends is read and dropped for this long, so
    // that closing with unread bytes does not reset the connection before the peer has read the answer.
    static constexpr std::chrono::milliseconds kLingerTimeout { 2'000 };

    struct Limits {
        // At the cap a newcomer makes room: the connection that has waited longest without a request that passed
        // admission is closed. Only when every open connection has an admitted request in hand is it refused.
        int maxConnections = kMaxConnections;
        std::chrono::milliseconds requestReadTimeout = kRequestReadTimeout;
        std::chrono::milliseconds firstRequestTimeout = kFirstRequestTimeout;
        std::chrono::milliseconds idleTimeout = kIdleTimeout;
        std::chrono::milliseconds sendTimeout = kSendTimeout;
        std::chrono::milliseconds lingerTimeout = kLingerTimeout;
    };

    struct StartError {
        enum class Kind { portInUse, failed };
        Kind kind = Kind::failed;
        quint16 port = 0; // portInUse: the port asked for
        QString message; // failed: the system's description
    };
    // The bound port, or why listening failed.
    using StartResult = std::variant<quint16, StartError>;

    using Respond = std::function<void(MCPHTTPResponse)>;
    using Handler = std::function<void(const MCPHTTPRequest&, Respond)>;
    // Asked on the server's queue once a request's header block is in, before any of its body is kept: an answer
    // refuses the request (it is sent with Connection "close" and the body is never stored), nothing admits it.
    // Without an admission every request is admitted.
    using Admission = std::function<std::optional<MCPHTTPResponse>(const MCPHTTPRequest& head)>;

    explicit MCPHTTPServer(Handler handler);
    MCPHTTPServer(Handler handler, Limits limits);
    ~MCPHTTPServer(); // stops, and waits for the server's queue to end
    MCPHTTPServer(const MCPHTTPServer&) = delete;
    MCPHTTPServer& operator=(const MCPHTTPServer&) = delete;

    // Listens on 127.0.0.1 at port (0: any free port). completion runs once, on the server's queue.
    void start(quint16 port, std::function<void(StartResult)> completion);
    // Returns at once; on the queue the listener goes and every connection closes. Not started again after.
    void stop();
    // Called on the server's queue when the listener fails for good after it was ready.
    void setListenerLostHandler(std::function<void(const QString& message)> handler);
    // Takes effect for connections accepted after it; set it before start.
    void setAdmission(Admission admission);

    int openConnectionCount() const;
    // Bytes the request framer has searched or decoded, over all connections: the parse work peers have caused.
    quint64 bytesParsed() const;
    static QString reasonPhrase(int status);

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};
