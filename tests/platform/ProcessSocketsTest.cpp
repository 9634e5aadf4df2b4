/*
 * Opens real TCP sockets inside the test process and checks that ProcessSockets reports them the
 * way the lsof tool does. One helper class owns the descriptors, while small functions open
 * listeners on ports the kernel picks, connect clients to them and run lsof with a matching
 * filter. The first test compares whole lists of lines per process, port and state; the second
 * forks a server so that the two ends of a connection belong to different processes. Both also
 * check a fixed expectation, since two empty answers would agree as well.
 */
#include "platform/proc/ProcessSockets.h"
#include "platform/proc/ProcessRunner.h"
#include "tests/support/QtPrinters.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Descriptors closed at the end of the test.
class Sockets {
public:
    ~Sockets()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    // Hands the descriptor straight back so that a call such as socket() can be wrapped in place.
    // A failed call's -1 is stored too; closing it later just fails with EBADF.
    int keep(int fd)
    {
        m_fds.push_back(fd);
        return fd;
    }

private:
    std::vector<int> m_fds;
};

// The descriptor stays owned by the Sockets object that kept it. The port is in host byte order,
// as lsof's arguments need it.
struct Listener {
    int fd = -1;
    int port = 0;
};

// A numeric address of either family.
sockaddr_storage addressOf(int family, const char* host, int port, socklen_t& size)
{
    // Zeroed first, so the fields not set below, such as the IPv6 scope and flow label, reach the
    // kernel as 0.
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        // The kernel expects the port in network order: 5432 is 0x1538 and must lie in memory as
        // 15 38.
        a->sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, host, &a->sin_addr);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(quint16(port));
        ::inet_pton(AF_INET6, host, &a->sin6_addr);
        size = sizeof *a;
    }
    return storage;
}

// Binds to port 0, which lets the kernel choose a free port, then asks for the chosen one with
// getsockname. Tests running side by side therefore do not compete for a fixed number.
Listener listenOn(Sockets& sockets, int family, const char* host, bool v6only = false)
{
    const int fd = sockets.keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int only = v6only ? 1 : 0;
    // Set in both directions and before bind, because the system-wide default for dual-stack
    // sockets can differ between machines and the option cannot be changed once the socket is
    // bound.
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    socklen_t size = 0;
    sockaddr_storage storage = addressOf(family, host, 0, size);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), size), 0) << host;
    EXPECT_EQ(::listen(fd, 8), 0);
    // Overwrites the address passed to bind with the one actually bound; size goes in as the room
    // available and comes out as the length used.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size), 0);
    return {fd, ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)};
}

// A client connected to the listener's port at host; the server's side is accepted when asked.
int connectTo(Sockets& sockets, int family, const char* host, const Listener& listener, bool accept = true)
{
    const int fd = sockets.keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t size = 0;
    const sockaddr_storage storage = addressOf(family, host, listener.port, size);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&storage), size), 0) << host << ":" << listener.port;
    // The accepted end is kept open as well. Were it closed, the client would leave ESTABLISHED
    // and the lines for that state would change. Without accept, connect still succeeds, since the
    // kernel completes the handshake and queues the connection in the listener's backlog.
    if (accept)
        sockets.keep(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    return fd;
}

// The endpoint as lsof writes it: numeric host (IPv6 in brackets), ":", port.
QString endpoint(const sockaddr_storage& address)
{
    // INET6_ADDRSTRLEN is the longer of the two address lengths, so one buffer serves both
    // families.
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return QString::fromLatin1(host) + QLatin1Char(':') + QString::number(ntohs(a->sin_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return QLatin1Char('[') + QString::fromLatin1(host) + QStringLiteral("]:") + QString::number(ntohs(a->sin6_port));
}

// Runs lsof with numeric hosts and ports (-nP) and all filters combined (-a); without -a lsof
// would list sockets matching just one of them. -Ftn asks for the type and name fields, one per
// line, each line starting with its field's letter.
QStringList lsof(pid_t pid, int port, const QString& state)
{
    ProcessRunner::Options options;
    options.discardStandardError = true;
    const auto outcome = ProcessRunner::run(QStringLiteral("/usr/bin/lsof"),
                                            {QStringLiteral("-nP"), QStringLiteral("-a"), QStringLiteral("-p"), QString::number(pid),
                                             QStringLiteral("-iTCP:%1").arg(port), QStringLiteral("-sTCP:") + state, QStringLiteral("-Ftn")},
                                            options);
    // lsof also exits with a nonzero status when nothing matches, so an empty list here can mean
    // no match or a failed run.
    if (!outcome.exitedNormally() || outcome.exitStatus != 0)
        return {};
    return QString::fromUtf8(outcome.standardOutput).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The same live sockets asked of lsof and of the kernel's tables: the same lines, in the same order.
TEST(ProcessSockets, GiveTheLinesLsofGivesForTheSameLiveSockets)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/lsof")).isExecutable())
        GTEST_SKIP() << "lsof is not installed";
    Sockets sockets;
    const Listener dual = listenOn(sockets, AF_INET6, "::");               // dual stack, on every address
    const Listener v6only = listenOn(sockets, AF_INET6, "::1", true);
    const Listener v4 = listenOn(sockets, AF_INET, "127.0.0.1");
    const Listener v4any = listenOn(sockets, AF_INET, "0.0.0.0");
    connectTo(sockets, AF_INET, "127.0.0.1", dual);  // an IPv4 client of an IPv6 listener
    connectTo(sockets, AF_INET6, "::1", dual);
    connectTo(sockets, AF_INET6, "::1", v6only);
    connectTo(sockets, AF_INET, "127.0.0.1", v4);
    int unused = 0;
    {
        // The inner scope closes this listener at its end, which leaves a port number that was
        // valid a moment ago and that this process no longer holds.
        Sockets closed;
        unused = listenOn(closed, AF_INET, "127.0.0.1").port;
    }

    struct Case {
        const char* name;
        pid_t pid;
        int port;
        const char* state;
        // Whether lines must come back at all. It catches the case where both sources are empty
        // and so agree without having found the sockets.
        bool expectLines;
    };
    const pid_t self = ::getpid();
    const std::vector<Case> cases = {
        {"dual-stack listener", self, dual.port, "LISTEN", true},
        {"connections of both families to it, both ends", self, dual.port, "ESTABLISHED", true},
        {"IPv6-only listener", self, v6only.port, "LISTEN", true},
        {"its connection", self, v6only.port, "ESTABLISHED", true},
        {"IPv4 listener", self, v4.port, "LISTEN", true},
        {"its connection", self, v4.port, "ESTABLISHED", true},
        {"IPv4 wildcard listener", self, v4any.port, "LISTEN", true},
        {"no connection on a listener", self, v4any.port, "ESTABLISHED", false},
        {"a port nothing holds any more", self, unused, "LISTEN", false},
        {"a state other than asked", self, dual.port, "CLOSE_WAIT", false},
        {"a process that holds no socket, or whose descriptors this account may not read", 1, dual.port, "LISTEN", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " (port " << c.port << ", " << c.state << ")");
        const QStringList native = ProcessSockets::tcpLines(c.pid, c.port, QLatin1String(c.state));
        // QStringList equality covers content, count and order, so a reordered answer fails too.
        EXPECT_EQ(native, lsof(c.pid, c.port, QLatin1String(c.state)));
        EXPECT_EQ(!native.isEmpty(), c.expectLines) << native.join(QLatin1Char('|')).toStdString();
    }

}

// The direct lookup of a connection's far end answers what looking for its line among lsof's would: true for
// the process that accepted the connection, false for the one that only holds the near end.
TEST(ProcessSockets, FindTheProcessHoldingAConnectionsFarEndAsLsofDoes)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/lsof")).isExecutable())
        GTEST_SKIP() << "lsof is not installed";
    Sockets sockets;
    // Matched by index with clientHosts below. The two "::" entries get different ports: the first
    // is reached over IPv4, the second over IPv6.
    const std::vector<std::pair<int, const char*>> targets = {{AF_INET6, "::"}, {AF_INET6, "::"}, {AF_INET6, "::1"}, {AF_INET, "127.0.0.1"}};
    std::vector<Listener> listeners;
    for (const auto& [family, host] : targets)
        listeners.push_back(listenOn(sockets, family, host, std::strcmp(host, "::1") == 0));
    // Created before the fork so that both processes share it; the server uses it to report that
    // its accepts are done.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // Forked after the listeners exist but before any client does. The server thus inherits the
    // listeners, while the client ends belong to this process alone and the accepted ends to the
    // server alone.
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // Only system calls: accept one connection on each listener, say so, then wait to be killed.
        for (const Listener& l : listeners)
            ::accept4(l.fd, nullptr, nullptr, 0);
        const char byte = 1;
        ssize_t ignored = ::write(ready[1], &byte, 1);
        (void)ignored;
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    const std::vector<const char*> clientHosts = {"127.0.0.1", "::1", "::1", "127.0.0.1"};
    std::vector<int> clients;
    // Connects in the order in which the server accepts. A colon in the host text tells IPv6 from
    // IPv4.
    for (size_t i = 0; i < listeners.size(); ++i)
        clients.push_back(connectTo(sockets, std::strchr(clientHosts[i], ':') ? AF_INET6 : AF_INET, clientHosts[i], listeners[i], false));
    char byte = 0;
    // Waits until the server has gone through its accepts; asking earlier could miss a far end
    // that no process holds yet. This process has closed its own write end, so a server that died
    // would give end of file, not a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    for (const int client : clients) {
        sockaddr_storage own{}, peer{};
        socklen_t ownSize = sizeof own, peerSize = sizeof peer;
        // Both addresses are taken from the near end: own is the client's, peer is the server's.
        ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownSize), 0);
        ASSERT_EQ(::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &peerSize), 0);
        const int port = ntohs(peer.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&peer)->sin_port
                                                         : reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        const QString line = QLatin1Char('n') + endpoint(peer) + QStringLiteral("->") + endpoint(own);
        SCOPED_TRACE(line.toStdString());
        // The port filter matches either end, so lsof lists a line for this process too. The
        // direction of the line is what tells the two apart.
        for (const pid_t pid : {server, ::getpid()}) {
            const bool held = ProcessSockets::holdsConnection(pid, reinterpret_cast<sockaddr*>(&own), reinterpret_cast<sockaddr*>(&peer));
            EXPECT_EQ(held, lsof(pid, port, QStringLiteral("ESTABLISHED")).contains(line)) << "pid " << pid;
            EXPECT_EQ(held, pid == server) << "pid " << pid;
        }
    }
    ::kill(server, SIGKILL);
    // The server sits in an endless pause, so it is killed and then reaped, leaving no zombie
    // behind.
    int status = 0;
    ::waitpid(server, &status, 0);
}

} // namespace
