/*
 * Runs a loopback TCP listener and the set of connections it accepts, with the state in Core
 * confined to one queue. The public methods post their work there, so it takes effect in posting
 * order; only the two counters are read directly. A readable listener leads to acceptPending(),
 * which accepts until the backlog is empty, makes room at the cap and registers each connection
 * under an id that its close callback removes. Stopping is final: once stopAll() has run, listen()
 * refuses, while a listener lost to an accept error can be started again.
 */
#include "mcp/MCPHTTPServer.h"

#include "mcp/MCPHTTPConnection.h"
#include "mcp/MCPHTTPQueue.h"

#include <QHash>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

QString describe(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Accept errors that say nothing about the listener itself: a connection that died in the backlog, or a
// passing shortage of descriptors or memory.
bool isTransientAcceptError(int code)
{
    switch (code) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

// Kept apart from the other transient errors because the pending connection stays in the backlog,
// so an immediate retry would likely fail the same way.
bool isShortage(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

} // namespace

// Everything here is touched on the queue only, except the handler fields set before start and the count.
struct MCPHTTPServer::Core {
    std::shared_ptr<MCPHTTPQueue> queue;
    Handler handler;
    Admission admission;
    Limits limits;
    std::function<void(const QString&)> listenerLost;
    std::shared_ptr<std::atomic<quint64>> parseWork = std::make_shared<std::atomic<quint64>>(0);

    int listenFd = -1;
    QSocketNotifier* listenNotifier = nullptr;
    QTimer* acceptRetry = nullptr;
    bool stopped = false;
    quint64 nextId = 0;
    QHash<quint64, std::shared_ptr<MCPHTTPConnection>> connections;
    // Mirrors connections.size() for openConnectionCount(), which may be called off the queue.
    std::atomic_int openCount { 0 };

    StartResult listen(quint16 port);
    void acceptPending();
    bool makeRoom();
    void closeListener();
    void stopAll();
};

MCPHTTPServer::StartResult MCPHTTPServer::Core::listen(quint16 port)
{
    if (stopped || listenFd >= 0)
        return StartError { StartError::Kind::failed, port, QStringLiteral("The server cannot listen again") };

    // Close-on-exec: engines and tools started later must not inherit the endpoint's port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return StartError { StartError::Kind::failed, port, describe(errno) };
    // Address reuse only; port sharing would let another process of this user take requests and tokens.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, since close() may overwrite errno.
        const int code = errno;
        ::close(fd);
        if (code == EADDRINUSE)
            return StartError { StartError::Kind::portInUse, port, {} };
        return StartError { StartError::Kind::failed, port, describe(code) };
    }
    // With port 0 the system picks a free port, and getsockname() is how the caller learns which
    // one.
    socklen_t length = sizeof address;
    quint16 bound = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        bound = ntohs(address.sin_port);

    listenFd = fd;
    // Created on the queue's thread, where listen() runs, so accepting happens there too.
    listenNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(listenNotifier, &QSocketNotifier::activated, [this] { acceptPending(); });
    return bound;
}

void MCPHTTPServer::Core::acceptPending()
{
    while (listenFd >= 0) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            // The backlog is empty; the notifier fires again for the next connection.
            if (code == EAGAIN || code == EWOULDBLOCK)
                return;
            // Tested before isTransientAcceptError(), which also covers these codes and would lead
            // to a retry at once.
            if (isShortage(code)) {
                // Level-triggered: without a pause the notifier would spin until a descriptor frees up.
                listenNotifier->setEnabled(false);
                if (!acceptRetry) {
                    acceptRetry = new QTimer;
                    acceptRetry->setSingleShot(true);
                    QObject::connect(acceptRetry, &QTimer::timeout, [this] {
                        if (listenNotifier)
                            listenNotifier->setEnabled(true);
                    });
                }
                acceptRetry->start(kAcceptRetryDelay);
                return;
            }
            if (isTransientAcceptError(code))
                continue;
            // Closed before the report, so by the time the owner hears of it a new start() can
            // open another listener.
            closeListener();
            if (listenerLost)
                listenerLost(describe(code));
            return;
        }
        // At the cap, the newcomer is turned away only if each open connection is serving an
        // admitted request.
        if (connections.size() >= limits.maxConnections && !makeRoom()) {
            ::close(fd);
            continue;
        }
        const quint64 id = ++nextId;
        auto connection = std::make_shared<MCPHTTPConnection>(fd, queue, handler, admission, limits, parseWork);
        // Registered before begin(), so a connection that closes during begin() still finds its
        // entry to remove.
        connections.insert(id, connection);
        openCount = int(connections.size());
        // The callback holds the id, not the shared pointer: a connection owning a callback that
        // owns it would keep itself alive.
        connection->begin([this, id] {
            connections.remove(id);
            openCount = int(connections.size());
        });
    }
}

bool MCPHTTPServer::Core::makeRoom()
{
    // Refusing the newcomer would let anyone who holds sockets keep the token's holder out. The one to go is the
    // connection that has waited longest without a request that passed admission: first those that never had
    // one, oldest first, then the one whose last such request is oldest. An admitted request in hand is kept.
    std::shared_ptr<MCPHTTPConnection> victim;
    MCPHTTPConnection::Standing worst;
    for (const auto& connection : std::as_const(connections)) {
        const MCPHTTPConnection::Standing standing = connection->standing();
        if (standing.serving)
            continue;
        // false sorts before true: a connection accepted at second 5 and never admitted ranks
        // (false, 5) and goes before one last admitted at second 2, ranked (true, 2).
        const auto rank = [](const MCPHTTPConnection::Standing& s) {
            return std::pair { s.admittedAt.has_value(), s.admittedAt.value_or(s.acceptedAt) };
        };
        if (!victim || rank(standing) < rank(worst)) {
            victim = connection;
            worst = standing;
        }
    }
    if (!victim)
        return false;
    // The local shared pointer keeps the connection alive while its close callback removes the
    // map's reference.
    victim->close();
    return true;
}

void MCPHTTPServer::Core::closeListener()
{
    if (listenNotifier) {
        listenNotifier->setEnabled(false);
        // Deleted later, because acceptPending() can get here from inside this notifier's own
        // signal.
        listenNotifier->deleteLater();
        listenNotifier = nullptr;
    }
    if (acceptRetry) {
        acceptRetry->stop();
        acceptRetry->deleteLater();
        acceptRetry = nullptr;
    }
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
}

void MCPHTTPServer::Core::stopAll()
{
    stopped = true;
    closeListener();
    // Emptied first: closing a connection runs a callback that removes from connections, which
    // must not change under the loop.
    const auto open = std::exchange(connections, {});
    for (const auto& connection : open)
        connection->close();
    openCount = 0;
}

MCPHTTPServer::MCPHTTPServer(Handler handler)
    : MCPHTTPServer(std::move(handler), Limits {})
{
}

MCPHTTPServer::MCPHTTPServer(Handler handler, Limits limits)
    : m_core(std::make_shared<Core>())
{
    m_core->queue = std::make_shared<MCPHTTPQueue>(QStringLiteral("com.vostral.Orvane.mcp.http"));
    m_core->handler = std::move(handler);
    m_core->limits = limits;
}

// Waits for stopAll() and the thread's end unless run on the queue itself; the captured pointer
// keeps Core alive for stopAll().
MCPHTTPServer::~MCPHTTPServer()
{
    // The connections hold the queue too (their answers travel through it), so it is ended here explicitly.
    m_core->queue->finish([core = m_core] { core->stopAll(); });
}

void MCPHTTPServer::start(quint16 port, std::function<void(StartResult)> completion)
{
    // completion runs on the queue's thread, but on the caller's when the queue has already
    // finished.
    const bool queued = m_core->queue->async([core = m_core, port, completion] { completion(core->listen(port)); });
    if (!queued)
        completion(StartError { StartError::Kind::failed, port, QStringLiteral("The server was stopped") });
}

void MCPHTTPServer::stop()
{
    // Returns without waiting, so connections may still be open for a moment afterwards.
    m_core->queue->async([core = m_core] { core->stopAll(); });
}

void MCPHTTPServer::setListenerLostHandler(std::function<void(const QString&)> handler)
{
    // Set through the queue so it cannot race a report; when called before start(), it is in place
    // before the port opens.
    m_core->queue->async([core = m_core, handler = std::move(handler)] { core->listenerLost = handler; });
}

void MCPHTTPServer::setAdmission(Admission admission)
{
    // A connection receives the admission when it is accepted, so a change reaches only later
    // connections.
    m_core->queue->async([core = m_core, admission = std::move(admission)] { core->admission = admission; });
}

int MCPHTTPServer::openConnectionCount() const
{
    return m_core->openCount;
}

quint64 MCPHTTPServer::bytesParsed() const
{
    // Each connection is given this same counter, so the figure is for the server as a whole.
    return *m_core->parseWork;
}

QString MCPHTTPServer::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return QStringLiteral("OK");
    case 202:
        return QStringLiteral("Accepted");
    case 204:
        return QStringLiteral("No Content");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 411:
        return QStringLiteral("Length Required");
    case 413:
        return QStringLiteral("Payload Too Large");
    case 415:
        return QStringLiteral("Unsupported Media Type");
    case 431:
        return QStringLiteral("Request Header Fields Too Large");
    case 501:
        return QStringLiteral("Not Implemented");
    // A status missing from this table, such as 500, still gets a phrase.
    default:
        return QStringLiteral("Error");
    }
}
