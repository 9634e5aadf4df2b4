/*
 * Finds out whether a recorded database server is alive, listening or answering, and what launchd
 * says of its job. Process status runs from the pid file to a live pid to the path of its
 * executable. Redis readiness goes further: the pid gives its listening addresses, each is sent a
 * PING over a new connection, and the pid must hold the other end of that connection. Socket
 * lookups read the kernel's tables unless ORVANE_LSOF is set, which makes them run lsof. The
 * launchd part runs launchctl and parses its job list; nothing is cached between calls, so each
 * answer describes only the moment of asking.
 */
#include "control/SystemService.h"

#include "platform/core/StrictText.h"
#include "control/EngineTable.h"
#include "platform/launch/LaunchClient.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessInfo.h"
#include "platform/proc/ProcessRunner.h"
#include "platform/proc/ProcessSockets.h"
#include "records/EngineModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connecting and replying are timed apart, so an address that accepts but stays silent can cost
// about 400 ms before the next one is tried.
constexpr int kRedisConnectTimeoutMs = 200;
constexpr int kRedisReplyTimeoutMs = 200;
// Only the start of the reply is compared, so a longer error text may be cut here without changing
// the verdict.
constexpr int kRedisReplyBytes = 128;
// Longer than every wait of the control command itself (connect, start the supervisor, reply).
constexpr auto kLaunchctlTimeout = std::chrono::seconds(75);


// Closes the socket on every way out of the probe.
class SocketCloser {
public:
    explicit SocketCloser(int fd) : m_fd(fd) {}
    ~SocketCloser()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another file.
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int m_fd;
};

// True only when a requested event arrived. A timeout, a poll error, or a hang-up reported alone
// gives false. A signal restarts the wait with the full timeout.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & events);
}

} // namespace

// Each doubt ends in stopped: no file, no number on its first line, a dead pid, or an executable
// outside the record's folder. The last test matters because a pid left by a crashed server may
// since have been given to an unrelated program.
EngineStatus SystemService::pidFileStatus(const EngineModel& record, const QString& path)
{
    // A record without a binaries folder (unmanaged, or just recovered) cannot claim any process as its server.
    if (record.binaries.isEmpty() || !QFileInfo::exists(path))
        return EngineStatus::stopped;
    QFile file(path);
    const QString text = file.open(QIODevice::ReadOnly) ? StrictText::utf8OrEmpty(file.readAll()) : QString();
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
    // Only the first line is the pid; PostgreSQL, for one, writes further lines below it.
    const auto pid = StrictText::int32(text.split(lineBreak).value(0));
    if (!pid || *pid <= 0 || !ProcessInfo::isAlive(*pid))
        return EngineStatus::stopped;
    const QString executable = ProcessInfo::executablePath(*pid);
    // The kernel reports the resolved path, so the folder is resolved too; the trailing "/" keeps version 8.0.3
    // from claiming a program of 8.0.33.
    const QString canonical = QFileInfo(record.binaries).canonicalFilePath();
    // The canonical path is empty when the folder no longer exists; the recorded path is then
    // compared as written.
    const QString folder = QDir::cleanPath(canonical.isEmpty() ? record.binaries : canonical);
    return !executable.isEmpty() && executable.startsWith(folder + QLatin1Char('/')) ? EngineStatus::running
                                                                                    : EngineStatus::stopped;
}

// The engine table supplies the pid file's name, so a type it doesn't know counts as stopped.
EngineStatus SystemService::processStatus(const EngineModel& record)
{
    const EngineInfo* engine = EngineTable::find(record.type);
    if (!engine)
        return EngineStatus::stopped;
    return pidFileStatus(record, record.dbPath + QLatin1Char('/') + engine->pidFile);
}

// Gives lines in lsof's field format, where the first letter tells the kind: "t" for the address
// family, "n" for the endpoint. An empty list can mean that nothing matched or that the question
// failed; callers can't tell these apart.
QStringList SystemService::lsofTCPLines(const QString& pid, int port, const QString& state)
{
    // The kernel's own tables give lsof's very lines at a fraction of its cost; a configured lsof (a test's, or
    // another build's) is still asked.
    if (!qEnvironmentVariableIsSet("ORVANE_LSOF")) {
        const std::optional<std::int32_t> number = StrictText::int32(pid);
        return number ? ProcessSockets::tcpLines(*number, port, state) : QStringList();
    }
    ProcessRunner::Options options;
    options.discardStandardError = true;
    // "-a" requires all conditions together; without it lsof lists whatever matches any one of
    // them. "-nP" keeps hosts and ports numeric, which the text comparisons of the callers rely
    // on.
    const ProcessRunner::Outcome outcome = ProcessRunner::run(
        Paths::lsof(), {QStringLiteral("-nP"), QStringLiteral("-a"), QStringLiteral("-p"), pid,
                        QStringLiteral("-iTCP:%1").arg(port), QStringLiteral("-sTCP:") + state, QStringLiteral("-Ftn")},
        options);
    if (!outcome.exitedNormally() || outcome.exitStatus != 0)
        return {};
    return StrictText::utf8OrEmpty(outcome.standardOutput).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList SystemService::listeningAddresses(const QString& pid, int port)
{
    QStringList hosts;
    QString family;
    const QString portText = QString::number(port);
    for (const QString& line : lsofTCPLines(pid, port, QStringLiteral("LISTEN"))) {
        if (line.startsWith(QLatin1Char('t'))) {
            family = line.mid(1);
        } else if (line.startsWith(QLatin1Char('n'))) {
            // The last colon is the one before the port, since an IPv6 address has colons of its
            // own.
            const qsizetype colon = line.lastIndexOf(QLatin1Char(':'));
            if (colon < 0 || line.mid(colon + 1) != portText)
                continue;
            QString host = line.mid(1, colon - 1);
            while (host.startsWith(QLatin1Char('[')))
                host.remove(0, 1);
            while (host.endsWith(QLatin1Char(']')))
                host.chop(1);
            // A wildcard can't be dialled, so the loopback address of the same family stands for
            // it.
            if (host == QLatin1String("*"))
                host = family == QLatin1String("IPv6") ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
            hosts.append(host);
        }
    }
    return hosts;
}

// Writes one end of a connected socket as lsof prints it, with brackets around IPv6, as in
// "[::1]:6379", so that it can be matched against an lsof line.
std::optional<QString> SystemService::socketEndpoint(int socket, bool peer)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(socket, address, &length) : ::getsockname(socket, address, &length)) != 0)
        return std::nullopt;
    char host[1025];
    char service[32];
    // The numeric flags avoid a name lookup, which could block and would yield text that matches
    // no lsof line.
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::nullopt;
    QString hostText = QString::fromLatin1(host);
    if (hostText.contains(QLatin1Char(':')))
        hostText = QLatin1Char('[') + hostText + QLatin1Char(']');
    return hostText + QLatin1Char(':') + QString::fromLatin1(service);
}

// True needs two proofs: a reply that a Redis server would give, and the given pid holding the
// server's end. The reply alone could come from another process on the same port.
bool SystemService::pingRedisAt(const addrinfo& address, std::int32_t pid, int port)
{
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0)
        return false;
    const SocketCloser closer(fd);
    // A non-blocking socket lets connect return at once, so that waitFor sets the limit instead of
    // the system's much longer one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, kRedisConnectTimeoutMs))
            return false;
        // Becoming writable only says that the attempt has ended; SO_ERROR says whether it
        // succeeded.
        int pending = 0;
        socklen_t len = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0)
            return false;
    }
    // Linux has no per-socket SIGPIPE switch; the send itself asks for no signal.
    static constexpr char ping[] = "PING\r\n";
    // Six bytes leave out the array's closing null; a partial send counts as no answer.
    if (::send(fd, ping, 6, MSG_NOSIGNAL) != 6)
        return false;
    if (!waitFor(fd, POLLIN, kRedisReplyTimeoutMs))
        return false;
    char buffer[kRedisReplyBytes];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    const QString reply = StrictText::utf8OrEmpty(QByteArray(buffer, n));
    // A server that demands a password or refuses the command is still up and answering, so these
    // two errors count as well as PONG.
    if (!reply.startsWith(QLatin1String("+PONG\r\n")) && !reply.startsWith(QLatin1String("-NOAUTH "))
        && !reply.startsWith(QLatin1String("-NOPERM ")))
        return false;
    const auto own = socketEndpoint(fd, false);
    const auto peer = socketEndpoint(fd, true);
    if (!own || !peer)
        return false;
    if (!qEnvironmentVariableIsSet("ORVANE_LSOF")) {
        sockaddr_storage ownAddress{}, peerAddress{};
        socklen_t ownSize = sizeof ownAddress, peerSize = sizeof peerAddress;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ownAddress), &ownSize) != 0
            || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &peerSize) != 0)
            return false;
        return ProcessSockets::holdsConnection(pid, reinterpret_cast<sockaddr*>(&ownAddress), reinterpret_cast<sockaddr*>(&peerAddress));
    }
    // Only the Redis process itself holding this very connection proves that Redis answered.
    return lsofTCPLines(QString::number(pid), port, QStringLiteral("ESTABLISHED"))
        .contains(QLatin1Char('n') + *peer + QStringLiteral("->") + *own);
}

// One answering address is enough. With no listener the loop doesn't run and the result is false
// without a connection attempt.
bool SystemService::redisAnswers(std::int32_t pid, int port)
{
    for (const QString& host : listeningAddresses(QString::number(pid), port)) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* results = nullptr;
        if (::getaddrinfo(host.toLatin1().constData(), QByteArray::number(port).constData(), &hints, &results) != 0 || !results)
            continue;
        // The numeric host and single socket type leave one address to try. The list is freed
        // before the result is tested, so both ways out release it.
        const bool answered = pingRedisAt(*results, pid, port);
        ::freeaddrinfo(results);
        if (answered)
            return true;
    }
    return false;
}

// Doesn't compare the executable as pidFileStatus does; it relies on the pid owning the answering
// connection. Pids of 1 and below are refused, as they can't be the server.
bool SystemService::isRedisReady(const EngineModel& record)
{
    const auto port = StrictText::int32(record.port);
    if (!port)
        return false;
    QFile file(record.dbPath + QStringLiteral("/redis.pid"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const auto pid = StrictText::int32(StrictText::utf8OrEmpty(file.readAll()).trimmed());
    if (!pid || *pid <= 1)
        return false;
    return redisAnswers(*pid, *port);
}

// The plist is looked for first, so a record that never had an agent costs no launchctl call. A
// "-" in the pid column means the job is loaded but has no process.
bool SystemService::isRedisAgentRunning(const EngineModel& record)
{
    const QString label = EngineTable::labelPrefix + QStringLiteral("redis-server-") + record.id;
    if (!QFileInfo::exists(record.dbPath + QLatin1Char('/') + label + QStringLiteral(".plist")))
        return false;
    const auto row = launchdJob(label);
    return row && row->pid != QLatin1String("-");
}

// The bundled helper is not started as a program: its request goes through LaunchClient. Any other
// launchctl is run as a child process with a time limit.
SystemService::LaunchctlResult SystemService::runLaunchctl(const QStringList& arguments)
{
    const QString program = Paths::launchctl();
    if (program == Paths::helpersFolder() + QStringLiteral("/launchctl") && QFileInfo(program).isExecutable()) {
        const LaunchProtocol::Reply reply = LaunchClient::run(arguments);
        return {reply.status, reply.standardOutput, reply.standardError};
    }
    // Both pipes are drained together: a tool that fills its error pipe first must not stall on us.
    ProcessRunner::Options options;
    options.timeout = kLaunchctlTimeout;
    const ProcessRunner::Outcome outcome = ProcessRunner::run(program, arguments, options);
    if (!outcome.started)
        return {};
    // A tool killed by a signal reports the signal's number, so it can't pass for a success with
    // status 0.
    const int status = outcome.terminatingSignal != 0 ? outcome.terminatingSignal : outcome.exitStatus;
    return {status, StrictText::utf8OrEmpty(outcome.standardOutput), StrictText::utf8OrEmpty(outcome.standardError)};
}

// Keeps "couldn't ask" apart from "asked, and there is no such job". A failed call or an
// unexpected header gives the first; startAgentAndWait retries on it but treats the second as a
// failed start.
SystemService::LaunchdJobAnswer SystemService::askLaunchdJob(const QString& label)
{
    const LaunchctlResult result = runLaunchctl({QStringLiteral("list")});
    const QStringList lines = result.standardOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (result.status != 0 || lines.value(0) != QLatin1String("PID\tStatus\tLabel"))
        return {};
    for (const QString& line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
        // A row "412, 0, label" gives pid 412 and status 0; "-, 1, label" is a job without a
        // process whose last status was 1.
        if (fields.size() == 3 && fields[2] == label)
            return {true, LaunchdJobRow{fields[0], fields[1]}};
    }
    return {true, std::nullopt};
}

// For callers that treat an unanswered question and an absent job alike.
std::optional<SystemService::LaunchdJobRow> SystemService::launchdJob(const QString& label)
{
    return askLaunchdJob(label).row;
}
