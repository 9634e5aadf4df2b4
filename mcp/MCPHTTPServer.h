#pragma once

#include "mcp/MCPHTTPRequest.h"
#include "mcp/MCPHTTPResponse.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

// A small HTTP/1.1 server on 127.0.0.1 for the MCP endpoint: kept-alive connections, one request at a time per
// connection, every answer one status line, a header block and a body of known length. It knows nothing of MCP;
// each framed request goes to the handler, which answers through respond exactly once, from any thread.
class MCPHTTPServer {
public:
    static constexpr qsizetype kMaxReadBytes = 65536;
    // Any local account can reach the port, so neither a stalled request nor a flood of connections may hold
    // the application's memory or descriptors.
    static constexpr int kMaxConnections = 64;
    static constexpr std::chrono::milliseconds kRequestReadTimeout { 30'000 };

    struct Limits {
        int maxConnections = kMaxConnections;
        // From the first byte of a request until its body is complete. Idle kept-alive connections are not timed.
        std::chrono::milliseconds requestReadTimeout = kRequestReadTimeout;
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

    int openConnectionCount() const;
    static QString reasonPhrase(int status);

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};
