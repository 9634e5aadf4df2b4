/*
 * Runs a real HTTP server for tests and answers by path: a held answer, a chosen status, a fixed
 * JSON object or an echo of the request. The handler and the test's thread share the event list
 * and the held responder under one mutex, and a condition variable tells the test that a request
 * is being held. A test that uses /hold calls waitHeld() before release(), which needs a responder
 * to be there.
 */
#include "tests/mcp/TestHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <future>
#include <thread>

TestHttpServer::TestHttpServer(MCPHTTPServer::Limits limits, MCPHTTPServer::Admission admission)
{
    m_server = std::make_unique<MCPHTTPServer>(
        [this](const MCPHTTPRequest& request, MCPHTTPServer::Respond respond) { handle(request, std::move(respond)); },
        limits);
    if (admission)
        m_server->setAdmission(std::move(admission));
    const auto result = startAndWait(*m_server, 0);
    // On a failed start the result holds no port, so m_port stays 0.
    if (const auto* port = std::get_if<quint16>(&result))
        m_port = *port;
}

TestHttpServer::~TestHttpServer()
{
    // m_server is declared first and would be destroyed last; resetting it here ends the server
    // while the mutex and the lists its handler uses still exist.
    m_server.reset();
}

MCPHTTPServer::StartResult TestHttpServer::startAndWait(MCPHTTPServer& server, quint16 port)
{
    // Shared so that the callback can be copied, which a promise captured by value would prevent.
    auto promise = std::make_shared<std::promise<MCPHTTPServer::StartResult>>();
    auto future = promise->get_future();
    server.start(port, [promise](MCPHTTPServer::StartResult result) { promise->set_value(result); });
    return future.get();
}

MCPHTTPServer::Admission TestHttpServer::tokenAdmission()
{
    return [](const MCPHTTPRequest& head) -> std::optional<MCPHTTPResponse> {
        if (head.header(QStringLiteral("x-token")) == QStringLiteral("secret"))
            return std::nullopt;
        return MCPHTTPResponse::text(QStringLiteral("no token"), 401);
    };
}

void TestHttpServer::handle(const MCPHTTPRequest& request, MCPHTTPServer::Respond respond)
{
    {
        std::lock_guard lock(m_mutex);
        m_events.append(QStringLiteral("handled ") + request.path);
    }
    if (request.path == QLatin1String("/hold")) {
        std::lock_guard lock(m_mutex);
        // There is one slot: a second /hold before release() replaces the first responder.
        m_held = std::move(respond);
        m_cv.notify_all();
        return;
    }
    if (request.path.startsWith(QLatin1String("/status/"))) {
        // The 8 characters of "/status/" are cut off, so "/status/404" answers 404; text that is
        // no number gives 0.
        respond(MCPHTTPResponse::text(QStringLiteral("answer"), request.path.sliced(8).toInt()));
        return;
    }
    if (request.path == QLatin1String("/json")) {
        respond(MCPHTTPResponse { 200, { { QStringLiteral("Content-Type"), QStringLiteral("application/json") } },
            QByteArrayLiteral(R"({"ok":true})") });
        return;
    }
    QJsonObject headers;
    for (auto it = request.headers.constBegin(); it != request.headers.constEnd(); ++it)
        headers.insert(it.key(), it.value());
    const QJsonObject echo { { QStringLiteral("method"), request.method }, { QStringLiteral("path"), request.path },
        { QStringLiteral("headers"), headers }, { QStringLiteral("bodyLength"), qint64(request.body.size()) },
        { QStringLiteral("bodyHead"),
            QString::fromLatin1(request.body.first(std::min<qsizetype>(request.body.size(), 16))) } };
    respond(MCPHTTPResponse { 200, {}, QJsonDocument(echo).toJson(QJsonDocument::Compact) });
}

bool TestHttpServer::waitHeld()
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_held.has_value(); });
}

void TestHttpServer::release(MCPHTTPResponse response)
{
    // The responder is taken out under the lock but called after it, and "released" is logged
    // first, so a client that has its answer finds the entry in events().
    MCPHTTPServer::Respond respond;
    {
        std::lock_guard lock(m_mutex);
        respond = std::move(*m_held);
        m_held.reset();
        m_events.append(QStringLiteral("released"));
    }
    std::thread([respond = std::move(respond), response = std::move(response)] { respond(response); }).join();
}

QStringList TestHttpServer::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}
