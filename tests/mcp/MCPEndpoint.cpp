/*
 * Starts a real manager for tests, talks to it over HTTP, and runs the node clients against it.
 * The constructor occupies a run of ports, saves the first as the configured one, and waits until
 * the manager has left its starting state. After that, port() reads the manager's state, token()
 * reads the bridge file, and post() joins the two into a request on a new connection.
 */
#include "tests/mcp/MCPEndpoint.h"

#include "tests/support/TestSupport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace {

QString clientsFolder()
{
    return qEnvironmentVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/tests/clients");
}

} // namespace

MCPEndpoint::MCPEndpoint()
{
    auto first = std::make_unique<QTcpServer>();
    // The base must leave room for ten more ports: at most 65525, so that base + 10 is 65535 and
    // still fits a quint16. Otherwise nothing is held and no settings are saved.
    if (first->listen(QHostAddress::LocalHost, 0) && first->serverPort() <= 65535 - 10) {
        const quint16 base = first->serverPort();
        m_held.push_back(std::move(first));
        for (int next = base + 1; next <= base + 10; ++next) {
            auto holder = std::make_unique<QTcpServer>();
            // A port another process holds is as unusable to the manager as one held here.
            if (holder->listen(QHostAddress::LocalHost, quint16(next)))
                m_held.push_back(std::move(holder));
        }
        MCPServerManager::saveSettings(true, base, true);
    }
    m_manager = MCPServerManager::create();
    m_manager->start();
    // Waits for any outcome, not for success, so callers have to ask isRunning() before they use
    // the port.
    testing_support::waitUntil([&] { return m_manager->state().kind != MCPServerState::Kind::starting; });
}

MCPEndpoint::~MCPEndpoint()
{
    m_manager->incrementGeneration();
    m_manager->stop();
    m_manager->setState(MCPServerState::stopped());
}

bool MCPEndpoint::isRunning() const
{
    return m_manager->state().kind == MCPServerState::Kind::running;
}

quint16 MCPEndpoint::port() const
{
    return m_manager->state().port;
}

QString MCPEndpoint::token() const
{
    // Read anew on each call. Contents that aren't a JSON object, or lack the token, give an empty
    // string.
    const QJsonObject file = QJsonDocument::fromJson(testing_support::readFile(MCPServerManager::bridgeFilePath())).object();
    return file.value(QStringLiteral("token")).toString();
}

QByteArray MCPEndpoint::postRequest(quint16 port, const QString& token, const QByteArray& body)
{
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nAuthorization: Bearer "
        + token.toLatin1() + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

std::optional<RawHttpResponse> MCPEndpoint::post(const QByteArray& body) const
{
    RawHttpClient client(port());
    client.send(postRequest(port(), token(), body));
    return client.readResponse();
}

QJsonValue jsonBody(const RawHttpResponse& response)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
    // Undefined keeps a body that isn't JSON apart from an empty object, which a comparison could
    // otherwise take for a match.
    if (error.error != QJsonParseError::NoError)
        return QJsonValue(QJsonValue::Undefined);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

std::optional<QString> whyNoNodeClients()
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        return QStringLiteral("node is not installed");
    if (!QFileInfo::exists(clientsFolder() + QStringLiteral("/node_modules/@modelcontextprotocol/sdk")))
        return QStringLiteral("the test clients are not installed (scripts/setup installs them)");
    return std::nullopt;
}

NodeRun runNodeClient(const QString& script, const QStringList& arguments)
{
    QProcess node;
    node.setWorkingDirectory(clientsFolder());
    node.start(QStandardPaths::findExecutable(QStringLiteral("node")), QStringList { clientsFolder() + u'/' + script } + arguments);
    testing_support::waitUntil([&] { return node.state() == QProcess::NotRunning; }, std::chrono::minutes(8));
    // Still running after eight minutes: the process is killed and reaped, and the default NodeRun
    // with exit code -1 is returned, without its output. A crash gives -1 too, but keeps the
    // output.
    if (node.state() != QProcess::NotRunning) {
        node.kill();
        node.waitForFinished();
        return {};
    }
    return { node.exitStatus() == QProcess::NormalExit ? node.exitCode() : -1, node.readAllStandardOutput(),
        node.readAllStandardError() };
}
