/*
 * Starts programs with fork and execve, either waiting for them and collecting their output or
 * leaving them detached. Both entry points first build a ChildSetup holding every string and
 * descriptor the child needs, since the child must not allocate; execChild then wires up the
 * streams and replaces the process. A close-on-exec pipe carries the errno back if that fails, and
 * its end of file means success. The parent must therefore close its own write end before reading,
 * or it would wait for ever.
 */
#include "platform/proc/ProcessRunner.h"

#include "platform/core/PlatformLog.h"
#include "platform/core/ScopeGuard.h"

#include <QFile>
#include <QProcessEnvironment>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t readChunkSize = 64 * 1024;
// The parent learns the cause of a failed start from the error pipe, not from this status.
constexpr int execFailedStatus = 127;

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    // The self check matters: reset() would otherwise close the very descriptor that is about to
    // be taken over.
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Descriptors 0-2 are only ever the child's standard streams: a parent started with one of them closed would
// otherwise hand a pipe out under that number and the child's dup2 would clobber it.
int aboveStandardStreams(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    // Takes the lowest free number from 3 up, so descriptor 1 becomes 3 if that is free. The old
    // number is closed even if the copy fails, and -1 is then returned.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool makePipe(Fd& readEnd, Fd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Both ends get an owner before either is checked, so when moving one of them fails the other
    // is still closed.
    readEnd = Fd(aboveStandardStreams(fds[0]));
    writeEnd = Fd(aboveStandardStreams(fds[1]));
    return readEnd.valid() && writeEnd.valid();
}

Fd openDevNull(int flags) { return Fd(aboveStandardStreams(::open("/dev/null", flags | O_CLOEXEC))); }

pid_t waitForChild(pid_t pid, int* status)
{
    pid_t r;
    do {
        r = ::waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t readRetrying(int fd, void* buffer, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads up to size bytes until end of file.
size_t readFully(int fd, void* buffer, size_t size)
{
    size_t total = 0;
    while (total < size) {
        const ssize_t n = readRetrying(fd, static_cast<char*>(buffer) + total, size - total);
        if (n <= 0)
            break;
        total += size_t(n);
    }
    return total;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end this process; the signal is held back
// for this thread and a pending one consumed, so the write only answers EPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size)
{
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting belongs to the caller and must stay pending; only one
    // raised by this write is consumed below.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    // Saved because the signal calls below may change errno, and the caller tells EAGAIN from
    // EPIPE by it.
    const int error = errno;
    if (n < 0 && error == EPIPE && !alreadyPending) {
        const timespec zero{};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

// Everything the child needs, built before fork: after fork in a threaded process only async-signal-safe calls
// are allowed, so nothing is allocated there.
struct ChildSetup {
    QByteArray program;
    QByteArray workingDirectory;
    std::vector<QByteArray> argumentStorage;
    std::vector<char*> argv;
    std::vector<QByteArray> environmentStorage;
    std::vector<char*> envp;
    int standardInput = -1;    // -1: keep the parent's
    int standardOutput = -1;
    int standardError = -1;
    int errorReport = -1;      // close-on-exec pipe that receives errno when exec fails
};

// Searches the PATH the child will have, not the parent's, so an override in the options also
// decides which program is found. An empty result means not found.
QByteArray resolveProgram(const QString& program, const QProcessEnvironment& environment)
{
    if (program.isEmpty())
        return {};
    // A name with a slash is not checked here. The child changes folder before execve, so a
    // relative one is resolved against the requested working directory.
    if (program.contains(QLatin1Char('/')))
        return QFile::encodeName(program);
    const QString searchPath = environment.value(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    // Empty PATH entries, which a shell would read as the current folder, are skipped.
    for (const QString& folder : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QByteArray candidate = QFile::encodeName(folder + QLatin1Char('/') + program);
        if (::access(candidate.constData(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool prepare(ChildSetup& setup, const QString& program, const QStringList& arguments,
             const ProcessRunner::Options& options)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removals come first, so a name that is both unset and given a value ends up with the value.
    for (const QString& name : options.unsetEnvironment)
        environment.remove(name);
    for (auto it = options.environment.begin(); it != options.environment.end(); ++it)
        environment.insert(it.key(), it.value());

    setup.program = resolveProgram(program, environment);
    if (setup.program.isEmpty())
        return false;
    setup.workingDirectory = QFile::encodeName(options.workingDirectory);
    // The program sees the name as the caller wrote it in argv[0], not the path found through
    // PATH.
    setup.argumentStorage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments)
        setup.argumentStorage.push_back(argument.toLocal8Bit());
    // The pointers lead into argumentStorage, so they are gathered once it is complete, and it
    // must stay untouched until the child has called execve. The environment below follows the
    // same rule.
    for (QByteArray& argument : setup.argumentStorage)
        setup.argv.push_back(argument.data());
    // execve finds the end of both arrays by their null pointer.
    setup.argv.push_back(nullptr);
    for (const QString& name : environment.keys())
        setup.environmentStorage.push_back((name + QLatin1Char('=') + environment.value(name)).toLocal8Bit());
    for (QByteArray& entry : setup.environmentStorage)
        setup.envp.push_back(entry.data());
    setup.envp.push_back(nullptr);
    return true;
}

// Marks every descriptor from 3 up close-on-exec, so that nothing the parent opened without O_CLOEXEC (in this
// or any other thread, or inherited from its own parent) reaches the program. The error-report pipe stays usable
// until exec succeeds.
void markDescriptorsCloseOnExec()
{
    // Fails on kernels without the call or without this flag; the slower ways below then do the
    // same work.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        // Without /proc the open descriptors cannot be listed, so every possible number is tried;
        // fcntl merely fails on those not in use.
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    alignas(8) char buffer[4096];
    for (;;) {
        // The raw call fills a buffer on the stack, whereas opendir would allocate memory, which
        // is not allowed after fork.
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            int fd = 0;
            bool numeric = entry->d_name[0] != '\0';
            // Builds the number digit by digit, so "12" goes from 1 to 1 * 10 + 2 = 12. The
            // entries "." and ".." fail the digit test and are passed over.
            for (const char* c = entry->d_name; *c != '\0'; ++c) {
                if (*c < '0' || *c > '9') {
                    numeric = false;
                    break;
                }
                fd = fd * 10 + (*c - '0');
            }
            if (numeric && fd > 2 && fd != dir)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            // Records differ in length, so the step comes from the record itself.
            offset += entry->d_reclen;
        }
    }
    ::close(dir);
}

void useAsStandardStream(int fd, int target)
{
    if (fd < 0)
        return;
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. A real dup2 copy starts without it.
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

// Sends the errno as one raw int, the form execError expects. It leaves through _exit, so no exit
// handler runs in the child and no buffered output copied from the parent is written twice.
[[noreturn]] void reportAndExit(int errorReport, int error)
{
    if (errorReport >= 0) {
        ssize_t ignored;
        do {
            ignored = ::write(errorReport, &error, sizeof(error));
        } while (ignored < 0 && errno == EINTR);
    }
    ::_exit(execFailedStatus);
}

// Runs in the forked child. Async-signal-safe calls only.
[[noreturn]] void execChild(const ChildSetup& setup)
{
    // Blocked signals and ignored dispositions survive exec; the program starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &defaultAction, nullptr);
    }
    // The parent's pipe and /dev/null descriptors are all 3 or higher, so filling 0, 1 and 2 in
    // turn cannot overwrite a source still needed.
    useAsStandardStream(setup.standardInput, STDIN_FILENO);
    useAsStandardStream(setup.standardOutput, STDOUT_FILENO);
    useAsStandardStream(setup.standardError, STDERR_FILENO);
    // A folder that cannot be entered is reported like a failed exec, so the parent sees the
    // program as not started.
    if (!setup.workingDirectory.isEmpty() && ::chdir(setup.workingDirectory.constData()) != 0)
        reportAndExit(setup.errorReport, errno);
    // Comes after the streams are in place: their sources above 2 then close at exec while the
    // copies on 0 to 2 remain.
    markDescriptorsCloseOnExec();
    ::execve(setup.program.constData(), setup.argv.data(), setup.envp.data());
    // Reached only when execve failed, since a successful call does not return.
    reportAndExit(setup.errorReport, errno);
}

// Answers the errno the child reported, or 0 once exec succeeded (the close-on-exec pipe reached end of file).
int execError(int errorReadEnd)
{
    int error = 0;
    return readFully(errorReadEnd, &error, sizeof(error)) == sizeof(error) ? error : 0;
}

void logFailure(const QString& operation, const QString& program, int error)
{
    PlatformLog::error(operation, program + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

// Feeds the input and gathers the output in a single poll loop, then reaps the child. If the
// program cannot be found or started, the outcome comes back with started still false.
ProcessRunner::Outcome ProcessRunner::run(const QString& program, const QStringList& arguments,
                                          const Options& options)
{
    Outcome outcome;
    ChildSetup setup;
    if (!prepare(setup, program, arguments, options))
        return outcome;

    Fd errorRead, errorWrite, inRead, inWrite, outRead, outWrite, errRead, errWrite, devNullIn, devNullErr, devNullOut;
    if (!makePipe(errorRead, errorWrite) || !makePipe(outRead, outWrite)) {
        logFailure(QStringLiteral("ProcessRunner.run"), program, errno);
        return outcome;
    }
    // Without input the child reads end of file from /dev/null and never shares the parent's
    // standard input.
    if (!options.standardInput.isEmpty()) {
        if (!makePipe(inRead, inWrite))
            return outcome;
        setup.standardInput = inRead.get();
    } else {
        devNullIn = openDevNull(O_RDONLY);
        setup.standardInput = devNullIn.get();
    }
    setup.standardOutput = outWrite.get();
    if (options.discardStandardOutput) {
        devNullOut = openDevNull(O_WRONLY);
        setup.standardOutput = devNullOut.get();
    }
    // Merging takes the pipe itself and not the chosen standard output, so error text is still
    // captured when standard output is discarded. If none of the three options is set, standard
    // error gets its own pipe; if it is inherited, the field stays -1.
    if (options.mergeStandardError) {
        setup.standardError = outWrite.get();
    } else if (options.discardStandardError) {
        devNullErr = openDevNull(O_WRONLY);
        setup.standardError = devNullErr.get();
    } else if (!options.inheritStandardError) {
        if (!makePipe(errRead, errWrite))
            return outcome;
        setup.standardError = errWrite.get();
    }
    setup.errorReport = errorWrite.get();

    // Taken before fork, so the time needed to start the program counts towards the time-out.
    const auto startedAt = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        logFailure(QStringLiteral("ProcessRunner.run"), program, errno);
        return outcome;
    }
    if (pid == 0)
        execChild(setup);

    // Whatever happens below, the child is reaped before this returns.
    int status = 0;
    bool reaped = false;
    // Covers any exit that skips the waits below, such as an exception while output is being
    // appended; no zombie is left behind.
    ScopeGuard reap([&] {
        if (!reaped) {
            ::kill(pid, SIGKILL);
            waitForChild(pid, &status);
        }
    });
    // The child has its own copies by now. If the parent kept the write ends, the read ends would
    // never reach end of file; if it kept inRead, a child that stopped reading would never cause
    // EPIPE.
    errorWrite.reset();
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    devNullIn.reset();
    devNullOut.reset();
    devNullErr.reset();

    // The child exits by itself after reporting, so waiting is enough and no kill is needed.
    if (const int error = execError(errorRead.get()); error != 0) {
        waitForChild(pid, &status);
        reaped = true;
        return outcome;
    }
    outcome.started = true;

    // A blocking write of more input than the pipe can hold could stall the parent while the child
    // is itself stuck on a full output pipe. Only the parent's ends change; the child's ends keep
    // blocking as programs expect.
    for (const Fd* fd : {&inWrite, &outRead, &errRead}) {
        if (fd->valid())
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    qsizetype written = 0;
    char buffer[readChunkSize];
    while (inWrite.valid() || outRead.valid() || errRead.valid()) {
        int waitMilliseconds = -1;
        if (options.timeout) {
            const auto remaining = startedAt + *options.timeout - std::chrono::steady_clock::now();
            if (remaining <= std::chrono::steady_clock::duration::zero()) {
                outcome.timedOut = true;
                break;
            }
            // Rounded up, so 0.4 ms left waits 1 ms; rounding down to 0 would make the loop spin
            // until the deadline. Each turn computes the remainder afresh, so an interrupted poll
            // does not extend the limit.
            waitMilliseconds =
                int(std::chrono::ceil<std::chrono::milliseconds>(remaining).count());
        }
        pollfd fds[3];
        nfds_t count = 0;
        // Closed streams are left out and the rest move up, so a position in fds does not identify
        // a stream; the loop below compares descriptors instead.
        const auto watch = [&](const Fd& fd, short events) {
            if (fd.valid())
                fds[count++] = pollfd{fd.get(), events, 0};
        };
        watch(inWrite, POLLOUT);
        watch(outRead, POLLIN);
        watch(errRead, POLLIN);
        const int ready = ::poll(fds, count, waitMilliseconds);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            logFailure(QStringLiteral("ProcessRunner.run"), program, errno);
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == inWrite.get()) {
                // Continues where the last write stopped: if 65536 of 100000 bytes were taken, the
                // next call offers the remaining 34464.
                const ssize_t n = writeWithoutSigpipe(inWrite.get(), options.standardInput.constData() + written,
                                                      size_t(options.standardInput.size() - written));
                if (n > 0)
                    written += n;
                // A child that stops reading early (EPIPE) simply does not get the rest.
                if (written == options.standardInput.size() || (n < 0 && errno != EAGAIN))
                    inWrite.reset();
                continue;
            }
            // Both references are chosen before the read, because resetting the source afterwards
            // changes what the comparison would answer.
            Fd& source = fds[i].fd == outRead.get() ? outRead : errRead;
            QByteArray& sink = fds[i].fd == outRead.get() ? outcome.standardOutput : outcome.standardError;
            const ssize_t n = readRetrying(source.get(), buffer, sizeof(buffer));
            if (n > 0)
                sink.append(buffer, n);
            else if (n == 0 || errno != EAGAIN)
                source.reset();
        }
    }
    if (outcome.timedOut)
        ::kill(pid, SIGKILL);
    // Descriptors first: a grandchild holding the pipes must not keep this caller waiting after a time-out.
    inWrite.reset();
    outRead.reset();
    errRead.reset();
    waitForChild(pid, &status);
    // Disarms the guard; once the child is reaped its pid may be given to another process, which
    // must not be killed.
    reaped = true;
    // Sets the exit status or the signal, not both. A child killed for the time-out shows up with
    // SIGKILL, unless it had already ended by itself.
    if (WIFEXITED(status))
        outcome.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.terminatingSignal = WTERMSIG(status);
    return outcome;
}

// Forks twice, so the program is no child of the caller, who need not reap it. Of the options only
// the environment and the working directory count here; the streams come from the two paths.
// Returns the pid, or -1 if the program did not start.
pid_t ProcessRunner::spawnDetached(const QString& program, const QStringList& arguments, const Options& options,
                                   const QString& stdoutPath, const QString& stderrPath)
{
    ChildSetup setup;
    if (!prepare(setup, program, arguments, options))
        return -1;
    const auto openLog = [&](const QString& path) {
        if (path.isEmpty())
            return openDevNull(O_WRONLY);
        // Appends, so output from earlier runs is kept, and creates the file if needed, with the
        // mode reduced by the umask.
        return Fd(aboveStandardStreams(
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)));
    };
    Fd devNullIn = openDevNull(O_RDONLY);
    Fd out = openLog(stdoutPath);
    Fd err = openLog(stderrPath);
    if (!devNullIn.valid() || !out.valid() || !err.valid()) {
        logFailure(QStringLiteral("ProcessRunner.spawnDetached"), program, errno);
        return -1;
    }
    Fd pidRead, pidWrite, errorRead, errorWrite;
    if (!makePipe(pidRead, pidWrite) || !makePipe(errorRead, errorWrite)) {
        logFailure(QStringLiteral("ProcessRunner.spawnDetached"), program, errno);
        return -1;
    }
    setup.standardInput = devNullIn.get();
    setup.standardOutput = out.get();
    setup.standardError = err.get();
    setup.errorReport = errorWrite.get();

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        logFailure(QStringLiteral("ProcessRunner.spawnDetached"), program, errno);
        return -1;
    }
    if (intermediate == 0) {
        ::setsid();
        // _Fork skips the fork handlers, which are not safe to run in a child of a threaded process.
        const pid_t grandchild = ::_Fork();
        if (grandchild == 0)
            execChild(setup);
        // The intermediate process is the only one that learns the pid from fork, so it passes the
        // number back through a pipe before it exits.
        if (grandchild > 0) {
            ssize_t ignored;
            do {
                ignored = ::write(pidWrite.get(), &grandchild, sizeof(grandchild));
            } while (ignored < 0 && errno == EINTR);
        }
        ::_exit(grandchild > 0 ? 0 : 1);
    }
    pidWrite.reset();
    errorWrite.reset();
    int status = 0;
    // The intermediate process ends right after the second fork, so this wait is short. Its pid
    // message stays readable in the pipe after it has gone.
    waitForChild(intermediate, &status);
    pid_t grandchild = -1;
    // A short read means the second fork failed, as the pid is written only after it succeeds.
    if (readFully(pidRead.get(), &grandchild, sizeof(grandchild)) != sizeof(grandchild))
        return -1;
    // The pid arrives even when exec fails, so it is not returned until the error pipe has
    // confirmed the start.
    if (const int error = execError(errorRead.get()); error != 0) {
        logFailure(QStringLiteral("ProcessRunner.spawnDetached"), program, error);
        return -1;
    }
    return grandchild;
}
