#include "platform/launch/JobSpawner.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr mode_t kJobUmask = 022;

// The step of the child's set-up that failed, sent back over the close-on-exec pipe with errno.
enum class Step : int { workingDirectory = 1, standardInput, standardOutput, standardError, execute };

struct ChildFailure {
    int step = 0;
    int error = 0;
};

// A null-terminated char* vector over owned byte strings, built before fork so the child only makes system calls.
class CStrings {
public:
    explicit CStrings(std::vector<QByteArray> items) : m_items(std::move(items))
    {
        for (const QByteArray& s : m_items)
            m_pointers.push_back(const_cast<char*>(s.constData()));
        m_pointers.push_back(nullptr);
    }
    char* const* data() const { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_items;
    std::vector<char*> m_pointers;
};

rlim_t systemOpenFilesCeiling()
{
    QFile f(QStringLiteral("/proc/sys/fs/nr_open"));
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const qint64 v = f.readAll().trimmed().toLongLong(&ok);
        if (ok && v > 0)
            return static_cast<rlim_t>(v);
    }
    return 1024 * 1024;
}

struct Limits {
    bool wanted = false;
    rlimit preferred{};   // what the file asks, capped by what the kernel allows at all
    rlimit fallback{};    // the same, capped by the current hard limit (for an account that may not raise it)
};

Limits openFilesLimits(const LaunchJobSpec& spec)
{
    Limits out;
    if (!spec.softNumberOfFiles && !spec.hardNumberOfFiles)
        return out;
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
        return out;
    out.wanted = true;
    const auto build = [&](rlim_t ceiling) {
        rlim_t hard = spec.hardNumberOfFiles ? static_cast<rlim_t>(*spec.hardNumberOfFiles) : current.rlim_max;
        hard = std::min(hard, ceiling);
        rlim_t soft = spec.softNumberOfFiles ? static_cast<rlim_t>(*spec.softNumberOfFiles) : current.rlim_cur;
        soft = std::min(soft, hard);
        return rlimit{soft, hard};
    };
    out.preferred = build(std::max(current.rlim_max, systemOpenFilesCeiling()));
    out.fallback = build(current.rlim_max);
    return out;
}

QString resolveProgram(const QString& program, const QMap<QString, QString>& environment)
{
    if (program.contains(QLatin1Char('/')))
        return program;
    const QString path = environment.value(QStringLiteral("PATH"), QString::fromLatin1(kDefaultPath));
    for (const QString& dir : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = dir + QLatin1Char('/') + program;
        if (::access(QFile::encodeName(candidate).constData(), X_OK) == 0)
            return candidate;
    }
    return {};
}

QString describe(const ChildFailure& failure, const LaunchJobSpec& spec)
{
    const QString reason = QString::fromLocal8Bit(std::strerror(failure.error));
    switch (static_cast<Step>(failure.step)) {
    case Step::workingDirectory:
        return QStringLiteral("cannot enter WorkingDirectory %1: %2").arg(spec.workingDirectory, reason);
    case Step::standardInput:
        return QStringLiteral("cannot open /dev/null: %1").arg(reason);
    case Step::standardOutput:
        return QStringLiteral("cannot open StandardOutPath %1: %2").arg(spec.standardOutPath, reason);
    case Step::standardError:
        return QStringLiteral("cannot open StandardErrorPath %1: %2").arg(spec.standardErrorPath, reason);
    case Step::execute:
        return QStringLiteral("cannot execute %1: %2").arg(spec.program, reason);
    }
    return reason;
}

[[noreturn]] void failInChild(int pipeFd, Step step)
{
    const ChildFailure failure{static_cast<int>(step), errno};
    ssize_t ignored = ::write(pipeFd, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// Opened without waiting: a FIFO nobody reads fails at once (ENXIO) instead of holding the run before exec.
// The program then gets an ordinary blocking descriptor.
int openOutput(const QByteArray& path)
{
    if (path.isEmpty())
        return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

void closeInheritedDescriptors(int keep)
{
    if (keep > 3)
        ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

} // namespace

void JobSpawner::resetSignalDispositions()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        if (::signal(sig, SIG_DFL) != SIG_ERR)
            continue;
        // The kernel's own sigaction layout (handler, flags, restorer, mask), as x86-64 and arm64 define it.
        struct {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            unsigned long mask;
        } byDefault{SIG_DFL, 0, nullptr, 0};
        ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof byDefault.mask);
    }
}

QMap<QString, QString> JobSpawner::baseEnvironment()
{
    QMap<QString, QString> env;
    env.insert(QStringLiteral("PATH"), QString::fromLatin1(kDefaultPath));
    const passwd* pw = ::getpwuid(::getuid());
    const auto fromEnvOr = [](const char* name, const char* fallback) {
        const QString v = qEnvironmentVariable(name);
        return v.isEmpty() ? QString::fromLocal8Bit(fallback ? fallback : "") : v;
    };
    env.insert(QStringLiteral("HOME"), fromEnvOr("HOME", pw ? pw->pw_dir : "/"));
    const QString user = pw ? QString::fromLocal8Bit(pw->pw_name) : fromEnvOr("USER", "");
    if (!user.isEmpty()) {
        env.insert(QStringLiteral("USER"), user);
        env.insert(QStringLiteral("LOGNAME"), user);
    }
    env.insert(QStringLiteral("SHELL"), fromEnvOr("SHELL", pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh"));
    const QString tmp = qEnvironmentVariable("TMPDIR");
    if (!tmp.isEmpty())
        env.insert(QStringLiteral("TMPDIR"), tmp);
    return env;
}

JobSpawner::Outcome JobSpawner::spawn(const LaunchJobSpec& spec, const std::function<void(pid_t)>& forked)
{
    QMap<QString, QString> environment = baseEnvironment();
    for (auto it = spec.environment.begin(); it != spec.environment.end(); ++it)
        environment.insert(it.key(), it.value());

    const QString executable = resolveProgram(spec.program, environment);
    if (executable.isEmpty())
        return {-1, QStringLiteral("cannot execute %1: %2").arg(spec.program, QString::fromLocal8Bit(std::strerror(ENOENT)))};

    std::vector<QByteArray> argv;
    for (const QString& a : spec.arguments)
        argv.push_back(a.toUtf8());
    std::vector<QByteArray> envp;
    for (auto it = environment.begin(); it != environment.end(); ++it)
        envp.push_back((it.key() + QLatin1Char('=') + it.value()).toUtf8());
    const CStrings argvC(std::move(argv));
    const CStrings envpC(std::move(envp));
    const QByteArray executableC = QFile::encodeName(executable);
    const QByteArray workingDirectory = QFile::encodeName(spec.workingDirectory);
    const QByteArray outPath = QFile::encodeName(spec.standardOutPath);
    const QByteArray errPath = QFile::encodeName(spec.standardErrorPath);
    const Limits limits = openFilesLimits(spec);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {-1, QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    // The child goes on only once the supervisor has recorded it: should the supervisor die first, the pipe
    // ends, and the child leaves before it has done anything, so no run exists that no record knows of.
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {-1, QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(err)))};
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        for (int fd : {report[0], report[1], go[0], go[1]})
            ::close(fd);
        return {-1, QStringLiteral("fork: %1").arg(QString::fromLocal8Bit(std::strerror(err)))};
    }
    if (pid == 0) {
        ::close(report[0]);
        ::close(go[1]);
        char goAhead = 0;
        ssize_t n;
        do {
            n = ::read(go[0], &goAhead, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1)
            ::_exit(127);
        ::close(go[0]);
        // Every job starts from the same state, whatever the supervisor was started from.
        resetSignalDispositions();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::umask(kJobUmask);
        ::setpgid(0, 0);
        if (::chdir(workingDirectory.isEmpty() ? "/" : workingDirectory.constData()) != 0)
            failInChild(report[1], Step::workingDirectory);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0)
            failInChild(report[1], Step::standardInput);
        const int out = openOutput(outPath);
        if (out < 0)
            failInChild(report[1], Step::standardOutput);
        const int err = openOutput(errPath);
        if (err < 0)
            failInChild(report[1], Step::standardError);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (limits.wanted && ::setrlimit(RLIMIT_NOFILE, &limits.preferred) != 0)
            ::setrlimit(RLIMIT_NOFILE, &limits.fallback);
        closeInheritedDescriptors(report[1]);
        ::execve(executableC.constData(), argvC.data(), envpC.data());
        failInChild(report[1], Step::execute);
    }

    // Set here as well as in the child, so a signal to the group can never miss a child that has not run yet.
    ::setpgid(pid, pid);
    ::close(report[1]);
    ::close(go[0]);
    if (forked)
        forked(pid);
    const char goAhead = 1;
    ssize_t ignored = ::write(go[1], &goAhead, 1);
    (void)ignored;
    ::close(go[1]);
    // The child may still be opening its files or entering its folder (a stale mount can hold it there for
    // good); the caller watches the report descriptor instead of waiting here.
    const int flags = ::fcntl(report[0], F_GETFL);
    ::fcntl(report[0], F_SETFL, flags | O_NONBLOCK);
    return {pid, {}, report[0]};
}

JobSpawner::Report JobSpawner::readReport(int reportFd, const LaunchJobSpec& spec)
{
    ChildFailure failure;
    ssize_t n;
    do {
        n = ::read(reportFd, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return {false, {}};
    if (n == static_cast<ssize_t>(sizeof failure))
        return {true, describe(failure, spec)};
    return {true, {}};
}
