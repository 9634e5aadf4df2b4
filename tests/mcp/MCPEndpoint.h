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

// The body of an answer as JSON (an object or an array), or undefined when it is none.
QJsonValue jsonBody(const RawHttpResponse& response);
