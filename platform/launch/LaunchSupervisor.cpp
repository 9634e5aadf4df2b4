/*
 * Runs one user's background jobs from a single poll loop. run() takes the pid-file lock, takes
 * over recorded jobs, opens the control socket and stays in loop(), which waits on signals,
 * clients, spawn reports and taken-over processes. Requests and timers start or stop jobs; exits
 * come back through mainProcessExited() and groupEmptied(), which drop the job or plan its next
 * run. m_jobs, keyed by label, is the shared state, and saveJobs() mirrors it to disk for a
 * successor. The lock must be held before the socket or the record is touched.
 */
#include "platform/launch/LaunchSupervisor.h"

#include "platform/launch/JobSpawner.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Serves as the cap on open connections and as the listen backlog, so newcomers past the cap can
// still queue in the kernel.
constexpr int kMaxConnections = 64;
// Counted from the accept and not extended by traffic, so request and reply together must fit in
// it.
constexpr auto kConnectionIdleLimit = std::chrono::seconds(10);
// Also bounds how long the loop sleeps, because pollTimeoutMs() starts from the next place check.
constexpr auto kPlaceCheckInterval = std::chrono::seconds(1);
constexpr auto kGroupCheckInterval = std::chrono::milliseconds(50);
// Agent files are a few kilobytes; anything far larger is not one, and must not cost the supervisor its memory.
constexpr qint64 kMaxAgentBytes = 1024 * 1024;
// A job whose ExitTimeOut is zero is never killed by a bootout, but the supervisor's own shutdown must end.
constexpr auto kShutdownKillAfter = std::chrono::seconds(20);
// What a run that could not start lists as its status (the configuration-error exit code).
constexpr int kSpawnFailureStatus = 78;
// Statuses handed to the control command in a reply. A label that is not loaded gives
// kNoSuchServiceStatus from print but kBootoutFailedStatus from bootout.
constexpr int kUsageStatus = 64;
constexpr int kBootstrapFailedStatus = 5;
constexpr int kNoSuchServiceStatus = 113;
constexpr int kBootoutFailedStatus = 3;

void logLine(const QString& text)
{
    // A direct write() leaves nothing in a buffer to be lost if the supervisor is killed. A failed
    // write is ignored, as there is nowhere left to report it.
    const QByteArray line = text.toLocal8Bit() + '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size()));
    (void)ignored;
}

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

LaunchProtocol::Reply failure(int status, const QString& message)
{
    return LaunchProtocol::Reply{status, {}, message + QLatin1Char('\n')};
}

// Turns a raw wait status into the number that list and print show: exit(3) gives 3, death by
// SIGKILL gives -9. The sign keeps the two kinds apart.
int listedStatus(int waitStatus)
{
    if (WIFSIGNALED(waitStatus))
        return -WTERMSIG(waitStatus);
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 0;
}

const char* keepAliveText(LaunchJobSpec::KeepAlive k)
{
    switch (k) {
    case LaunchJobSpec::KeepAlive::never:
        return "never";
    case LaunchJobSpec::KeepAlive::always:
        return "always";
    case LaunchJobSpec::KeepAlive::whileUnsuccessful:
        return "after an unsuccessful exit";
    case LaunchJobSpec::KeepAlive::whileSuccessful:
        return "after a successful exit";
    }
    // Reached only by a value outside the enum. The switch has no default case, so the compiler
    // can warn when a new rule is added without a text.
    return "";
}

QString usage()
{
    return QStringLiteral("usage: launchctl bootstrap gui/<uid> <plist>\n"
                          "       launchctl bootout gui/<uid>/<label>\n"
                          "       launchctl print gui/<uid>/<label>\n"
                          "       launchctl enable gui/<uid>/<label>\n"
                          "       launchctl list");
}

} // namespace

LaunchSupervisor::LaunchSupervisor(Settings settings) : m_settings(settings) {}

// Releases descriptors and signals no job: whatever still runs is left running. Closing m_pidFd
// gives up the pid-file lock.
LaunchSupervisor::~LaunchSupervisor()
{
    for (const Connection& c : m_connections)
        ::close(c.fd);
    for (Job& job : m_jobs)
        closeDescriptors(job);
    for (int fd : {m_listenFd, m_signalFd, m_pidFd, m_settings.readyFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// The kernel supplies these credentials, so the client cannot state them itself. A failed lookup
// counts as another user, and root is refused as well unless the supervisor runs as root.
bool LaunchSupervisor::peerIsSameUser(int socketFd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

// Returns 2 when the pid file cannot be locked or written, 1 when the signalfd or the socket
// cannot be set up, and 0 once the loop has ended, which includes a poll error.
int LaunchSupervisor::run()
{
    ::setsid();  // fails harmlessly when the starter already made us a session of our own
    // Whatever started us (a shell, an application, a cron job) leaves its folder, umask and signal settings
    // behind; the supervisor and so every job start from the same state. The folder is never kept busy.
    if (::chdir("/") != 0)
        logLine(QStringLiteral("orvane-launchd: chdir /: %1").arg(errnoText(errno)));
    ::umask(022);
    JobSpawner::resetSignalDispositions();

    m_folder = LaunchProtocol::folder();
    // Comes before the shared files are touched: the steps below rewrite the job record and unlink
    // the socket, which would take both away from a supervisor that is still alive.
    if (!takePidFile())
        return 2;

    // Every signal whose default would end the supervisor (and so orphan every job) is taken through the
    // signalfd; only TERM and INT mean "shut down". Faults of our own keep their default.
    sigset_t handled;
    sigfillset(&handled);
    for (int sig : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&handled, sig);
    ::sigprocmask(SIG_SETMASK, &handled, nullptr);
    // A signalfd hands out signals that are blocked, so the mask above has to be set first. Both
    // precede the first job, so an early exit is queued rather than lost. Non-blocking, because
    // drainSignals() reads until nothing is left.
    m_signalFd = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd < 0) {
        logLine(QStringLiteral("orvane-launchd: signalfd: %1").arg(errnoText(errno)));
        return 1;
    }
    // Servers that daemonise leave orphans; they must be reaped here rather than become zombies elsewhere.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    // Done before listening, so the first client already sees the jobs taken over and cannot
    // bootstrap a second copy of one.
    adoptRecordedJobs();
    if (!listenOnSocket())
        return 1;
    loadOverrides();
    // One byte tells the holder of the other end that the socket is listening and the overrides
    // are loaded. The failure returns above write nothing, so there the other end sees a close
    // without the byte.
    if (m_settings.readyFd >= 0) {
        const char ready = 1;
        ssize_t ignored = ::write(m_settings.readyFd, &ready, 1);
        (void)ignored;
        ::close(m_settings.readyFd);
        m_settings.readyFd = -1;
    }
    loop();
    // After an orderly shutdown m_jobs is empty, so the record is emptied too and the next
    // supervisor takes nothing over. After a poll error the remaining jobs stay recorded.
    saveJobs();
    return 0;
}

bool LaunchSupervisor::takePidFile()
{
    return lockPidFileAt(QFile::encodeName(LaunchProtocol::pidFilePath()), false);
}

// The flock belongs to the open file, so it lasts as long as m_pidFd stays open and the kernel
// drops it when the process dies; a leftover pid file alone blocks nobody. With quiet set, only
// the "already running" line is held back, and other lock errors are still logged.
bool LaunchSupervisor::lockPidFileAt(const QByteArray& path, bool quiet)
{
    // Opened without O_TRUNC, since the file may hold the pid of a live owner, which is read below
    // for the message. O_CLOEXEC keeps started programs from inheriting the lock and holding it
    // after the supervisor is gone.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logLine(QStringLiteral("orvane-launchd: cannot open %1: %2").arg(QString::fromLocal8Bit(path), errnoText(errno)));
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept aside because the pread() below may overwrite errno.
        const int err = errno;
        char buf[32] = {};
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        const QString other = n > 0 ? QString::fromLatin1(buf, static_cast<qsizetype>(n)).trimmed() : QStringLiteral("?");
        if (!quiet || err != EWOULDBLOCK)
            logLine(err == EWOULDBLOCK ? QStringLiteral("orvane-launchd: already running (pid %1)").arg(other)
                                       : QStringLiteral("orvane-launchd: cannot lock the pid file: %1").arg(errnoText(err)));
        ::close(fd);
        return false;
    }
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    // The file is emptied and rewritten only now that the lock is held, so a losing process leaves
    // the owner's pid in place.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) != pid.size()) {
        logLine(QStringLiteral("orvane-launchd: cannot write the pid file: %1").arg(errnoText(errno)));
        ::close(fd);
        return false;
    }
    // The previous descriptor is let go after the new file is locked and written, so a failure
    // above leaves m_pidFd as it was.
    if (m_pidFd >= 0)
        ::close(m_pidFd);
    m_pidFd = fd;
    return true;
}

// Used at start and again by checkOwnPlace(), when it replaces the old listener. Connections
// already accepted have their own descriptors and go on.
bool LaunchSupervisor::listenOnSocket()
{
    const QByteArray path = QFile::encodeName(LaunchProtocol::socketPath());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte, which the zeroed addr supplies. With Linux's
    // 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path) {
        logLine(QStringLiteral("orvane-launchd: socket path too long: %1").arg(QString::fromLocal8Bit(path)));
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        logLine(QStringLiteral("orvane-launchd: socket: %1").arg(errnoText(errno)));
        return false;
    }
    // The pid-file lock is ours, so a socket file left here belongs to a supervisor that has died.
    ::unlink(path.constData());
    // Created 0600 from the start: no moment in which another account could connect.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved at once, so the message below can give bind's own error; when bind worked and listen
    // failed, errno is read afresh.
    const int err = errno;
    ::umask(old);
    if (rc != 0 || ::listen(m_listenFd, kMaxConnections) != 0) {
        logLine(QStringLiteral("orvane-launchd: cannot listen on %1: %2")
                    .arg(QString::fromLocal8Bit(path), errnoText(rc != 0 ? err : errno)));
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    // Device and inode identify this very socket file, so checkOwnPlace() can tell it from another
    // one later made at the same path.
    struct stat st{};
    if (::stat(path.constData(), &st) == 0) {
        m_socketDevice = st.st_dev;
        m_socketInode = st.st_ino;
    }
    return true;
}

// The socket and the pid file are how every client and every would-be second supervisor find this one. A
// supervisor without jobs whose pid file was removed or replaced (a cleaned-up folder, another supervisor in
// its place) leaves; one with jobs makes both again, unless another supervisor holds the place by then. A
// socket alone that was removed or replaced is made again.
void LaunchSupervisor::checkOwnPlace()
{
    // A shutdown has already unlinked the socket itself, and a lost place has closed the listener
    // on purpose; neither may be taken for a removal to repair.
    if (m_stopping || m_placeLost)
        return;
    const QByteArray socketPath = QFile::encodeName(LaunchProtocol::socketPath());
    const QByteArray pidPath = QFile::encodeName(LaunchProtocol::pidFilePath());
    struct stat socketNow{}, pidNow{}, pidHeld{};
    // Existing is not enough: the file at the path must be the one made here. The pid file is
    // compared with the descriptor that holds the lock, since a replacement at the same path would
    // not carry that lock.
    const bool socketOk = ::stat(socketPath.constData(), &socketNow) == 0 && socketNow.st_dev == m_socketDevice
        && socketNow.st_ino == m_socketInode;
    const bool pidOk = ::stat(pidPath.constData(), &pidNow) == 0 && ::fstat(m_pidFd, &pidHeld) == 0
        && pidNow.st_dev == pidHeld.st_dev && pidNow.st_ino == pidHeld.st_ino;
    if (socketOk && pidOk)
        return;
    if (!pidOk && m_jobs.isEmpty()) {
        // The folder was cleaned up (or the home it lives in removed): with nothing to look after, the next
        // client starts a supervisor afresh.
        logLine(QStringLiteral("orvane-launchd: its folder was removed or replaced; leaving"));
        // m_quit also turns saveJobs() into a no-op, so leaving does not write a record into a
        // place that may now be another supervisor's.
        m_quit = true;
        return;
    }
    // The folder itself may be gone, and neither the pid file nor the socket can be created
    // without it.
    Paths::ensurePrivateFolder(m_folder);
    if (!pidOk && !lockPidFileAt(pidPath, true)) {
        // Its jobs still need a parent; it stops taking requests and leaves once they have ended.
        logLine(QStringLiteral("orvane-launchd: another supervisor took this account's place; serving no more requests"));
        m_placeLost = true;
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return;
    }
    logLine(QStringLiteral("orvane-launchd: the control socket was removed or replaced; listening again"));
    // Runs when either file was lost, not just the socket. The record is saved again afterwards
    // because a removed folder took jobs.plist with it.
    listenOnSocket();
    saveJobs();
}

void LaunchSupervisor::loop()
{
    // Runs parallel to the pollfd at the same index. Jobs are named by label rather than by
    // pointer, because an event handled earlier in the same turn may have erased the job; the
    // handlers look the label up again.
    struct Entry {
        Source source;
        QString label;       // report, process
        size_t index = 0;    // connection
    };
    // A shutdown or a lost place does not end the loop by itself: it goes on until the last job
    // has left m_jobs, so that kill timers and group checks still run.
    while (!m_quit && !((m_stopping || m_placeLost) && m_jobs.isEmpty())) {
        std::vector<pollfd> fds;
        std::vector<Entry> entries;
        const auto add = [&](int fd, short events, Entry entry) {
            fds.push_back({fd, events, 0});
            entries.push_back(std::move(entry));
        };
        // Added first and so handled first: a TERM or a child's exit takes effect before the
        // clients and reports of the same turn.
        add(m_signalFd, POLLIN, {Source::signal, {}, 0});
        // At the cap, newcomers wait in the listen queue rather than being closed unanswered.
        if (m_listenFd >= 0 && static_cast<int>(m_connections.size()) < kMaxConnections)
            add(m_listenFd, POLLIN, {Source::listener, {}, 0});
        for (size_t i = 0; i < m_connections.size(); ++i)
            add(m_connections[i].fd, static_cast<short>(m_connections[i].replying ? POLLOUT : POLLIN), {Source::connection, {}, i});
        for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
            if (it->reportFd >= 0)
                add(it->reportFd, POLLIN, {Source::report, it.key(), 0});
            if (it->pidFd >= 0)
                add(it->pidFd, POLLIN, {Source::process, it.key(), 0});
        }
        const int rc = ::poll(fds.data(), fds.size(), pollTimeoutMs(Clock::now()));
        if (rc < 0 && errno != EINTR) {
            logLine(QStringLiteral("orvane-launchd: poll: %1").arg(errnoText(errno)));
            return;
        }
        if (rc > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                const Entry& e = entries[i];
                switch (e.source) {
                case Source::signal:
                    drainSignals();
                    break;
                case Source::listener:
                    // A shutdown signal handled earlier in this turn may have closed the listener
                    // that poll reported.
                    if (m_listenFd >= 0)
                        acceptConnections();
                    break;
                case Source::connection:
                    // Connections accepted just now are not in fds; they are served on the next turn.
                    serviceConnection(m_connections[e.index]);
                    break;
                case Source::report:
                    reportArrived(e.label);
                    break;
                case Source::process:
                    // Taken over from an earlier supervisor: its exit status is not ours to read.
                    if (m_jobs.contains(e.label) && m_jobs[e.label].pidFd == fds[i].fd)
                        mainProcessExited(e.label, std::nullopt);
                    break;
                }
            }
        }
        // Read after the handlers, so the deadlines below are judged by the time at which they
        // finished.
        const auto now = Clock::now();
        for (Connection& c : m_connections) {
            if (now >= c.deadline && c.fd >= 0) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        // Closed connections are removed only here, after dispatch, because the entries above
        // address m_connections by index. Handlers just mark them with fd -1.
        std::erase_if(m_connections, [](const Connection& c) { return c.fd < 0; });
        // Comes before the timers: a group found empty has its kill time cleared and is not sent a
        // late SIGKILL.
        checkGroups();
        runTimers(now);
        if (now >= m_nextPlaceCheck) {
            m_nextPlaceCheck = now + kPlaceCheckInterval;
            checkOwnPlace();
        }
    }
}

// Gives the time until the earliest thing to do: place check, restart, kill, connection deadline
// or group check. A new kind of timer must be considered here too, or the loop may sleep past it.
int LaunchSupervisor::pollTimeoutMs(Clock::time_point now) const
{
    std::optional<Clock::time_point> next = m_nextPlaceCheck;
    const auto consider = [&](const std::optional<Clock::time_point>& t) {
        if (t && (!next || *t < *next))
            next = t;
    };
    for (const Job& job : m_jobs) {
        consider(job.restartAt);
        consider(job.killAt);
        // A group without its main process is looked at until it is empty: its members are not all our
        // children, so no signal says when the last one ends.
        if (job.pid == 0 && job.group > 0)
            consider(now + kGroupCheckInterval);
    }
    for (const Connection& c : m_connections)
        consider(c.deadline);
    if (*next <= now)
        return 0;
    // Rounded up, since rounding down would wake too early and spin: 0.4 ms left becomes 1, not 0.
    // The cap keeps the value well inside an int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Empties the signalfd before acting on exits. The shutdown starts inside the loop, so a TERM read
// together with a SIGCHLD marks the jobs as removing before they are reaped, and an exit then
// drops the job instead of planning a restart.
void LaunchSupervisor::drainSignals()
{
    signalfd_siginfo info{};
    bool reap = false;
    while (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD)
            reap = true;
        else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT)
            beginShutdown();
        else
            logLine(QStringLiteral("orvane-launchd: ignored signal %1 from pid %2").arg(info.ssi_signo).arg(info.ssi_pid));
    }
    // Signals coalesce, so one notice may stand for many exits: always reap until nothing is left.
    if (reap)
        reapChildren();
}

// Collects children of two kinds: main processes of jobs, and orphans that came here through the
// subreaper setting. The latter match no job, and reaping them is all they need.
void LaunchSupervisor::reapChildren()
{
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
            // A job with a pidFd was taken over and reports its exit through that descriptor in
            // loop(). The break matters as well: mainProcessExited() may erase the entry the
            // iterator stands on.
            if (it->pid == pid && it->pidFd < 0) {
                mainProcessExited(it.key(), status);
                break;
            }
        }
    }
}

// Finds jobs whose main process is gone and whose group has emptied since. The labels are
// collected first because groupEmptied() may erase from m_jobs, which must not happen during the
// walk.
void LaunchSupervisor::checkGroups()
{
    QStringList emptied;
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        // Signal 0 sends nothing and just tests for members. Only ESRCH means the group is empty;
        // another error, such as EPERM, means that something is still there.
        if (it->pid == 0 && it->group > 0 && ::kill(-it->group, 0) != 0 && errno == ESRCH)
            emptied.append(it.key());
    }
    for (const QString& label : emptied)
        groupEmptied(label);
}

// Takes waiting clients until the queue is empty or the cap is reached. An accept error ends this
// turn too, and poll reports the listener again if clients remain.
void LaunchSupervisor::acceptConnections()
{
    while (static_cast<int>(m_connections.size()) < kMaxConnections) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // A second check besides the socket file's mode. The refused client gets no reply, just
        // the close, and the next one in the queue is tried.
        if (!peerIsSameUser(fd)) {
            ucred cred{};
            socklen_t len = sizeof cred;
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            logLine(QStringLiteral("orvane-launchd: refused a connection from uid %1 (pid %2)").arg(cred.uid).arg(cred.pid));
            ::close(fd);
            continue;
        }
        m_connections.push_back(Connection{fd, {}, {}, 0, false, Clock::now() + kConnectionIdleLimit});
    }
}

// Moves one connection as far as it goes without blocking: read up to the client's half-close, run
// the command, then send the reply. It is called again when poll reports more, and replying tells
// which half it is in. A finished or failed connection is left with fd -1 for loop() to remove.
void LaunchSupervisor::serviceConnection(Connection& c)
{
    if (c.fd < 0)
        return;
    if (!c.replying) {
        char buf[16 * 1024];
        ssize_t n;
        while ((n = ::read(c.fd, buf, sizeof buf)) > 0) {
            c.input.append(buf, n);
            // Stops at the first chunk past the limit, so a client that keeps sending costs at
            // most one extra 16 KiB buffer above it.
            if (static_cast<size_t>(c.input.size()) > LaunchProtocol::kMaxRequestBytes)
                break;
        }
        const bool tooLarge = static_cast<size_t>(c.input.size()) > LaunchProtocol::kMaxRequestBytes;
        // After the break above n is positive and errno is stale, so an oversized request must go
        // on to the refusal below.
        if (n < 0 && !tooLarge && (errno == EAGAIN || errno == EINTR))
            return;  // more to come
        if (n < 0 && !tooLarge) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        LaunchProtocol::Reply reply;
        // Reached at end of input or when the request is too large. A client that closes without
        // sending anything also lands here, as empty bytes do not decode.
        const auto args = tooLarge ? std::nullopt : LaunchProtocol::decodeRequest(c.input);
        reply = args ? handle(*args) : failure(kUsageStatus, QStringLiteral("launchctl: malformed request"));
        c.output = LaunchProtocol::encodeReply(reply);
        c.input.clear();
        c.replying = true;
        ::shutdown(c.fd, SHUT_RD);
    }
    // A send may take part of the reply. written remembers how far it got, and the next POLLOUT
    // resumes there. A client that has gone makes send fail without a SIGPIPE, and the connection
    // is simply closed.
    while (c.written < c.output.size()) {
        const ssize_t n = ::send(c.fd, c.output.constData() + c.written, static_cast<size_t>(c.output.size() - c.written), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            break;
        }
        c.written += n;
    }
    ::close(c.fd);
    c.fd = -1;
}

// Carries out kills and restarts that have come due. Both change fields of a job but do not add or
// erase entries, so walking m_jobs directly is fine.
void LaunchSupervisor::runTimers(Clock::time_point now)
{
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        Job& job = *it;
        // The time is cleared first, so SIGKILL is sent once. The job stays listed until its group
        // is seen to be empty, which groupEmptied() then handles.
        if (job.killAt && *job.killAt <= now) {
            job.killAt.reset();
            if (job.group > 0) {
                logLine(QStringLiteral("orvane-launchd: %1 did not exit in time; killing it").arg(it.key()));
                ::kill(-job.group, SIGKILL);
            }
        }
        // A restart waits for group 0: two runs of one job must not overlap, even when the first
        // has lost its main process.
        if (job.restartAt && *job.restartAt <= now && !job.removing && job.group == 0) {
            job.restartAt.reset();
            startJob(job);
        }
    }
}

// Begins the shutdown and returns; loop() then runs until the jobs are gone. A second TERM or INT
// changes nothing, so it cannot move the kill times.
void LaunchSupervisor::beginShutdown()
{
    if (m_stopping)
        return;
    m_stopping = true;
    // The listener goes first, together with its file, so that new clients do not connect to a
    // supervisor that is leaving. Connections already accepted are still served while jobs remain.
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(QFile::encodeName(LaunchProtocol::socketPath()).constData());
    }
    QStringList idle;
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        const auto killAfter = it->spec.exitTimeOut.count() > 0 ? it->spec.exitTimeOut : kShutdownKillAfter;
        stopJob(*it, killAfter);
        // Nothing runs here, so no exit will come to remove this job; it has to be dropped now or
        // the loop would wait for it forever. The removal itself waits until the walk is over.
        if (it->pid == 0 && it->group == 0)
            idle.append(it.key());
    }
    for (const QString& label : idle)
        m_jobs.remove(label);
    saveJobs();
}

// Starts one run and fills in the job's pid, group and report descriptor. A failure is not
// returned but kept in the job as lastError and kSpawnFailureStatus, and a keep-alive rule may
// still plan another try.
void LaunchSupervisor::startJob(Job& job)
{
    job.runs += 1;
    job.lastStart = Clock::now();
    job.setUpFailed = false;
    // Recorded before the run may start, so a supervisor killed at any moment leaves no run unrecorded.
    const JobSpawner::Outcome outcome = JobSpawner::spawn(job.spec, [&](pid_t pid) {
        // The child's pid doubles as its process group id, which is what the stop and kill paths
        // signal as -group. The identity adds the start time, by which a successor tells this
        // process from a later one with the same pid.
        job.pid = pid;
        job.group = pid;
        job.identity = ProcessInfo::identity(pid).value_or(ProcessInfo::Identity{});
        saveJobs();
    });
    // The run has begun, but its set-up may still fail; reportArrived() learns the result from
    // this descriptor.
    if (outcome.pid > 0) {
        job.reportFd = outcome.reportFd;
        return;
    }
    job.pid = 0;
    job.lastError = outcome.error;
    job.lastStatus = kSpawnFailureStatus;
    logSpawnError(job);
    scheduleRestartIfKept(job, W_EXITCODE(kSpawnFailureStatus, 0));
}

// A program that is missing stays missing: a kept-alive job retrying it says so once, not at every retry.
void LaunchSupervisor::logSpawnError(Job& job)
{
    if (job.lastError == job.loggedError)
        return;
    job.loggedError = job.lastError;
    logLine(QStringLiteral("orvane-launchd: %1: %2").arg(job.spec.label, job.lastError));
}

void LaunchSupervisor::reportArrived(const QString& label)
{
    auto it = m_jobs.find(label);
    if (it == m_jobs.end() || it->reportFd < 0)
        return;
    // An incomplete report leaves the descriptor open, and poll brings the job back here when
    // there is more to read.
    const JobSpawner::Report report = JobSpawner::readReport(it->reportFd, it->spec);
    if (!report.arrived)
        return;
    ::close(it->reportFd);
    it->reportFd = -1;
    // Clearing loggedError as well means that a later failure with the same text is logged again.
    if (report.error.isEmpty()) {
        it->lastError.clear();
        it->loggedError.clear();
        return;
    }
    // The child exits at once; its exit is reaped as usual and listed as a run that could not start.
    it->setUpFailed = true;
    it->lastError = report.error;
    logSpawnError(*it);
}

// The throttle counts from the last start, not from the exit. With a throttle of 10 s, a run
// started at 0 that ends at 3 restarts at 10, while one that ends at 25 restarts at once.
void LaunchSupervisor::scheduleRestartIfKept(Job& job, int waitStatus)
{
    if (job.removing || !job.spec.restartsAfter(waitStatus))
        return;
    // A job that keeps dying is started at most once per throttle interval.
    job.restartAt = std::max(Clock::now(), job.lastStart + m_settings.throttle);
}

// Asks the job's group to end and marks the job for removal, which groupEmptied() completes once
// the group is gone. With no group there is nothing to signal, and the callers drop the job
// themselves. A killAfter of zero sets no kill time.
void LaunchSupervisor::stopJob(Job& job, std::chrono::seconds killAfter)
{
    job.removing = true;
    job.restartAt.reset();
    if (job.group <= 0)
        return;
    // A supervisor taking over in the middle of this stop finishes it instead of keeping the job.
    saveJobs();
    ::kill(-job.group, SIGTERM);
    // The earlier time wins, so a repeated request cannot postpone a kill: stopped at 0 with 20 s
    // and again at 5 with 20 s, the job is still killed at 20.
    if (killAfter.count() > 0) {
        const auto at = Clock::now() + killAfter;
        job.killAt = job.killAt ? std::min(*job.killAt, at) : at;
    }
}

// The job ends with its process group, not with its main process: what the main process leaves behind is
// asked to stop, then killed after the exit timeout, before the job may run again or leave the list.
void LaunchSupervisor::mainProcessExited(const QString& label, std::optional<int> waitStatus)
{
    auto it = m_jobs.find(label);
    if (it == m_jobs.end())
        return;
    Job& job = *it;
    // The exit can be handled before the report, as signals come first in a turn. Without this
    // last read a failed set-up would be listed with the child's own exit status.
    if (job.reportFd >= 0)
        reportArrived(label);
    closeDescriptors(job);
    job.pid = 0;
    if (job.setUpFailed) {
        job.lastStatus = kSpawnFailureStatus;
        job.exitWaitStatus = W_EXITCODE(kSpawnFailureStatus, 0);
    } else if (waitStatus) {
        job.lastStatus = listedStatus(*waitStatus);
        job.exitWaitStatus = *waitStatus;
    } else {
        // Taken over from an earlier supervisor: how it ended is unknown, so it counts as unsuccessful.
        job.exitWaitStatus = W_EXITCODE(1, 0);
    }
    // Success means that other members outlived the main process. They have now been asked to
    // stop, and checkGroups() watches for the last one. Otherwise the group is already empty and
    // the job is finished at once.
    if (job.group > 0 && ::kill(-job.group, SIGTERM) == 0) {
        // A job being removed got its kill time, or deliberately none, from stopJob(), so it is
        // left alone here.
        if (!job.removing && job.spec.exitTimeOut.count() > 0) {
            const auto at = Clock::now() + job.spec.exitTimeOut;
            job.killAt = job.killAt ? std::min(*job.killAt, at) : at;
        }
        saveJobs();
        return;
    }
    groupEmptied(label);
}

// The one place where a run is truly over: a job marked for removal is erased, another may get a
// restart time. Since this can erase the entry, callers must not use a Job reference or iterator
// afterwards.
void LaunchSupervisor::groupEmptied(const QString& label)
{
    auto it = m_jobs.find(label);
    if (it == m_jobs.end())
        return;
    it->group = 0;
    it->killAt.reset();
    if (it->removing) {
        closeDescriptors(*it);
        m_jobs.erase(it);
    } else {
        scheduleRestartIfKept(*it, it->exitWaitStatus);
    }
    saveJobs();
}

// Setting -1 makes a second call harmless and tells the loop not to poll these. For a taken-over
// job it also means that its next run, a child of this process, is matched in reapChildren().
void LaunchSupervisor::closeDescriptors(Job& job)
{
    for (int* fd : {&job.reportFd, &job.pidFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// Jobs recorded by a supervisor that ended without stopping them (killed, or crashed) and whose main process
// still runs as that same process are taken over: listed, watched and stopped as if started here. The rest is
// dropped: a job whose process is gone would otherwise start again, as after a restart of the machine.
void LaunchSupervisor::adoptRecordedJobs()
{
    const QString path = m_folder + QStringLiteral("/jobs.plist");
    if (!QFile::exists(path))
        return;
    const Result<QVariant> plist = PropertyList::readFile(path);
    if (!plist || plist.value().typeId() != QMetaType::QVariantList) {
        logLine(QStringLiteral("orvane-launchd: ignoring an unreadable %1").arg(path));
        return;
    }
    for (const QVariant& entry : plist.value().toList()) {
        const QVariantMap record = entry.toMap();
        const Result<LaunchJobSpec> spec = LaunchJobSpec::fromPropertyList(record.value(QStringLiteral("Agent")));
        // Specs are parsed afresh from the stored agent dictionary. When two records carry the
        // same label, the first one taken over stays.
        if (!spec || m_jobs.contains(spec.value().label))
            continue;
        const ProcessInfo::Identity identity{pid_t(record.value(QStringLiteral("PID")).toLongLong()),
                                             record.value(QStringLiteral("StartSeconds")).toLongLong(),
                                             record.value(QStringLiteral("StartMicroseconds")).toLongLong()};
        // A job saved between runs has PID 0 and ends here. Excluding 1 matters as well: a group
        // signal is sent to -pid, and kill(-1) would reach every process this user may signal.
        if (identity.pid <= 1 || identity.startSeconds == 0)
            continue;
        // This descriptor is what loop() polls for the exit, because a process that is not our
        // child brings no SIGCHLD.
        const int pidFd = ProcessInfo::openIfSame(identity);
        if (pidFd < 0)
            continue;
        Job& job = m_jobs[spec.value().label];
        job.spec = spec.value();
        job.agent = record.value(QStringLiteral("Agent")).toMap();
        job.pid = identity.pid;
        // Signals go to the whole group, so the group is used only when the process leads it;
        // otherwise 0 keeps them from reaching processes that belong to someone else.
        job.group = ::getpgid(identity.pid) == identity.pid ? identity.pid : 0;
        job.identity = identity;
        job.pidFd = pidFd;
        job.runs = int(record.value(QStringLiteral("Runs")).toLongLong());
        job.lastStatus = int(record.value(QStringLiteral("LastStatus")).toLongLong());
        job.removing = record.value(QStringLiteral("Removing")).toBool();
        // The record has no start time on this clock, so the restart throttle counts from the
        // takeover.
        job.lastStart = Clock::now();
        if (job.removing && job.group > 0) {
            // Its stop was under way: the group was asked to end; it gets its exit timeout again from now.
            ::kill(-job.group, SIGTERM);
            if (job.spec.exitTimeOut.count() > 0)
                job.killAt = Clock::now() + job.spec.exitTimeOut;
        }
        logLine(QStringLiteral("orvane-launchd: took over %1 (pid %2)").arg(job.spec.label).arg(identity.pid));
    }
    // Rewrites the record at once, so entries that were not taken over are gone from it.
    saveJobs();
}

void LaunchSupervisor::saveJobs() const
{
    // After losing the place to another supervisor, the record is that one's.
    if (m_placeLost || m_quit)
        return;
    QVariantList records;
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        // The agent dictionary is stored as it was read, not the parsed spec, so that a successor
        // can pass it through the same parser. Start times are zeroed without a process, lest an
        // old identity be matched.
        records.append(QVariantMap{{QStringLiteral("Agent"), it->agent},
                                   {QStringLiteral("PID"), qint64(it->pid)},
                                   {QStringLiteral("StartSeconds"), it->pid > 0 ? it->identity.startSeconds : 0},
                                   {QStringLiteral("StartMicroseconds"), it->pid > 0 ? it->identity.startMicroseconds : 0},
                                   {QStringLiteral("Runs"), qint64(it->runs)},
                                   {QStringLiteral("LastStatus"), qint64(it->lastStatus)},
                                   {QStringLiteral("Removing"), it->removing}});
    }
    // QSaveFile replaces the old file at commit(), so a crash halfway leaves the previous record
    // readable.
    QSaveFile file(m_folder + QStringLiteral("/jobs.plist"));
    if (!file.open(QIODevice::WriteOnly) || file.write(PropertyList::toXml(records)) < 0 || !file.commit())
        logLine(QStringLiteral("orvane-launchd: cannot save %1: %2").arg(file.fileName(), file.errorString()));
}

// Dispatches on the verb and the exact number of arguments; anything else, an empty list included,
// gets the usage text. It runs inside the poll loop, so a command that waited for a job to end
// would hold up everything else.
LaunchProtocol::Reply LaunchSupervisor::handle(const QStringList& args)
{
    const QString verb = args.value(0);
    if (verb == QLatin1String("list") && args.size() == 1)
        return list();
    if (verb == QLatin1String("bootstrap") && args.size() == 3)
        return bootstrap(args[1], args[2]);
    if (verb == QLatin1String("bootout") && args.size() == 2)
        return bootout(args[1]);
    if (verb == QLatin1String("print") && args.size() == 2)
        return print(args[1]);
    if (verb == QLatin1String("enable") && args.size() == 2)
        return enable(args[1]);
    return failure(kUsageStatus, usage());
}

bool LaunchSupervisor::isOwnDomain(const QString& domain) const
{
    // For user id 1000 the one accepted domain is gui/1000.
    return domain == QStringLiteral("gui/%1").arg(::getuid());
}

// Returns the label, or nullopt with the error reply filled in for the caller to pass on.
std::optional<QString> LaunchSupervisor::labelOfTarget(const QString& target, LaunchProtocol::Reply& error) const
{
    // Splits at the second slash: gui/1000/com.example.a has slashes at 3 and 8, giving domain
    // gui/1000 and the rest as label. A bare gui/1000 has no second slash and is refused, while
    // further slashes stay part of the label.
    const qsizetype slash = target.indexOf(QLatin1Char('/'), target.indexOf(QLatin1Char('/')) + 1);
    const QString domain = slash > 0 ? target.left(slash) : target;
    const QString label = slash > 0 ? target.mid(slash + 1) : QString();
    if (!target.startsWith(QLatin1String("gui/")) || slash < 0 || label.isEmpty()) {
        error = failure(kUsageStatus, QStringLiteral("Unrecognized target specifier: %1\n%2").arg(target, usage()));
        return std::nullopt;
    }
    if (!isOwnDomain(domain)) {
        error = failure(kNoSuchServiceStatus, QStringLiteral("Domain %1 does not belong to this user").arg(domain));
        return std::nullopt;
    }
    return label;
}

// Loads an agent file and starts the job if its rules say so. The entry is added after the last
// check, so a refused request leaves m_jobs unchanged.
LaunchProtocol::Reply LaunchSupervisor::bootstrap(const QString& domain, const QString& path)
{
    if (!isOwnDomain(domain))
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: domain %1 does not belong to this user").arg(domain));
    if (m_stopping)
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: the supervisor is shutting down"));
    const Result<QVariant> plist = PropertyList::readFile(path, kMaxAgentBytes);
    if (!plist)
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: cannot read %1: %2").arg(path, plist.error().message()));
    const Result<LaunchJobSpec> spec = LaunchJobSpec::fromPropertyList(plist.value());
    if (!spec)
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: %1: %2").arg(path, spec.error().detail));
    const QString label = spec.value().label;
    if (m_jobs.contains(label))
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: service %1 already loaded").arg(label));
    // An override from enable wins over the agent's own setting, which counts only when the label
    // has no override.
    if (m_disabledOverrides.value(label, spec.value().disabled))
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: service %1 is disabled").arg(label));

    // The entry must exist before startJob(), whose spawn callback saves m_jobs and must find this
    // job in it.
    Job& job = m_jobs[label];
    job.spec = spec.value();
    job.agent = plist.value().toMap();
    if (job.spec.startsAtLoad())
        startJob(job);
    else
        saveJobs();
    // Success means loaded, not running: if the spawn failed, the job stays listed with
    // kSpawnFailureStatus and print shows the error.
    return {};
}

// Replies as soon as the stop is under way. While the group is still ending, the label stays
// loaded, print shows it as stopping, and a bootstrap of the same label is refused.
LaunchProtocol::Reply LaunchSupervisor::bootout(const QString& target)
{
    LaunchProtocol::Reply error;
    const auto label = labelOfTarget(target, error);
    if (!label)
        return error;
    auto it = m_jobs.find(*label);
    if (it == m_jobs.end())
        return failure(kBootoutFailedStatus, QStringLiteral("Boot-out failed: no service %1 is loaded").arg(*label));
    stopJob(*it, it->spec.exitTimeOut);
    // With nothing running, no exit will arrive to finish the removal, so it is done here.
    if (it->pid == 0 && it->group == 0) {
        closeDescriptors(*it);
        m_jobs.erase(it);
        saveJobs();
    }
    return {};
}

LaunchProtocol::Reply LaunchSupervisor::print(const QString& target)
{
    LaunchProtocol::Reply error;
    const auto label = labelOfTarget(target, error);
    if (!label)
        return error;
    auto it = m_jobs.find(*label);
    if (it == m_jobs.end())
        return failure(kNoSuchServiceStatus, QStringLiteral("Could not find service \"%1\" in domain for user gui: %2").arg(*label).arg(::getuid()));
    return LaunchProtocol::Reply{0, describe(target, *it), {}};
}

// Works for labels that are not loaded, as it must: a disabled agent cannot be loaded until this
// has been called. It starts nothing itself.
LaunchProtocol::Reply LaunchSupervisor::enable(const QString& target)
{
    LaunchProtocol::Reply error;
    const auto label = labelOfTarget(target, error);
    if (!label)
        return error;
    // A missing entry reads as true, so the first enable stores an explicit false that outweighs
    // the agent's own setting. Repeating it finds false and writes no file.
    if (m_disabledOverrides.value(*label, true)) {
        m_disabledOverrides.insert(*label, false);
        saveOverrides();
    }
    return {};
}

LaunchProtocol::Reply LaunchSupervisor::list() const
{
    QString out = QStringLiteral("PID\tStatus\tLabel\n");
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        const QString pid = it->pid > 0 ? QString::number(it->pid) : QStringLiteral("-");
        out += pid + QLatin1Char('\t') + QString::number(it->lastStatus) + QLatin1Char('\t') + it.key() + QLatin1Char('\n');
    }
    return LaunchProtocol::Reply{0, out, {}};
}

QString LaunchSupervisor::describe(const QString& target, const Job& job) const
{
    const LaunchJobSpec& s = job.spec;
    // A group left behind by its main process still counts for "stopping". Without a removal the
    // same job reads "not running", although its next run waits for that group.
    const bool anyProcess = job.pid > 0 || job.group > 0;
    const QString state = job.removing && anyProcess ? QStringLiteral("stopping")
        : job.pid > 0                                ? QStringLiteral("running")
                                                     : QStringLiteral("not running");
    QString out = target + QStringLiteral(" = {\n");
    const auto line = [&out](const QString& key, const QString& value) {
        out += QLatin1Char('\t') + key + QStringLiteral(" = ") + value + QLatin1Char('\n');
    };
    line(QStringLiteral("state"), state);
    line(QStringLiteral("program"), s.program);
    out += QStringLiteral("\targuments = {\n");
    for (const QString& a : s.arguments)
        out += QStringLiteral("\t\t") + a + QLatin1Char('\n');
    out += QStringLiteral("\t}\n");
    if (!s.workingDirectory.isEmpty())
        line(QStringLiteral("working directory"), s.workingDirectory);
    if (!s.standardOutPath.isEmpty())
        line(QStringLiteral("stdout path"), s.standardOutPath);
    if (!s.standardErrorPath.isEmpty())
        line(QStringLiteral("stderr path"), s.standardErrorPath);
    if (job.pid > 0)
        line(QStringLiteral("pid"), QString::number(job.pid));
    line(QStringLiteral("runs"), QString::number(job.runs));
    line(QStringLiteral("last exit status"), QString::number(job.lastStatus));
    if (!job.lastError.isEmpty())
        line(QStringLiteral("last spawn error"), job.lastError);
    line(QStringLiteral("keep alive"), QString::fromLatin1(keepAliveText(s.keepAlive)));
    line(QStringLiteral("exit timeout"), QString::number(s.exitTimeOut.count()));
    out += QStringLiteral("}\n");
    return out;
}

// Called once at start. True means disabled, and entries that are not booleans are skipped one by
// one without giving up the rest.
void LaunchSupervisor::loadOverrides()
{
    const QString path = m_folder + QStringLiteral("/overrides.plist");
    if (!QFile::exists(path))
        return;
    const Result<QVariant> plist = PropertyList::readFile(path);
    if (!plist || plist.value().typeId() != QMetaType::QVariantMap) {
        logLine(QStringLiteral("orvane-launchd: ignoring an unreadable %1").arg(path));
        return;
    }
    const QVariantMap map = plist.value().toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.value().typeId() == QMetaType::Bool)
            m_disabledOverrides.insert(it.key(), it.value().toBool());
    }
}

// Writes the complete map each time and swaps the file in at commit(). A failure is only logged,
// so the override then holds until this supervisor ends.
void LaunchSupervisor::saveOverrides() const
{
    QVariantMap map;
    for (auto it = m_disabledOverrides.begin(); it != m_disabledOverrides.end(); ++it)
        map.insert(it.key(), it.value());
    QSaveFile file(m_folder + QStringLiteral("/overrides.plist"));
    if (!file.open(QIODevice::WriteOnly) || file.write(PropertyList::toXml(map)) < 0 || !file.commit())
        logLine(QStringLiteral("orvane-launchd: cannot save %1: %2").arg(file.fileName(), file.errorString()));
}
