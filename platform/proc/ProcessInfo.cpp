/*
 * Answers questions about processes by parsing the text and links under /proc, and signals or pins
 * a process after confirming it is still the expected one. Most queries pass through readStat,
 * which splits the stat line, and readLiveStat, which turns an ended process into nothing. An
 * identity pairs the pid with a start time worked out from the boot time and tick count, so a
 * reused pid normally compares unequal. The functions that take an identity open a pidfd first and
 * compare second, an order that must stay. Between calls only the boot time and the tick rate are
 * kept.
 */
#include "platform/proc/ProcessInfo.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The parts of /proc/<pid>/stat the product reads.
struct StatFields {
    QString command;
    char state = '?';
    pid_t parent = 0;
    quint64 startTicks = 0;
};

// A file that cannot be opened gives an empty array, not an error; readStat then finds no
// parentheses and answers nothing.
QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return file.readAll();   // /proc files report size 0, so read until end of file
}

QString procPath(pid_t pid, const char* leaf) { return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(leaf)); }

std::optional<StatFields> readStat(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const QByteArray stat = readProcFile(procPath(pid, "stat"));
    // The command name may itself hold blanks and ')': it runs from the first '(' to the last ')'.
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    // For "42 (a) b) S 7 ..." the cut after the last ')' leaves " S 7 ...", and simplified() drops
    // the leading blank so that fields[0] is "S" and fields[1] is "7". The command comes out as
    // "a) b".
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // fields[0] is field 3 (state) of proc(5); the start time is field 22.
    constexpr int stateIndex = 0, parentIndex = 1, startTimeIndex = 19;
    // Checked before any indexing: the start time sits at 22 - 3 = 19, so at least 20 fields are
    // needed.
    if (fields.size() <= startTimeIndex || fields[stateIndex].size() != 1)
        return std::nullopt;
    StatFields result;
    result.command = QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1));
    result.state = fields[stateIndex].at(0);
    bool parentOk = false, startOk = false;
    result.parent = pid_t(fields[parentIndex].toInt(&parentOk));
    result.startTicks = fields[startTimeIndex].toULongLong(&startOk);
    if (!parentOk || !startOk)
        return std::nullopt;
    return result;
}

bool isGone(const StatFields& fields) { return fields.state == 'Z' || fields.state == 'X' || fields.state == 'x'; }

std::optional<StatFields> readLiveStat(pid_t pid)
{
    auto fields = readStat(pid);
    if (!fields || isGone(*fields))
        return std::nullopt;
    return fields;
}

// Without a btime line this is 0, and the start times built on it then count from boot instead of
// from the epoch.
qint64 bootTimeSeconds()
{
    // Fixed for the life of the system, so read once.
    static const qint64 bootTime = [] {
        const QByteArray stat = readProcFile(QStringLiteral("/proc/stat"));
        for (const QByteArray& line : stat.split('\n')) {
            if (line.startsWith("btime "))
                return line.mid(6).trimmed().toLongLong();
        }
        return qint64(0);
    }();
    return bootTime;
}

QString readLink(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(encoded.constData(), target.data(), size_t(target.size()));
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // is treated as a failure; the longest path returned has 4095 bytes.
    if (n < 0 || n >= target.size())
        return {};
    return QFile::decodeName(target.left(n));
}

std::vector<pid_t> parsePids(const QByteArray& text)
{
    std::vector<pid_t> pids;
    for (const QByteArray& token : text.simplified().split(' ')) {
        bool ok = false;
        const int pid = token.toInt(&ok);
        if (ok && pid > 0)
            pids.push_back(pid_t(pid));
    }
    return pids;
}

} // namespace

std::optional<ProcessInfo::Identity> ProcessInfo::identity(pid_t pid)
{
    const auto fields = readLiveStat(pid);
    if (!fields)
        return std::nullopt;
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0)
        return std::nullopt;
    Identity identity;
    identity.pid = pid;
    // With a boot time of 1000, 12345 ticks and 100 ticks a second, this gives 1000 + 123 = 1123
    // seconds and 45 * 1000000 / 100 = 450000 microseconds. The multiplication must come before
    // the division, as 45 / 100 would be 0.
    identity.startSeconds = bootTimeSeconds() + qint64(fields->startTicks / quint64(ticksPerSecond));
    identity.startMicroseconds = qint64(fields->startTicks % quint64(ticksPerSecond)) * 1'000'000 / ticksPerSecond;
    return identity;
}

bool ProcessInfo::isAlive(pid_t pid) { return readLiveStat(pid).has_value(); }

std::optional<pid_t> ProcessInfo::parent(pid_t pid)
{
    const auto fields = readLiveStat(pid);
    if (!fields)
        return std::nullopt;
    return fields->parent;
}

std::vector<pid_t> ProcessInfo::children(pid_t pid)
{
    std::vector<pid_t> result;
    if (!isAlive(pid))
        return result;
    const QString tasks = procPath(pid, "task");
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    bool listed = false;
    // The kernel keeps a separate children file for each thread, so all of them are merged. A
    // thread may end between the listing and the open and is then skipped.
    for (const QString& thread : threads) {
        QFile file(tasks + QLatin1Char('/') + thread + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            continue;
        // One readable file is enough to rule out the slow scan below, even when it lists no
        // child.
        listed = true;
        for (pid_t child : parsePids(file.readAll())) {
            // A child can move to another thread's list when the thread that created it ends, so
            // it may turn up twice during the walk.
            if (isAlive(child) && std::find(result.begin(), result.end(), child) == result.end())
                result.push_back(child);
        }
    }
    if (listed)
        return result;
    // Kernels built without the children files: every process names its parent in its stat line.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t candidate = pid_t(entry.toInt(&numeric));
        if (!numeric)
            continue;
        const auto fields = readLiveStat(candidate);
        if (fields && fields->parent == pid)
            result.push_back(candidate);
    }
    return result;
}

// The link is read one level deep and passed on as the kernel gives it, including the " (deleted)"
// it appends once the file has been unlinked.
QString ProcessInfo::executablePath(pid_t pid) { return pid > 0 ? readLink(procPath(pid, "exe")) : QString(); }

QString ProcessInfo::workingDirectory(pid_t pid) { return pid > 0 ? readLink(procPath(pid, "cwd")) : QString(); }

// Uses readStat and not readLiveStat, so a zombie still has a name here although isAlive says
// false.
QString ProcessInfo::commandName(pid_t pid)
{
    const auto fields = readStat(pid);
    return fields ? fields->command : QString();
}

bool ProcessInfo::signalIfSame(const Identity& expected, int signal)
{
    if (expected.pid <= 0)
        return false;
    // The descriptor pins the process it was opened for: once the identity matches after opening it, the signal
    // cannot reach a process that later took over the pid.
    const int pidfd = int(::syscall(SYS_pidfd_open, expected.pid, 0));
    // ENOSYS means the kernel has no pidfds, and only then does the work go on without a
    // descriptor and signal by pid. Any other error, such as ESRCH for a process that has gone,
    // ends here.
    if (pidfd < 0 && errno != ENOSYS)
        return false;
    const auto current = identity(expected.pid);
    bool delivered = false;
    if (current && *current == expected) {
        if (pidfd >= 0)
            delivered = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
        else
            delivered = ::kill(expected.pid, signal) == 0;
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return delivered;
}

// Has no fallback for kernels without pidfds, because the descriptor itself is the result. The
// caller owns it and must close it.
int ProcessInfo::openIfSame(const Identity& expected)
{
    if (expected.pid <= 0)
        return -1;
    const int pidfd = int(::syscall(SYS_pidfd_open, expected.pid, 0));
    if (pidfd < 0)
        return -1;
    const auto current = identity(expected.pid);
    if (!current || !(*current == expected)) {
        ::close(pidfd);
        return -1;
    }
    return pidfd;
}
