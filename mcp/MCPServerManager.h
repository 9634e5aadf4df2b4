#pragma once

#include "mcp/MCPHTTPServer.h"
#include "mcp/MCPServerState.h"
#include "platform/core/Guarded.h"
#include "platform/core/Result.h"

class ConcurrentQueue;

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QStringList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

struct MCPServerSettings {
    bool enabled = false;
    int port = 51004;
    bool deleteApproval = true;
};

// The one owner of the MCP endpoint: its state, the HTTP server of the current start, the generation that tells
// late listener results apart, the Bearer secret and the bridge file. State, start and stop belong to the main
// thread; routing runs on the HTTP server's queue and reads only the secret.
class MCPServerManager : public std::enable_shared_from_this<MCPServerManager> {
public:
    static constexpr int kDefaultPort = 51004;
    static constexpr const char* kStatusDidChange = "MCPServerStatusDidChange";
    static constexpr const char* kProtocolVersion = "2025-11-25";
    static constexpr const char* kBridgeFileName = "mcp-server.json";

    // The JSON-RPC side of an authorised POST; answers through respond exactly once, from any thread.
    using PostHandler = std::function<void(const MCPHTTPRequest&, MCPHTTPServer::Respond)>;

    // The process's manager, made on first use (on the main thread) and kept for the life of the process.
    static std::shared_ptr<MCPServerManager> shared();
    // A manager of its own, for tests.
    static std::shared_ptr<MCPServerManager> create();
    ~MCPServerManager();

    const MCPServerState& state() const { return m_state; }
    int generation() const { return m_generation; }
    // Callers that stop the endpoint themselves first retire the start that may still be under way.
    void incrementGeneration() { ++m_generation; }
    // Stores the state; posts MCPServerStatusDidChange only when it differs from the previous one.
    void setState(const MCPServerState& state);
    // Stops what runs, then listens anew from the configured port on. The outcome arrives as a state change.
    void start();
    // Stops and forgets the server, forgets the secret and removes the bridge file. Leaves the state alone.
    void stop();
    // The object of this manager's notifications.
    QVariant notificationObject() const;

    void setPostHandler(PostHandler handler);

    static MCPServerSettings settings();
    static void saveSettings(bool enabled, int port, bool deleteApproval);
    static QString appVersion();
    static QList<quint16> candidatePorts(int port);
    // 32 bytes of the system's secure random source as 64 lower-case hexadecimal characters.
    static QString makeToken();

    // The bridge file's folder; every call makes sure it exists, creating missing folders with mode 0700.
    static QString folderURL();
    static QString bridgeFilePath();
    // Atomically, and readable by this account alone from the first byte on.
    static Result<void> writePrivateFile(const QByteArray& data, const QString& path);

    // Checks path, Origin, Host and token in that order, then acts on the method. Runs on the HTTP queue.
    void route(const MCPHTTPRequest& request, MCPHTTPServer::Respond respond);
    // The answer to the first of those checks that fails, or nothing. The HTTP server asks it as soon as a header
    // block is in, so that a refused request's body is never stored.
    std::optional<MCPHTTPResponse> admissionRefusal(const MCPHTTPRequest& request) const;
    static bool isLoopbackName(const QString& name);
    static bool isLoopbackHostHeader(const QString& value);
    static bool isLoopbackOrigin(const QString& value);
    bool isAuthorized(const MCPHTTPRequest& request) const;

    // ---- JSON-RPC (MCPServerManagerDispatch.cpp) ----
    using ReplyCompletion = std::function<void(const std::optional<QJsonObject>& reply)>;
    static constexpr int kWorkQueueThreads = 64;
    // Where tool calls and batch answers run: concurrent, elastic up to its limit, then queueing.
    static ConcurrentQueue& workQueue();
    static const QStringList& supportedProtocolVersions();
    static QString instructions();
    // One POST body: a message or a batch. respond runs exactly once, at once or when the tool calls have ended.
    static void handlePost(const QByteArray& body, MCPHTTPServer::Respond respond);
    // One message; the completion runs exactly once, at once except for "tools/call" (later, on workQueue).
    static void handleMessage(const QJsonObject& message, const ReplyCompletion& completion);
    static QJsonObject errorObject(const QJsonValue& id, int code, const QString& message);

private:
    MCPServerManager() = default;

    void listen(const std::shared_ptr<MCPHTTPServer>& server, QList<quint16> ports, int generation);
    void handleStartResult(const std::shared_ptr<MCPHTTPServer>& server, const MCPHTTPServer::StartResult& result,
        const QList<quint16>& ports);
    void didStart(quint16 port);
    void listenerLost(const QString& message);
    Result<void> writeBridgeFile(quint16 port, const QString& token);
    void removeBridgeFile();

    MCPServerState m_state;
    std::shared_ptr<MCPHTTPServer> m_server;
    int m_generation = 0;
    Guarded<std::optional<QByteArray>> m_secret;
    Guarded<PostHandler> m_postHandler;
};
