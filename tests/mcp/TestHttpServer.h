#pragma once

#include "mcp/MCPHTTPServer.h"

#include <QStringList>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

// A real MCPHTTPServer on a kernel-chosen port whose handler answers with what it was given: the status line
// names the request's method and path as JSON in the body. Requests to /hold are kept unanswered until
// release() so tests can control timing without clocks.
class TestHttpServer {
public:
    explicit TestHttpServer(MCPHTTPServer::Limits limits = {}, MCPHTTPServer::Admission admission = {});
    ~TestHttpServer();

    quint16 port() const { return m_port; }
    MCPHTTPServer& server() { return *m_server; }
    // Waits until a /hold request is in the handler's hands.
    bool waitHeld();
    // Answers the held request (from another thread, as the JSON-RPC side would).
    void release(MCPHTTPResponse response);
    // What the handler saw, in order: "handled <path>" and "released" entries.
    QStringList events() const;

    static MCPHTTPServer::StartResult startAndWait(MCPHTTPServer& server, quint16 port);
    // Admits only requests whose X-Token header is "secret"; refuses the rest with 401 "no token".
    static MCPHTTPServer::Admission tokenAdmission();

private:
    void handle(const MCPHTTPRequest& request, MCPHTTPServer::Respond respond);

    std::unique_ptr<MCPHTTPServer> m_server;
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<MCPHTTPServer::Respond> m_held;
    QStringList m_events;
};
