#include "control/SystemService.h"

#include "control/EngineTable.h"
#include "platform/core/StrictText.h"
#include "platform/dispatch/Clock.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessInfo.h"
#include "records/EngineModel.h"
#include "records/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto shutdownWait = 30s;
constexpr auto shutdownPoll = 100ms;
constexpr auto jobRemovalPoll = 5ms;
constexpr std::size_t childRoom = 4096;
const QString operationName = QStringLiteral("stopAgent(_:agentName:)");

ProcessInfo::Identity asProcessInfo(const SystemService::ProcessIdentity& identity)
{
    return {identity.pid, qint64(identity.seconds), qint64(identity.microseconds)};
}

// Alive: the pid still names the process that was recorded. A zombie has ended.
bool isAlive(const SystemService::ProcessIdentity& identity)
{
    const std::optional<SystemService::ProcessIdentity> now = SystemService::processIdentity(identity.pid);
    return now && *now == identity;
}

// A process descriptor pinned to a signalled process, readable once it has ended; -1 when it already has.
struct ProcessWatch {
    explicit ProcessWatch(const SystemService::ProcessIdentity& p) : identity(p), fd(ProcessInfo::openIfSame(asProcessInfo(p))) {}
    ~ProcessWatch()
    {
        if (fd >= 0)
            ::close(fd);
    }
    ProcessWatch(ProcessWatch&& other) noexcept : identity(other.identity), fd(std::exchange(other.fd, -1)) {}
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    ProcessWatch& operator=(ProcessWatch&&) = delete;

    SystemService::ProcessIdentity identity;
    int fd;
};

void logUnconfirmed(const QString& why)
{
    Logger::error(QStringLiteral("Could not confirm shutdown: ") + why, operationName, __LINE__);
}

bool collect(const SystemService::ProcessIdentity& parent, std::vector<SystemService::ProcessIdentity>& into)
{
    const std::optional<SystemService::ProcessIdentity> current = SystemService::processIdentity(parent.pid);
    if (!current || !(*current == parent))
        return true;
    const std::vector<pid_t> children = ProcessInfo::children(parent.pid);
    if (children.size() >= childRoom) {
        // The list may have been cut; a stop must not miss a process.
        logUnconfirmed(QString::fromLocal8Bit(std::strerror(EIO)));
        return false;
    }
    for (const pid_t child : children) {
        if (child < 2)
            continue;
        const std::optional<SystemService::ProcessIdentity> identity = SystemService::processIdentity(child);
        if (!identity || identity->parent != std::uint32_t(parent.pid))
            continue;
        into.push_back(*identity);
        if (!collect(*identity, into))
            return false;
    }
    return true;
}

} // namespace

std::optional<SystemService::ProcessIdentity> SystemService::processIdentity(std::int32_t pid)
{
    if (pid <= 1)
        return std::nullopt;
    const std::optional<ProcessInfo::Identity> identity = ProcessInfo::identity(pid);
    const std::optional<pid_t> parent = ProcessInfo::parent(pid);
    if (!identity || !parent)
        return std::nullopt;
    return ProcessIdentity{pid, std::uint32_t(*parent), std::uint64_t(identity->startSeconds),
                           std::uint64_t(identity->startMicroseconds)};
}

std::optional<std::vector<SystemService::ProcessIdentity>> SystemService::descendants(const ProcessIdentity& identity)
{
    std::vector<ProcessIdentity> found;
    if (!collect(identity, found))
        return std::nullopt;
    return found;
}

bool SystemService::cwdIsDataFolder(std::int32_t pid, const EngineModel& record)
{
    const QString expected = QFileInfo(record.dbPath).canonicalFilePath();
    if (expected.isEmpty())
        return false;
    // The kernel's own answer first: lsof prints a name holding unusual characters in an escaped form.
    if (const QString cwd = ProcessInfo::workingDirectory(pid); !cwd.isEmpty())
        return QFileInfo(cwd).canonicalFilePath() == expected;
    const QString output = runCommand(Paths::lsof(), {QStringLiteral("-a"), QStringLiteral("-p"), QString::number(pid),
                                                      QStringLiteral("-d"), QStringLiteral("cwd"), QStringLiteral("-Fn")})
                               .value_or(QString());
    for (const QString& piece : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (piece.startsWith(QLatin1Char('n')) && QFileInfo(piece.mid(1)).canonicalFilePath() == expected)
            return true;
    }
    return false;
}

EngineError SystemService::stopServer(const EngineModel& record)
{
    removeStartingMarker(record);
    const std::optional<QString> label = EngineTable::agentLabel(record);
    if (!label)
        return EngineError::failed;
    return stopAgent(record, *label);
}

EngineError SystemService::stopAgent(const EngineModel& record, const QString& agentName)
{
    const EngineInfo* engine = EngineTable::find(record.type);
    if (!engine)
        return EngineError::failed;
    const QString target = QStringLiteral("gui/") + QString::number(::getuid()) + QLatin1Char('/') + agentName;

    // The job's process and everything below it. launchd may restart a crashed job at any moment, so the job is
    // looked at twice and any difference between the two looks ends the stop before anything is touched.
    std::vector<ProcessIdentity> processes;
    const LaunchdJobAnswer firstAnswer = askLaunchdJob(agentName);
    // Without an answer the job's processes cannot be collected, and a stop that misses them is no stop.
    if (!firstAnswer.asked)
        return EngineError::failed;
    const std::optional<LaunchdJobRow>& first = firstAnswer.row;
    std::optional<ProcessIdentity> jobProcess;
    if (first) {
        if (const std::optional<std::int32_t> pid = StrictText::int32(first->pid); pid && *pid >= 2)
            jobProcess = processIdentity(*pid);
    }
    if (jobProcess) {
        const std::optional<LaunchdJobRow> second = launchdJob(agentName);
        if (!second || second->pid != first->pid)
            return EngineError::failed;
        const std::optional<std::vector<ProcessIdentity>> below = descendants(*jobProcess);
        if (!below)
            return EngineError::failed;
        processes.push_back(*jobProcess);
        processes.insert(processes.end(), below->begin(), below->end());
    }

    // The process of the pid file, which a server started outside launchd leaves as its only trace. It is this
    // server's only when it works in this data folder.
    QFile pidFile(record.dbPath + QLatin1Char('/') + engine->pidFile);
    if (pidFile.open(QIODevice::ReadOnly)) {
        static const QRegularExpression lineBreak(QStringLiteral("\r\n|[\n\r\v\f\u0085\u2028\u2029]"));
        const QString firstLine = QString::fromUtf8(pidFile.readAll()).split(lineBreak).value(0);
        pidFile.close();
        const std::optional<std::int32_t> pid = StrictText::int32(firstLine);
        if (pid && *pid >= 2 && processStatus(record) == EngineStatus::running) {
            if (const std::optional<ProcessIdentity> identity = processIdentity(*pid)) {
                const bool listed = std::find(processes.begin(), processes.end(), *identity) != processes.end();
                if (!listed) {
                    if (!cwdIsDataFolder(*pid, record))
                        return EngineError::failed;
                    processes.push_back(*identity);
                }
            }
        }
    }

    static_cast<void>(runLaunchctl({QStringLiteral("bootout"), target}));

    const int signal = record.type.toLower() == QLatin1String("postgresql") ? SIGINT : SIGTERM;
    for (const ProcessIdentity& process : processes) {
        if (process.pid < 2)
            continue;
        // Checked against the start time through a descriptor of the process itself, so a pid taken over by
        // another process in the meantime is never signalled.
        if (ProcessInfo::signalIfSame(asProcessInfo(process), signal))
            continue;
        if (isAlive(process)) {
            logUnconfirmed(QStringLiteral("signal %1 to %2 was refused").arg(signal).arg(process.pid));
            return EngineError::failed;
        }
    }

    Clock& clock = Clock::current();
    const auto deadline = clock.uptime() + shutdownWait;
    if (runLaunchctl({QStringLiteral("list")}).status != 0)
        return EngineError::failed;
    // A descriptor of each signalled process wakes the wait the moment it ends, instead of at the next poll.
    std::vector<ProcessWatch> watches;
    for (const ProcessIdentity& p : processes) {
        if (p.pid >= 2)
            watches.emplace_back(p);
    }
    for (;;) {
        std::vector<int> running;
        for (const ProcessWatch& w : watches) {
            if (w.fd >= 0 && isAlive(w.identity))
                running.push_back(w.fd);
        }
        const bool anyAlive = std::any_of(processes.begin(), processes.end(),
                                          [](const ProcessIdentity& p) { return p.pid >= 2 && isAlive(p); });
        if (!anyAlive) {
            const LaunchdJobAnswer answer = askLaunchdJob(agentName);
            if (answer.asked && !answer.row)
                return EngineError::ok;
        }
        // Once the processes are gone, only the supervisor's own bookkeeping is left: look again soon.
        if (anyAlive)
            clock.sleepUnlessReadable(running, shutdownPoll);
        else
            clock.sleep(jobRemovalPoll);
        if (clock.uptime() >= deadline)
            return EngineError::failed;
        if (runLaunchctl({QStringLiteral("list")}).status != 0)
            return EngineError::failed;
    }
}
