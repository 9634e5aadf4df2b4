/*
 * Finds which TCP sockets a process holds by joining two kernel views on the socket inode: the
 * links in the process's /proc fd folder, and the kernel's own socket records. Both public calls
 * build the inode-to-descriptor map first and stop when it is empty. Listing then dumps the
 * records over netlink, one address family at a time, or parses the /proc/net tables if that
 * fails, and turns the sorted matches into text lines. The connection check asks netlink for one
 * exact socket and looks its inode up in the map.
 */
#include "platform/proc/ProcessSockets.h"

#include <QByteArray>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The kernel's state numbers (include/net/tcp_states.h), by the names lsof takes.
int stateNumber(const QString& name)
{
    // Built once on first use. The numbers serve both routes: compared with the hex state column
    // of the /proc tables, and shifted into a bit mask for netlink.
    static const QHash<QString, int> states = {
        {QStringLiteral("ESTABLISHED"), 1}, {QStringLiteral("SYN_SENT"), 2},   {QStringLiteral("SYN_RECV"), 3},
        {QStringLiteral("FIN_WAIT1"), 4},   {QStringLiteral("FIN_WAIT2"), 5},  {QStringLiteral("TIME_WAIT"), 6},
        {QStringLiteral("CLOSED"), 7},      {QStringLiteral("CLOSE_WAIT"), 8}, {QStringLiteral("LAST_ACK"), 9},
        {QStringLiteral("LISTEN"), 10},     {QStringLiteral("CLOSING"), 11},
    };
    // Case does not matter. An unknown name gives -1, which the caller must reject before using it
    // as a shift count.
    return states.value(name.toUpper(), -1);
}

// Socket inode -> descriptor number, for every socket the process holds.
QHash<quint64, int> socketDescriptors(pid_t pid)
{
    // Keyed by inode, so a socket open under several descriptors keeps just the one read last.
    QHash<quint64, int> found;
    const QByteArray folder = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".."; the descriptor entries are plain numbers.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char target[64];
        const QByteArray link = folder + '/' + entry->d_name;
        // readlink adds no terminator, so one byte is held back for it. Longer link texts are cut,
        // which is harmless as only the short socket form is used.
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        // A descriptor may be closed between listing the folder and reading its link; it is then
        // passed over.
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (std::strncmp(target, "socket:[", 8) != 0)
            continue;
        // The 9 covers the 8-character prefix and the closing bracket: "socket:[48213]" has 14
        // characters, leaving the 5 digits 48213.
        found.insert(QByteArray(target + 8, int(n) - 9).toULongLong(), std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return found;
}

struct Endpoint {
    QString host;  // as lsof names it: dotted IPv4, bracketed IPv6, "*" for any
    int port = 0;
};

// "0100007F:1538" (IPv4) or 32 hex digits and the port (IPv6), each 32-bit word as the kernel stores it.
Endpoint parseEndpoint(const QByteArray& text, bool v6)
{
    // Without a colon the result keeps an empty host and port 0.
    Endpoint out;
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        return out;
    bool ok = false;
    // The port is printed as a plain hex number, so 1538 is 5432 and needs no byte swap, unlike
    // the ports in netlink records.
    out.port = int(text.mid(colon + 1).toUInt(&ok, 16));
    const QByteArray hex = text.left(colon);
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!v6) {
        in_addr address{};
        // The hex text is the in-memory word printed as a number, so storing the parsed value
        // restores network byte order. On a little-endian machine 0100007F becomes the bytes 7F 00
        // 00 01, which is 127.0.0.1.
        address.s_addr = hex.toUInt(&ok, 16);
        if (address.s_addr == 0)
            out.host = QStringLiteral("*");
        else if (::inet_ntop(AF_INET, &address, buffer, sizeof buffer))
            out.host = QString::fromLatin1(buffer);
        return out;
    }
    in6_addr address{};
    // Each group of 8 digits is converted and copied separately, because the byte order applies
    // within a 32-bit word and not across the whole address.
    for (int word = 0; word < 4 && hex.size() >= 32; ++word) {
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        std::memcpy(address.s6_addr + word * 4, &value, 4);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) {
        out.host = QStringLiteral("*");
    } else if (IN6_IS_ADDR_V4MAPPED(&address)) {
        // lsof shows the IPv4 client of a dual-stack socket by its IPv4 address.
        if (::inet_ntop(AF_INET, address.s6_addr + 12, buffer, sizeof buffer))
            out.host = QString::fromLatin1(buffer);
    } else if (::inet_ntop(AF_INET6, &address, buffer, sizeof buffer)) {
        out.host = QLatin1Char('[') + QString::fromLatin1(buffer) + QLatin1Char(']');
    }
    return out;
}

struct Match {
    int fd = 0;
    QString family;
    QString name;
};

// Fallback route. It appends matches in the same form as dumpTable, so the caller can treat both
// alike.
void scanTable(const char* path, bool v6, const QHash<quint64, int>& sockets, int port, int state, std::vector<Match>& into)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Starts at 1 to skip the column headings.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // Also drops the empty piece after the final newline. Index 9, the inode, is the highest
        // field read below.
        if (fields.size() < 10)
            continue;
        bool ok = false;
        // The state column is hex: a listener shows 0A, which equals 10. The conversion runs
        // before ok is tested.
        if (int(fields[3].toUInt(&ok, 16)) != state || !ok)
            continue;
        const auto fd = sockets.constFind(fields[9].toULongLong());
        if (fd == sockets.constEnd())
            continue;
        const Endpoint local = parseEndpoint(fields[1], v6);
        const Endpoint remote = parseEndpoint(fields[2], v6);
        if (local.port != port && remote.port != port)
            continue;
        QString name = local.host + QLatin1Char(':') + QString::number(local.port);
        // A listener has no peer and shows remote port 0, so its name stays "*:5432" with no
        // arrow.
        if (remote.port != 0)
            name += QStringLiteral("->") + remote.host + QLatin1Char(':') + QString::number(remote.port);
        into.push_back({fd.value(), v6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4"), name});
    }
}

// Netlink counterpart of parseEndpoint's host part. The two must format addresses identically, or
// the output would depend on which route was taken.
QString hostText(int family, const void* address)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        in_addr a{};
        // Reads 4 bytes for IPv4 and 16 for IPv6, already in network order, so the family must
        // match what the pointer refers to.
        std::memcpy(&a, address, sizeof a);
        if (a.s_addr == 0)
            return QStringLiteral("*");
        return ::inet_ntop(AF_INET, &a, buffer, sizeof buffer) ? QString::fromLatin1(buffer) : QString();
    }
    in6_addr a{};
    std::memcpy(&a, address, sizeof a);
    if (IN6_IS_ADDR_UNSPECIFIED(&a))
        return QStringLiteral("*");
    if (IN6_IS_ADDR_V4MAPPED(&a))
        return ::inet_ntop(AF_INET, a.s6_addr + 12, buffer, sizeof buffer) ? QString::fromLatin1(buffer) : QString();
    return ::inet_ntop(AF_INET6, &a, buffer, sizeof buffer) ? QLatin1Char('[') + QString::fromLatin1(buffer) + QLatin1Char(']')
                                                            : QString();
}

// One request to the kernel's socket-diagnostics interface: a dump of one family's TCP sockets in the given
// states, or (dump false) the one socket with the id given. Each answer goes to the callback. False when the
// interface cannot be used, so the caller can read the /proc tables instead.
template <typename Each>
bool askSocketDiagnostics(int family, quint32 states, bool dump, const inet_diag_sockid& id, Each each)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // With the dump flag the kernel sends a series of messages closed by NLMSG_DONE; without it, a
    // single answer.
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    message.request.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof message) {
        ::close(fd);
        return false;
    }
    // Aligned because the received bytes are read in place as netlink headers.
    alignas(nlmsghdr) char buffer[32 * 1024];
    bool ok = true;
    // A dump can span several receives, so only the end marker, an error or a failed receive ends
    // the loop. The callback may therefore have run before false is returned.
    for (bool done = false; !done;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            ok = false;
            break;
        }
        quint32 n = quint32(received);
        // One receive can carry many messages; NLMSG_NEXT moves to the next and lowers n by the
        // aligned length consumed.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                // A lookup that finds nothing answers with an error; that is an answer too.
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // ENOENT counts as success only for a single lookup, and the callback is then
                // never run. Any error during a dump means failure.
                ok = !dump && error->error == -ENOENT;
                done = true;
                break;
            }
            // The length is checked before the cast so that a short message is not read past its
            // end.
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        }
        if (!dump)
            done = true;
    }
    ::close(fd);
    return ok;
}

bool dumpTable(int family, const QHash<quint64, int>& sockets, int port, int state, std::vector<Match>& into)
{
    // The mask has one bit per state number: LISTEN is 10, so the request carries 1u << 10, or
    // 1024.
    return askSocketDiagnostics(family, 1u << state, true, inet_diag_sockid{}, [&](const inet_diag_msg& m) {
        const auto fd = sockets.constFind(m.idiag_inode);
        if (fd == sockets.constEnd() || m.idiag_state != state)
            return;
        // Netlink gives ports in network order, while the wanted port and the printed text use
        // host order.
        const int localPort = ntohs(m.id.idiag_sport);
        const int remotePort = ntohs(m.id.idiag_dport);
        if (localPort != port && remotePort != port)
            return;
        QString name = hostText(m.idiag_family, m.id.idiag_src) + QLatin1Char(':') + QString::number(localPort);
        if (remotePort != 0)
            name += QStringLiteral("->") + hostText(m.idiag_family, m.id.idiag_dst) + QLatin1Char(':') + QString::number(remotePort);
        into.push_back({fd.value(), m.idiag_family == AF_INET6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4"), name});
    });
}

} // namespace

bool ProcessSockets::holdsConnection(pid_t pid, const sockaddr* local, const sockaddr* remote)
{
    // Addresses of different families cannot form one lookup key, so they are refused before any
    // cast.
    if (pid <= 0 || !local || !remote || local->sa_family != remote->sa_family)
        return false;
    const QHash<quint64, int> sockets = socketDescriptors(pid);
    if (sockets.isEmpty())
        return false;
    // The far end's socket: its own address is our remote one, its peer our local one.
    const auto lookUp = [&](int family, const void* farAddress, const void* nearAddress, size_t size, quint16 farPort,
                            quint16 nearPort) {
        inet_diag_sockid id{};
        // Ports stay in network order here, since sockaddr and the lookup key both use it.
        id.idiag_sport = farPort;
        id.idiag_dport = nearPort;
        // An IPv4 address fills just the first of four words; the rest stay zero from the
        // initialiser.
        std::memcpy(id.idiag_src, farAddress, size);
        std::memcpy(id.idiag_dst, nearAddress, size);
        // Tells the kernel to match on addresses and ports alone. Zero cookies would be compared
        // with the socket's real one and the lookup would fail.
        id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        // Stays false both when no such socket exists and when netlink cannot be used; this check
        // does not fall back to the /proc tables.
        bool held = false;
        askSocketDiagnostics(family, ~0u, false, id, [&](const inet_diag_msg& m) { held = sockets.contains(m.idiag_inode); });
        return held;
    };
    if (local->sa_family == AF_INET) {
        const auto* l = reinterpret_cast<const sockaddr_in*>(local);
        const auto* r = reinterpret_cast<const sockaddr_in*>(remote);
        if (lookUp(AF_INET, &r->sin_addr, &l->sin_addr, sizeof l->sin_addr, r->sin_port, l->sin_port))
            return true;
        // The far end may be an IPv6 socket that took this IPv4 connection (a dual-stack listener's).
        in6_addr mappedLocal{}, mappedRemote{};
        // Builds ::ffff:a.b.c.d: ten zero bytes, two of ff, then the IPv4 address in bytes 12 to
        // 15.
        mappedLocal.s6_addr[10] = mappedLocal.s6_addr[11] = 0xff;
        mappedRemote.s6_addr[10] = mappedRemote.s6_addr[11] = 0xff;
        std::memcpy(mappedLocal.s6_addr + 12, &l->sin_addr, 4);
        std::memcpy(mappedRemote.s6_addr + 12, &r->sin_addr, 4);
        return lookUp(AF_INET6, &mappedRemote, &mappedLocal, sizeof mappedLocal, r->sin_port, l->sin_port);
    }
    if (local->sa_family == AF_INET6) {
        const auto* l = reinterpret_cast<const sockaddr_in6*>(local);
        const auto* r = reinterpret_cast<const sockaddr_in6*>(remote);
        return lookUp(AF_INET6, &r->sin6_addr, &l->sin6_addr, sizeof l->sin6_addr, r->sin6_port, l->sin6_port);
    }
    return false;
}

QStringList ProcessSockets::tcpLines(pid_t pid, int port, const QString& state)
{
    const int wanted = stateNumber(state);
    // Port 0 must be refused because listeners have remote port 0 and would all match it. A
    // negative state would make the shift in dumpTable undefined.
    if (pid <= 0 || port <= 0 || wanted < 0)
        return {};
    const QHash<quint64, int> sockets = socketDescriptors(pid);
    if (sockets.isEmpty())
        return {};
    std::vector<Match> matches;
    // The diagnostics interface walks only the table the state lives in (listeners are few; reading
    // /proc/net/tcp walks every connection of the machine); the /proc tables remain for a kernel without it.
    if (!dumpTable(AF_INET, sockets, port, wanted, matches) || !dumpTable(AF_INET6, sockets, port, wanted, matches)) {
        // A dump may have added matches before failing, or IPv4 may have worked and IPv6 not.
        // Clearing keeps the full /proc rescan from listing sockets twice.
        matches.clear();
        scanTable("/proc/net/tcp", false, sockets, port, wanted, matches);
        scanTable("/proc/net/tcp6", true, sockets, port, wanted, matches);
    }
    if (matches.empty())
        return {};
    // The kernel's order is unrelated to descriptor numbers, so the order the output promises is
    // made here.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.fd < b.fd; });
    // The process line appears once, ahead of the sockets: pid 812 with one wildcard listener
    // gives "p812", "tIPv4", "n*:5432".
    QStringList lines{QLatin1Char('p') + QString::number(pid)};
    for (const Match& m : matches) {
        lines.append(QLatin1Char('t') + m.family);
        lines.append(QLatin1Char('n') + m.name);
    }
    return lines;
}
