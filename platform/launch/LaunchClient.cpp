#include "platform/launch/LaunchClient.h"

#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;          // a new supervisor must listen within this
constexpr auto kConnectLimit = 10s;        // a supervisor that accepts nothing for this long counts as hung
constexpr int kUsageStatus = 64;
constexpr auto kReplyLimit = 30s;          // every command is answered at once; this only guards a hung peer
constexpr auto kConnectRetryPause = 10ms;

using SteadyClock = std::chrono::steady_clock;

int millisecondsUntil(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Connects without blocking past the deadline, or answers the errno of the failed attempt. A supervisor that
// is not accepting (busy, or hung) fills its listen queue; then a connect is refused with EAGAIN at once and
// retried here, instead of sleeping in the kernel for as long as it takes.
int connectTo(const QByteArray& path, int& error, SteadyClock::time_point deadline)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path) {
        error = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    for (;;) {
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (rc == 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(kConnectRetryPause);
            continue;
        }
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int pending = 0;
            socklen_t len = sizeof pending;
            if (::poll(&p, 1, millisecondsUntil(deadline)) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0
                && pending == 0)
                return fd;
            error = pending != 0 ? pending : ETIMEDOUT;
        } else {
            error = errno == EAGAIN ? ETIMEDOUT : errno;
        }
        ::close(fd);
        return -1;
    }
}

bool supervisorAbsent(int error) { return error == ENOENT || error == ECONNREFUSED; }

int moveAbove(int fd, int floor)
{
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
}

Result<LaunchProtocol::Reply> exchange(int fd, const QByteArray& request)
{
    const auto deadline = SteadyClock::now() + kReplyLimit;
    const SystemError noAnswer{QStringLiteral("the supervisor did not answer"), ETIMEDOUT, {}};
    // Waits for the socket until the deadline; false when it passed.
    const auto await = [&](short events) {
        for (;;) {
            const int left = millisecondsUntil(deadline);
            if (left <= 0)
                return false;
            pollfd p{fd, events, 0};
            const int rc = ::poll(&p, 1, left);
            if (rc > 0)
                return true;
            if (rc < 0 && errno != EINTR)
                return true;  // the next call reports the error
        }
    };
    qsizetype sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.constData() + sent, static_cast<size_t>(request.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!await(POLLOUT))
                return noAnswer;
            continue;
        }
        if (n < 0)
            return SystemError::fromErrno(QStringLiteral("send to the supervisor"));
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);

    QByteArray reply;
    for (;;) {
        char buf[16 * 1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!await(POLLIN))
                return noAnswer;
            continue;
        }
        if (n < 0)
            return SystemError::fromErrno(QStringLiteral("read from the supervisor"));
        if (n == 0)
            break;
        reply.append(buf, n);
        if (static_cast<size_t>(reply.size()) > LaunchProtocol::kMaxReplyBytes)
            return SystemError{QStringLiteral("the supervisor's answer is too large"), 0, {}};
    }
    const auto decoded = LaunchProtocol::decodeReply(reply);
    if (!decoded)
        return SystemError{QStringLiteral("the supervisor refused the connection or gave no answer"), 0, {}};
    return *decoded;
}

} // namespace

Result<LaunchProtocol::Reply> LaunchClient::send(const QStringList& arguments)
{
    const QByteArray path = QFile::encodeName(LaunchProtocol::socketPath());
    int error = 0;
    int fd = connectTo(path, error, SteadyClock::now() + kConnectLimit);
    if (fd < 0 && supervisorAbsent(error)) {
        const Result<void> started = startSupervisor();
        if (!started)
            return started.error();
        // Another client may have won the start, so its supervisor is the one to wait for.
        const auto deadline = SteadyClock::now() + kStartLimit;
        while ((fd = connectTo(path, error, deadline)) < 0 && supervisorAbsent(error) && SteadyClock::now() < deadline)
            std::this_thread::sleep_for(kConnectRetryPause);
    }
    if (fd < 0)
        return SystemError::fromErrno(QStringLiteral("connect to the supervisor at %1").arg(QString::fromLocal8Bit(path)), error);
    Result<LaunchProtocol::Reply> reply = exchange(fd, LaunchProtocol::encodeRequest(arguments));
    ::close(fd);
    return reply;
}

LaunchProtocol::Reply LaunchClient::run(QStringList arguments)
{
    if (arguments.isEmpty())
        return {kUsageStatus, {}, QStringLiteral("usage: launchctl bootstrap|bootout|print|enable|list ...\n")};
    // The supervisor has another working folder than ours.
    if (arguments.first() == QLatin1String("bootstrap")) {
        for (qsizetype i = 2; i < arguments.size(); ++i)
            arguments[i] = QFileInfo(arguments[i]).absoluteFilePath();
    }
    const Result<LaunchProtocol::Reply> reply = send(arguments);
    if (!reply)
        return {1, {}, QStringLiteral("launchctl: %1\n").arg(reply.error().message())};
    return reply.value();
}

Result<void> LaunchClient::startSupervisor()
{
    const QString program = Paths::launchd();
    const QByteArray programC = QFile::encodeName(program);
    if (::access(programC.constData(), X_OK) != 0)
        return SystemError::fromErrno(QStringLiteral("cannot run the supervisor %1").arg(program));
    const QByteArray logC = QFile::encodeName(LaunchProtocol::logPath());
    const char* const argv[] = {"orvane-launchd", "--ready-fd", "3", nullptr};

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return SystemError::fromErrno(QStringLiteral("pipe"));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        return SystemError::fromErrno(QStringLiteral("fork"), err);
    }
    if (pid == 0) {
        // Detached twice over: a session of its own, and a parent that is gone, so the caller's terminal,
        // process group and exit never reach it.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        int in = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        int log = ::open(logC.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0)
            log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        in = moveAbove(in, 10);
        log = moveAbove(log, 10);
        const int notify = moveAbove(ready[1], 10);
        if (in < 0 || log < 0 || notify < 0)
            ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(in, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::dup2(notify, 3);
        ::close_range(4, ~0U, 0);
        ::execv(programC.constData(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(ready[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // One byte once it listens; end of file when it stopped first, usually because another one runs already.
    pollfd p{ready[0], POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count()));
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) {
        char byte = 0;
        ssize_t ignored = ::read(ready[0], &byte, 1);
        (void)ignored;
    }
    ::close(ready[0]);
    return {};
}
