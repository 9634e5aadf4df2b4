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
    int keep(int fd)
    {
        m_fds.push_back(fd);
        return fd;
    }

private:
    std::vector<int> m_fds;
};

struct Listener {
    int fd = -1;
    int port = 0;
};

Listener listenOn(Sockets& sockets, int family, const char* host, bool v6only = false)
{
    const int fd = sockets.keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int off = v6only ? 1 : 0;
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, host, &a->sin_addr);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, host, &a->sin6_addr);
        size = sizeof *a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), size), 0) << host;
    EXPECT_EQ(::listen(fd, 8), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size), 0);
    return {fd, ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)};
}

// A client connected to host:port, and the server's side of it accepted from the listener.
void connectTo(Sockets& sockets, int family, const char* host, const Listener& listener)
{
    const int fd = sockets.keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(quint16(listener.port));
        ::inet_pton(AF_INET, host, &a->sin_addr);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(quint16(listener.port));
        ::inet_pton(AF_INET6, host, &a->sin6_addr);
        size = sizeof *a;
    }
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&storage), size), 0) << host << ":" << listener.port;
    sockets.keep(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

QStringList lsof(pid_t pid, int port, const QString& state)
{
    ProcessRunner::Options options;
    options.discardStandardError = true;
    const auto outcome = ProcessRunner::run(QStringLiteral("/usr/bin/lsof"),
                                            {QStringLiteral("-nP"), QStringLiteral("-a"), QStringLiteral("-p"), QString::number(pid),
                                             QStringLiteral("-iTCP:%1").arg(port), QStringLiteral("-sTCP:") + state, QStringLiteral("-Ftn")},
                                            options);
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
    connectTo(sockets, AF_INET, "127.0.0.1", dual);   // an IPv4 client of an IPv6 listener
    connectTo(sockets, AF_INET6, "::1", dual);
    connectTo(sockets, AF_INET6, "::1", v6only);
    connectTo(sockets, AF_INET, "127.0.0.1", v4);
    int unused = 0;
    {
        Sockets closed;
        unused = listenOn(closed, AF_INET, "127.0.0.1").port;
    }

    struct Case {
        const char* name;
        pid_t pid;
        int port;
        const char* state;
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
        EXPECT_EQ(native, lsof(c.pid, c.port, QLatin1String(c.state)));
        EXPECT_EQ(!native.isEmpty(), c.expectLines) << native.join(QLatin1Char('|')).toStdString();
    }
}

} // namespace
