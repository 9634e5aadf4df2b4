#include "platform/proc/ProcessSockets.h"

#include <QByteArray>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// The kernel's state numbers (include/net/tcp_states.h), by the names lsof takes.
int stateNumber(const QString& name)
{
    static const QHash<QString, int> states = {
        {QStringLiteral("ESTABLISHED"), 1}, {QStringLiteral("SYN_SENT"), 2},   {QStringLiteral("SYN_RECV"), 3},
        {QStringLiteral("FIN_WAIT1"), 4},   {QStringLiteral("FIN_WAIT2"), 5},  {QStringLiteral("TIME_WAIT"), 6},
        {QStringLiteral("CLOSED"), 7},      {QStringLiteral("CLOSE_WAIT"), 8}, {QStringLiteral("LAST_ACK"), 9},
        {QStringLiteral("LISTEN"), 10},     {QStringLiteral("CLOSING"), 11},
    };
    return states.value(name.toUpper(), -1);
}

// Socket inode -> descriptor number, for every socket the process holds.
QHash<quint64, int> socketDescriptors(pid_t pid)
{
    QHash<quint64, int> found;
    const QByteArray folder = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char target[64];
        const QByteArray link = folder + '/' + entry->d_name;
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (std::strncmp(target, "socket:[", 8) != 0)
            continue;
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
    Endpoint out;
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        return out;
    bool ok = false;
    out.port = int(text.mid(colon + 1).toUInt(&ok, 16));
    const QByteArray hex = text.left(colon);
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!v6) {
        in_addr address{};
        address.s_addr = hex.toUInt(&ok, 16);
        if (address.s_addr == 0)
            out.host = QStringLiteral("*");
        else if (::inet_ntop(AF_INET, &address, buffer, sizeof buffer))
            out.host = QString::fromLatin1(buffer);
        return out;
    }
    in6_addr address{};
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

void scanTable(const char* path, bool v6, const QHash<quint64, int>& sockets, int port, int state, std::vector<Match>& into)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 10)
            continue;
        bool ok = false;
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
        if (remote.port != 0)
            name += QStringLiteral("->") + remote.host + QLatin1Char(':') + QString::number(remote.port);
        into.push_back({fd.value(), v6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4"), name});
    }
}

} // namespace

QStringList ProcessSockets::tcpLines(pid_t pid, int port, const QString& state)
{
    const int wanted = stateNumber(state);
    if (pid <= 0 || port <= 0 || wanted < 0)
        return {};
    const QHash<quint64, int> sockets = socketDescriptors(pid);
    if (sockets.isEmpty())
        return {};
    std::vector<Match> matches;
    scanTable("/proc/net/tcp", false, sockets, port, wanted, matches);
    scanTable("/proc/net/tcp6", true, sockets, port, wanted, matches);
    if (matches.empty())
        return {};
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.fd < b.fd; });
    QStringList lines{QLatin1Char('p') + QString::number(pid)};
    for (const Match& m : matches) {
        lines.append(QLatin1Char('t') + m.family);
        lines.append(QLatin1Char('n') + m.name);
    }
    return lines;
}
