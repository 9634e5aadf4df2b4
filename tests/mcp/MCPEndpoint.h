#pragma once

#include "mcp/MCPServerManager.h"
#include "tests/mcp/RawHttpClient.h"

#include <QByteArray>
#include <QJsonValue>
#include <QTcpServer>

#include <memory>
#include <optional>
#include <vector>

// A manager's endpoint running in the current temporary home on a port the kernel chose: the configured port
// and the ten after it are held by listeners of the test's own, so the manager falls through to port 0.
class MCPEndpoint {
public:
    MCPEndpoint();
    ~MCPEndpoint();

    bool isRunning() const;
    quint16 port() const;
    QString token() const;
    const std::shared_ptr<MCPServerManager>& manager() const { return m_manager; }

    // One authorised POST to /mcp on a connection of its own.
    std::optional<RawHttpResponse> post(const QByteArray& body) const;
    static QByteArray postRequest(quint16 port, const QString& token, const QByteArray& body);

private:
    std::vector<std::unique_ptr<QTcpServer>> m_held;
    std::shared_ptr<MCPServerManager> m_manager;
};

// Why the npm test clients cannot run here (node or tests/clients/node_modules missing), or nothing.
std::optional<QString> whyNoNodeClients();
struct NodeRun {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};
// Runs a script of tests/clients with node while the main queue keeps running.
NodeRun runNodeClient(const QString& script, const QStringList& arguments);

// The body of an answer as JSON (an object or an array), or undefined when it is none.
QJsonValue jsonBody(const RawHttpResponse& response);
