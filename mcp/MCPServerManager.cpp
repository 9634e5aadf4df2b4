/*
 * Runs the life cycle of the local MCP HTTP server and keeps its settings. A start takes down the
 * previous server, tries a list of ports one at a time, and on success sets a fresh token, writes
 * the bridge file and reports the running state. Listener results come back asynchronously and hop
 * to the main thread, where the generation number and the server pointer show whether they still
 * belong to the current start.
 */
#include "mcp/MCPServerManager.h"

#include "platform/bundle/BundleInfo.h"
#include "records/Logger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefs/UserDefaults.h"

#include <QRandomGenerator>

#include <array>

namespace {

const QString kEnabledKey = QStringLiteral("MCPServerEnabled");
const QString kPortKey = QStringLiteral("MCPServerPort");
const QString kDeleteApprovalKey = QStringLiteral("MCPDeleteApproval");

constexpr int kLowestPort = 1024;
constexpr int kHighestPort = 65535;
constexpr int kFallbackCandidates = 10;

// A port out of range becomes the default instead of the nearest bound: 80 and 70000 both give
// 51004. The range is tested on the 64-bit value, so 4295018300 cannot wrap round to 51004 when
// narrowed to int.
int validPort(qint64 port)
{
    return port >= kLowestPort && port <= kHighestPort ? int(port) : MCPServerManager::kDefaultPort;
}

// Accepts a stored value only if its type really is bool. A string "true" or the number 1 counts
// as absent, and the caller's own default applies.
std::optional<bool> storedBool(const QString& key)
{
    const QVariant value = UserDefaults::standard().value(key);
    if (value.typeId() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

} // namespace

std::shared_ptr<MCPServerManager> MCPServerManager::shared()
{
    static const std::shared_ptr<MCPServerManager> manager = create();
    return manager;
}

std::shared_ptr<MCPServerManager> MCPServerManager::create()
{
    // std::make_shared cannot reach the private constructor. The object has to be owned by a
    // shared_ptr, because start() and listen() call weak_from_this().
    return std::shared_ptr<MCPServerManager>(new MCPServerManager);
}

MCPServerManager::~MCPServerManager()
{
    if (m_server)
        m_server->stop();
}

void MCPServerManager::setState(const MCPServerState& state)
{
    if (state == m_state)
        return;
    m_state = state;
    // Posted after the assignment, so an observer that reads state() while handling the
    // notification sees the new value.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kStatusDidChange), notificationObject());
}

QVariant MCPServerManager::notificationObject() const
{
    return QVariant::fromValue(static_cast<void*>(const_cast<MCPServerManager*>(this)));
}

void MCPServerManager::setPostHandler(PostHandler handler)
{
    m_postHandler.withLocked([&](PostHandler& stored) { stored = std::move(handler); });
}

void MCPServerManager::start()
{
    stop();
    // Results of an earlier start carry the old number and no longer match from here on.
    const int generation = ++m_generation;
    setState(MCPServerState::starting());

    // The manager owns the server and the server holds these callbacks. A strong pointer in them
    // would close a cycle that keeps both alive.
    const std::weak_ptr<MCPServerManager> weak = weak_from_this();
    auto server
        = std::make_shared<MCPHTTPServer>([weak](const MCPHTTPRequest& request, MCPHTTPServer::Respond respond) {
              if (auto self = weak.lock())
                  self->route(request, std::move(respond));
              else
                  respond(MCPHTTPResponse::text(QStringLiteral("Unavailable"), 503));
          });
    server->setAdmission([weak](const MCPHTTPRequest& head) -> std::optional<MCPHTTPResponse> {
        if (auto self = weak.lock())
            return self->admissionRefusal(head);
        return MCPHTTPResponse::text(QStringLiteral("Unavailable"), 503);
    });
    // The generation is compared on the main thread, when the block runs, since another start may
    // have happened after the listener was lost.
    server->setListenerLostHandler([weak, generation](const QString& message) {
        dispatch::main([weak, generation, message] {
            if (auto self = weak.lock(); self && self->m_generation == generation)
                self->listenerLost(message);
        });
    });
    // Must be set before listen(), whose callback drops any result from a server that is not
    // m_server.
    m_server = server;
    listen(server, candidatePorts(settings().port), generation);
}

void MCPServerManager::listen(const std::shared_ptr<MCPHTTPServer>& server, QList<quint16> ports, int generation)
{
    // The candidate list ends with port 0, so it runs out only after that port was reported in use
    // as well.
    if (ports.isEmpty()) {
        setState(MCPServerState::failed(QStringLiteral("No free port")));
        return;
    }
    const std::weak_ptr<MCPServerManager> weak = weak_from_this();
    const std::weak_ptr<MCPHTTPServer> weakServer = server;
    server->start(ports.first(), [weak, weakServer, ports, generation](MCPHTTPServer::StartResult result) {
        dispatch::main([weak, weakServer, ports, generation, result] {
            const auto self = weak.lock();
            const auto started = weakServer.lock();
            // This start has been superseded or the manager is gone, yet the listener may just
            // have opened, so it is closed here.
            if (!self || self->m_generation != generation) {
                if (started)
                    started->stop();
                return;
            }
            // A stop without a new generation already let this server go; nothing is listening for it.
            if (!started || started != self->m_server)
                return;
            self->handleStartResult(started, result, ports);
        });
    });
}

void MCPServerManager::handleStartResult(
    const std::shared_ptr<MCPHTTPServer>& server, const MCPHTTPServer::StartResult& result, const QList<quint16>& ports)
{
    if (const auto* port = std::get_if<quint16>(&result)) {
        didStart(*port);
        return;
    }
    const auto& error = std::get<MCPHTTPServer::StartError>(result);
    // Only a port in use leads to another try, with the same server and generation: after 51004
    // fails, the list goes on from 51005. Any other error ends the start.
    if (error.kind == MCPHTTPServer::StartError::Kind::portInUse) {
        listen(server, ports.mid(1), m_generation);
        return;
    }
    // stop() leaves the state alone, so the failure is set after it.
    stop();
    setState(MCPServerState::failed(error.message));
}

void MCPServerManager::didStart(quint16 port)
{
    const QString token = makeToken();
    // The secret is in place before the bridge file is written, so whoever reads the token from
    // the file finds the server already knowing it.
    m_secret.withLocked([&](std::optional<QByteArray>& secret) { secret = token.toUtf8(); });
    // The message names the failed file operation only; the token never reaches the log.
    if (const auto written = writeBridgeFile(port, token); !written)
        Logger::error(QStringLiteral("Could not write MCP server info: ") + written.error().message(),
            QStringLiteral("didStart(port:)"), 152);
    setState(MCPServerState::running(port));
}

void MCPServerManager::listenerLost(const QString& message)
{
    // Running with a bridge file that names a dead port would be a failure shown as success.
    stop();
    setState(MCPServerState::failed(message));
}

void MCPServerManager::stop()
{
    // Can be called with no server running, as start() does the first time. The generation stays
    // as it is.
    if (m_server)
        m_server->stop();
    m_server.reset();
    m_secret.withLocked([](std::optional<QByteArray>& secret) { secret.reset(); });
    removeBridgeFile();
}

MCPServerSettings MCPServerManager::settings()
{
    MCPServerSettings settings;
    settings.enabled = storedBool(kEnabledKey).value_or(false);
    settings.deleteApproval = storedBool(kDeleteApprovalKey).value_or(true);
    const QVariant port = UserDefaults::standard().value(kPortKey);
    // Only integer types count as a port; a string or a floating-point number gives the default.
    switch (port.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        settings.port = validPort(port.toLongLong());
        break;
    default:
        settings.port = kDefaultPort;
    }
    return settings;
}

void MCPServerManager::saveSettings(bool enabled, int port, bool deleteApproval)
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setValue(kEnabledKey, enabled);
    // Written as qint64, which reads back as LongLong, one of the types settings() accepts.
    defaults.setValue(kPortKey, qint64(validPort(port)));
    defaults.setValue(kDeleteApprovalKey, deleteApproval);
}

QString MCPServerManager::appVersion()
{
    const QString version = BundleInfo::shortVersion();
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

// 51004 gives 51004 to 51014 and then 0; 65530 gives 65530 to 65535 and then 0. Port 0 asks the
// system for any free port. The argument must fit in 16 bits, which settings() ensures.
QList<quint16> MCPServerManager::candidatePorts(int port)
{
    QList<quint16> ports { quint16(port) };
    for (int next = port + 1; next <= port + kFallbackCandidates && next <= kHighestPort; ++next)
        ports.append(quint16(next));
    ports.append(0);
    return ports;
}

QString MCPServerManager::makeToken()
{
    std::array<quint32, 8> words {};
    // system() draws on the operating system's random source, unlike the seeded generator behind
    // global(). Eight 32-bit words make the 32 bytes of the token.
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), sizeof words).toHex());
}
