#include "platform/launch/LaunchSupervisor.h"

#include "platform/launch/JobSpawner.h"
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

constexpr int kMaxConnections = 64;
constexpr auto kConnectionIdleLimit = std::chrono::seconds(10);
// A job whose ExitTimeOut is zero is never killed by a bootout, but the supervisor's own shutdown must end.
constexpr auto kShutdownKillAfter = std::chrono::seconds(20);
// What a run that could not start lists as its status (the configuration-error exit code).
constexpr int kSpawnFailureStatus = 78;
constexpr int kUsageStatus = 64;
constexpr int kBootstrapFailedStatus = 5;
constexpr int kNoSuchServiceStatus = 113;
constexpr int kBootoutFailedStatus = 3;

void logLine(const QString& text)
{
    const QByteArray line = text.toLocal8Bit() + '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size()));
    (void)ignored;
}

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

LaunchProtocol::Reply failure(int status, const QString& message)
{
    return LaunchProtocol::Reply{status, {}, message + QLatin1Char('\n')};
}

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

LaunchSupervisor::~LaunchSupervisor()
{
    for (const Connection& c : m_connections)
        ::close(c.fd);
    for (int fd : {m_listenFd, m_signalFd, m_pidFd, m_settings.readyFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool LaunchSupervisor::peerIsSameUser(int socketFd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

int LaunchSupervisor::run()
{
    ::setsid();  // fails harmlessly when the starter already made us a session of our own
    m_folder = LaunchProtocol::folder();
    if (!takePidFile())
        return 2;

    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT})
        sigaddset(&handled, sig);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    m_signalFd = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    if (m_signalFd < 0) {
        logLine(QStringLiteral("orvane-launchd: signalfd: %1").arg(errnoText(errno)));
        return 1;
    }
    // Servers that daemonise leave orphans; they must be reaped here rather than become zombies elsewhere.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    if (!listenOnSocket())
        return 1;
    loadOverrides();
    if (m_settings.readyFd >= 0) {
        const char ready = 1;
        ssize_t ignored = ::write(m_settings.readyFd, &ready, 1);
        (void)ignored;
        ::close(m_settings.readyFd);
        m_settings.readyFd = -1;
    }
    loop();
    return 0;
}

bool LaunchSupervisor::takePidFile()
{
    const QByteArray path = QFile::encodeName(LaunchProtocol::pidFilePath());
    m_pidFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_pidFd < 0) {
        logLine(QStringLiteral("orvane-launchd: cannot open %1: %2").arg(QString::fromLocal8Bit(path), errnoText(errno)));
        return false;
    }
    int rc;
    do {
        rc = ::flock(m_pidFd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        char buf[32] = {};
        ssize_t n = ::pread(m_pidFd, buf, sizeof buf - 1, 0);
        const QString other = n > 0 ? QString::fromLatin1(buf, static_cast<qsizetype>(n)).trimmed() : QStringLiteral("?");
        logLine(err == EWOULDBLOCK ? QStringLiteral("orvane-launchd: already running (pid %1)").arg(other)
                                   : QStringLiteral("orvane-launchd: cannot lock the pid file: %1").arg(errnoText(err)));
        return false;
    }
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    if (::ftruncate(m_pidFd, 0) != 0 || ::pwrite(m_pidFd, pid.constData(), static_cast<size_t>(pid.size()), 0) != pid.size()) {
        logLine(QStringLiteral("orvane-launchd: cannot write the pid file: %1").arg(errnoText(errno)));
        return false;
    }
    return true;
}

bool LaunchSupervisor::listenOnSocket()
{
    const QByteArray path = QFile::encodeName(LaunchProtocol::socketPath());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path) {
        logLine(QStringLiteral("orvane-launchd: socket path too long: %1").arg(QString::fromLocal8Bit(path)));
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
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
    const int err = errno;
    ::umask(old);
    if (rc != 0 || ::listen(m_listenFd, kMaxConnections) != 0) {
        logLine(QStringLiteral("orvane-launchd: cannot listen on %1: %2")
                    .arg(QString::fromLocal8Bit(path), errnoText(rc != 0 ? err : errno)));
        return false;
    }
    return true;
}

void LaunchSupervisor::loop()
{
    while (!(m_stopping && m_jobs.isEmpty())) {
        std::vector<pollfd> fds;
        fds.push_back({m_signalFd, POLLIN, 0});
        fds.push_back({m_listenFd, static_cast<short>(m_listenFd >= 0 ? POLLIN : 0), 0});
        for (const Connection& c : m_connections)
            fds.push_back({c.fd, static_cast<short>(c.replying ? POLLOUT : POLLIN), 0});
        const int rc = ::poll(fds.data(), fds.size(), pollTimeoutMs(Clock::now()));
        if (rc < 0 && errno != EINTR) {
            logLine(QStringLiteral("orvane-launchd: poll: %1").arg(errnoText(errno)));
            return;
        }
        if (rc > 0) {
            if (fds[0].revents)
                drainSignals();
            if (fds[1].revents && m_listenFd >= 0)
                acceptConnections();
            // Connections accepted just now are not in fds; they are served on the next turn.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents)
                    serviceConnection(m_connections[i - 2]);
            }
        }
        const auto now = Clock::now();
        for (Connection& c : m_connections) {
            if (now >= c.deadline && c.fd >= 0) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(m_connections, [](const Connection& c) { return c.fd < 0; });
        runTimers(now);
    }
}

int LaunchSupervisor::pollTimeoutMs(Clock::time_point now) const
{
    std::optional<Clock::time_point> next;
    const auto consider = [&](const std::optional<Clock::time_point>& t) {
        if (t && (!next || *t < *next))
            next = t;
    };
    for (const Job& job : m_jobs) {
        consider(job.restartAt);
        consider(job.killAt);
    }
    for (const Connection& c : m_connections)
        consider(c.deadline);
    if (!next)
        return -1;
    if (*next <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

void LaunchSupervisor::drainSignals()
{
    signalfd_siginfo info{};
    bool reap = false;
    while (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD)
            reap = true;
        else
            beginShutdown();
    }
    // Signals coalesce, so one notice may stand for many exits: always reap until nothing is left.
    if (reap)
        reapChildren();
}

void LaunchSupervisor::reapChildren()
{
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
            if (it->pid == pid) {
                jobExited(it.key(), status);
                break;
            }
        }
    }
}

void LaunchSupervisor::acceptConnections()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (!peerIsSameUser(fd)) {
            ucred cred{};
            socklen_t len = sizeof cred;
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            logLine(QStringLiteral("orvane-launchd: refused a connection from uid %1 (pid %2)").arg(cred.uid).arg(cred.pid));
            ::close(fd);
            continue;
        }
        if (static_cast<int>(m_connections.size()) >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        m_connections.push_back(Connection{fd, {}, {}, 0, false, Clock::now() + kConnectionIdleLimit});
    }
}

void LaunchSupervisor::serviceConnection(Connection& c)
{
    if (c.fd < 0)
        return;
    if (!c.replying) {
        char buf[16 * 1024];
        ssize_t n;
        while ((n = ::read(c.fd, buf, sizeof buf)) > 0) {
            c.input.append(buf, n);
            if (static_cast<size_t>(c.input.size()) > LaunchProtocol::kMaxRequestBytes)
                break;
        }
        const bool tooLarge = static_cast<size_t>(c.input.size()) > LaunchProtocol::kMaxRequestBytes;
        if (n < 0 && !tooLarge && (errno == EAGAIN || errno == EINTR))
            return;  // more to come
        if (n < 0 && !tooLarge) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        LaunchProtocol::Reply reply;
        const auto args = tooLarge ? std::nullopt : LaunchProtocol::decodeRequest(c.input);
        reply = args ? handle(*args) : failure(kUsageStatus, QStringLiteral("launchctl: malformed request"));
        c.output = LaunchProtocol::encodeReply(reply);
        c.input.clear();
        c.replying = true;
        ::shutdown(c.fd, SHUT_RD);
    }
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

void LaunchSupervisor::runTimers(Clock::time_point now)
{
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        Job& job = *it;
        if (job.killAt && *job.killAt <= now) {
            job.killAt.reset();
            if (job.pid > 0) {
                logLine(QStringLiteral("orvane-launchd: %1 did not exit in time; killing it").arg(it.key()));
                ::kill(-job.pid, SIGKILL);
            }
        }
        if (job.restartAt && *job.restartAt <= now && !job.removing) {
            job.restartAt.reset();
            startJob(job);
        }
    }
}

void LaunchSupervisor::beginShutdown()
{
    if (m_stopping)
        return;
    m_stopping = true;
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(QFile::encodeName(LaunchProtocol::socketPath()).constData());
    }
    QStringList idle;
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        const auto killAfter = it->spec.exitTimeOut.count() > 0 ? it->spec.exitTimeOut : kShutdownKillAfter;
        stopJob(*it, killAfter);
        if (it->pid == 0)
            idle.append(it.key());
    }
    for (const QString& label : idle)
        m_jobs.remove(label);
}

void LaunchSupervisor::startJob(Job& job)
{
    job.runs += 1;
    job.lastStart = Clock::now();
    const JobSpawner::Outcome outcome = JobSpawner::spawn(job.spec);
    if (outcome.pid > 0) {
        job.pid = outcome.pid;
        job.lastError.clear();
        return;
    }
    job.pid = 0;
    job.lastError = outcome.error;
    job.lastStatus = kSpawnFailureStatus;
    logLine(QStringLiteral("orvane-launchd: %1: %2").arg(job.spec.label, outcome.error));
    scheduleRestartIfKept(job, W_EXITCODE(kSpawnFailureStatus, 0));
}

void LaunchSupervisor::scheduleRestartIfKept(Job& job, int waitStatus)
{
    if (job.removing || !job.spec.restartsAfter(waitStatus))
        return;
    // A job that keeps dying is started at most once per throttle interval.
    job.restartAt = std::max(Clock::now(), job.lastStart + m_settings.throttle);
}

void LaunchSupervisor::stopJob(Job& job, std::chrono::seconds killAfter)
{
    job.removing = true;
    job.restartAt.reset();
    if (job.pid <= 0)
        return;
    ::kill(-job.pid, SIGTERM);
    if (killAfter.count() > 0) {
        const auto at = Clock::now() + killAfter;
        job.killAt = job.killAt ? std::min(*job.killAt, at) : at;
    }
}

void LaunchSupervisor::jobExited(const QString& label, int waitStatus)
{
    auto it = m_jobs.find(label);
    if (it == m_jobs.end())
        return;
    it->pid = 0;
    it->killAt.reset();
    it->lastStatus = listedStatus(waitStatus);
    if (it->removing) {
        m_jobs.erase(it);
        return;
    }
    scheduleRestartIfKept(*it, waitStatus);
}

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
    return domain == QStringLiteral("gui/%1").arg(::getuid());
}

std::optional<QString> LaunchSupervisor::labelOfTarget(const QString& target, LaunchProtocol::Reply& error) const
{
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

LaunchProtocol::Reply LaunchSupervisor::bootstrap(const QString& domain, const QString& path)
{
    if (!isOwnDomain(domain))
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: domain %1 does not belong to this user").arg(domain));
    if (m_stopping)
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: the supervisor is shutting down"));
    const Result<QVariant> plist = PropertyList::readFile(path);
    if (!plist)
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: cannot read %1: %2").arg(path, plist.error().message()));
    const Result<LaunchJobSpec> spec = LaunchJobSpec::fromPropertyList(plist.value());
    if (!spec)
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: %1: %2").arg(path, spec.error().detail));
    const QString label = spec.value().label;
    if (m_jobs.contains(label))
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: service %1 already loaded").arg(label));
    if (m_disabledOverrides.value(label, spec.value().disabled))
        return failure(kBootstrapFailedStatus, QStringLiteral("Bootstrap failed: service %1 is disabled").arg(label));

    Job& job = m_jobs[label];
    job.spec = spec.value();
    if (job.spec.startsAtLoad())
        startJob(job);
    return {};
}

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
    if (it->pid == 0)
        m_jobs.erase(it);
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

LaunchProtocol::Reply LaunchSupervisor::enable(const QString& target)
{
    LaunchProtocol::Reply error;
    const auto label = labelOfTarget(target, error);
    if (!label)
        return error;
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
    const QString state = job.pid > 0 ? (job.removing ? QStringLiteral("stopping") : QStringLiteral("running"))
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

void LaunchSupervisor::saveOverrides() const
{
    QVariantMap map;
    for (auto it = m_disabledOverrides.begin(); it != m_disabledOverrides.end(); ++it)
        map.insert(it.key(), it.value());
    QSaveFile file(m_folder + QStringLiteral("/overrides.plist"));
    if (!file.open(QIODevice::WriteOnly) || file.write(PropertyList::toXml(map)) < 0 || !file.commit())
        logLine(QStringLiteral("orvane-launchd: cannot save %1: %2").arg(file.fileName(), file.errorString()));
}
