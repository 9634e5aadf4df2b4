/*
 * Passes one-word commands between processes of the same account over a local socket. On the
 * receiving side listen() binds the socket, accept() drops foreign peers, and serve() reads one
 * line, answers it, closes the connection and queues the handler on the main queue. On the sending
 * side send() connects, writes the name and waits for the answer. Both sides take the path from
 * socketPath() and the spelling from nameOf(), so they cannot drift apart.
 */
#include "app/ApplicationEndpoint.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The kernel supplies the credentials, so the result rests on nothing the peer writes. A bad
// descriptor, a failed call or a short structure counts as a foreign peer.
bool peerIsThisAccount(const QLocalSocket* socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    const auto fd = static_cast<int>(socket->socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
        && length == sizeof credentials && credentials.uid == ::getuid();
}

} // namespace

ApplicationEndpoint::ApplicationEndpoint(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
}

ApplicationEndpoint::~ApplicationEndpoint()
{
    // Null when listen() never ran or gave up at the folder check. The server itself is deleted as
    // a child object.
    if (m_server)
        m_server->close();
}

QString ApplicationEndpoint::socketPath()
{
    return Paths::productRuntimeDir() + QLatin1Char('/') + QLatin1String(BundleInfo::mainIdentifier)
        + QStringLiteral(".sock");
}

std::optional<ApplicationEndpoint::Command> ApplicationEndpoint::parse(const QByteArray& line)
{
    // Matching is exact: "Reopen" or an empty line gives nothing. A new command must join this
    // list as well as nameOf(), or it can be sent but is answered "error".
    for (const Command c : { Command::activateApp, Command::checkForUpdates, Command::reopen }) {
        if (line == nameOf(c))
            return c;
    }
    return std::nullopt;
}

QByteArray ApplicationEndpoint::nameOf(Command command)
{
    switch (command) {
    case Command::activateApp:
        return "activateApp";
    case Command::checkForUpdates:
        return "checkForUpdates";
    case Command::reopen:
        return "reopen";
    }
    return {};
}

Result<void> ApplicationEndpoint::listen()
{
    const QString path = socketPath();
    if (!Paths::ensurePrivateFolder(Paths::productRuntimeDir()))
        return SystemError { QStringLiteral("ApplicationEndpoint::listen(%1)").arg(path), 0,
            QStringLiteral("no private runtime folder") };
    // A socket file outlives a process that died without closing it, and binding to the existing
    // path would fail.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    // Must come before listen(), because the access option takes effect when the socket is
    // created.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path))
        return SystemError { QStringLiteral("ApplicationEndpoint::listen(%1)").arg(path), 0, m_server->errorString() };
    connect(m_server, &QLocalServer::newConnection, this, &ApplicationEndpoint::accept);
    return {};
}

void ApplicationEndpoint::accept()
{
    // One signal can stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (!peerIsThisAccount(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        serve(socket);
    }
}

void ApplicationEndpoint::serve(QLocalSocket* socket)
{
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket, idle] {
        // A line may arrive in pieces, so a partial one waits for the next readyRead unless it has
        // already outgrown the limit.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maxLineBytes)
                socket->abort();
            return;
        }
        idle->stop();
        // Leaves room for 64 bytes and the line feed. A longer line is cut and so matches no
        // command.
        QByteArray line = socket->readLine(maxLineBytes + 2);
        if (line.endsWith('\n'))
            line.chop(1);
        const std::optional<Command> command = parse(line);
        socket->write(command ? "true\n" : "error\n");
        // Closes only after the pending answer has been written.
        socket->disconnectFromServer();
        // The handler is copied into the closure, so the queued call does not need this endpoint
        // to exist still. "true" therefore means the command was recognised, not that it has been
        // carried out.
        if (command && m_handler)
            dispatch::main([handler = m_handler, c = *command] { handler(c); });
    });
    // Partial data does not restart the timer: the whole line must arrive within these two
    // seconds.
    idle->start(idleTimeout);
}

bool ApplicationEndpoint::send(Command command, std::chrono::milliseconds timeout)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // The limit applies to each wait separately, so the whole call can take longer than the
    // timeout.
    const int ms = static_cast<int>(timeout.count());
    if (!socket.waitForConnected(ms))
        return false;
    socket.write(nameOf(command) + '\n');
    if (!socket.waitForBytesWritten(ms))
        return false;
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(ms))
        answer += socket.readAll();
    // Collects bytes still buffered when the last wait ended; a partial or missing answer then
    // fails the exact comparison.
    answer += socket.readAll();
    return answer == "true\n";
}
