/*
 * Brings a recorded server up and reports how far it got. After the running check and the
 * preparation of the data folder, the size of the startup log is noted, the launch agent is
 * written and loaded through launchctl, and polling goes on until the server's own process listens
 * on its port. PostgreSQL has its own wait and a second way to start; Redis must also answer a
 * PING. A server that is alive but slow gives readinessTimedOut and is left running, while a
 * failed agent is stopped. The log size must be taken before the launch, because only later text
 * may explain a failure.
 */
#include "control/SystemService.h"

#include "control/ElasticsearchService.h"
#include "control/EngineDiagnostics.h"
#include "control/EngineTable.h"
#include "control/MariaDBService.h"
#include "control/MongoDBService.h"
#include "control/MySQLService.h"
#include "control/PostgresService.h"
#include "control/RedisService.h"
#include "platform/core/StrictText.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/FolderWatch.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The most that is read from the end of a startup log, so that a huge log doesn't slow down the
// diagnosis.
constexpr qint64 logWindowBytes = 65536;
// Each wait has a total limit and a usual pause between looks; where a loop goes through
// pollAfter, its first pauses are shorter.
constexpr auto unloadWait = 10s;
constexpr auto unloadPoll = 100ms;
constexpr auto readinessWait = 60s;
constexpr auto readinessPoll = 150ms;
constexpr auto pidFileWait = 3s;
constexpr auto pidFilePoll = 100ms;
// A check costs well under a millisecond (no process is started for it), so the first seconds of a wait look
// often: a server that comes up at once is seen at once; a slow one is then looked at at the usual pace.
constexpr auto quickPoll = 10ms;
constexpr auto quickPollWindow = 2s;

// After 1.9 s of a readiness wait the next pause is 10 ms; from 2 s on it is the usual 150 ms.
std::chrono::nanoseconds pollAfter(std::chrono::nanoseconds waited, std::chrono::nanoseconds usual)
{
    return waited < quickPollWindow ? std::chrono::nanoseconds(quickPoll) : usual;
}

// The launchd domain of the user's login session: user id 501 gives "gui/501", and a job in it is
// "gui/501/" plus its label.
QString domain() { return QStringLiteral("gui/") + QString::number(::getuid()); }

// No value means the file couldn't be opened; an empty string means it held nothing but white
// space.
std::optional<QString> trimmedFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll()).trimmed();
}

// Why launchd could not run the job's program at all (a missing program, a folder it cannot enter), as its
// "print" tells; nothing when the program ran.
std::optional<QString> spawnError(const QString& label)
{
    const SystemService::LaunchctlResult printed = SystemService::runLaunchctl({QStringLiteral("print"), domain() + QLatin1Char('/') + label});
    // The leading tab belongs to the key, so only a line indented by exactly one tab matches, and
    // the rest of that line is returned.
    static const QString key = QStringLiteral("\tlast spawn error = ");
    for (const QString& line : printed.standardOutput.split(QLatin1Char('\n'))) {
        if (line.startsWith(key))
            return line.mid(key.size());
    }
    return std::nullopt;
}

bool isRunning(const EngineModel& record, const QString& pidFile)
{
    return SystemService::pidFileStatus(record, record.dbPath + QLatin1Char('/') + pidFile) == EngineStatus::running;
}

// Failed means that no live server showed up in the pid file within 3 seconds, or that it died
// later; startPostgres then tries its other way. A timeout means the server is alive but not ready
// after 60 seconds, and must not lead to a second start.
EngineError waitForPostgres(const EngineModel& record, int port)
{
    // The pid file comes first, measured on the wall clock; the port follows on the readiness clock.
    Clock& clock = Clock::current();
    const QString pidFile = record.dbPath + QStringLiteral("/postmaster.pid");
    // Watched before the first look, so a pid file written in between still wakes the wait.
    FolderWatch watch(record.dbPath);
    // Without a descriptor the list is empty and the loops depend on their timed pauses alone.
    const std::vector<int> woken = watch.descriptor() >= 0 ? std::vector<int>{watch.descriptor()} : std::vector<int>{};
    const QDateTime until = clock.now().addMSecs(std::chrono::milliseconds(pidFileWait).count());
    bool running = SystemService::pidFileStatus(record, pidFile) == EngineStatus::running;
    while (!running && clock.now() < until) {
        // The events are consumed after a wake-up; a descriptor left readable would end the next
        // pause at once and turn the loop into a busy one.
        if (clock.sleepUnlessReadable(woken, pidFilePoll))
            watch.drain();
        running = SystemService::pidFileStatus(record, pidFile) == EngineStatus::running;
    }
    if (!running)
        return EngineError::failed;
    // The pid file is written before the server listens, and the server listens before it accepts connections
    // (until then it answers "the database system is starting up"): ok needs the listener and, from version 10
    // on, the status line the server adds to its pid file saying that it accepts connections.
    const bool writesStatus = record.version.section(QLatin1Char('.'), 0, 0).toInt() >= 10;
    const auto begun = clock.uptime();
    const auto deadline = begun + readinessWait;
    for (;;) {
        const std::optional<QString> content = trimmedFile(pidFile);
        const QString pid = content ? content->section(QLatin1Char('\n'), 0, 0).trimmed() : QString();
        // Index 7 is the eighth line. While the file is shorter the state is empty, which keeps
        // version 16.2 waiting; version 9.6 has major number 9 and skips this test.
        const QString state = content ? content->section(QLatin1Char('\n'), 7, 7).trimmed() : QString();
        const bool accepting = !writesStatus || state == QLatin1String("ready") || state == QLatin1String("standby");
        if (!pid.isEmpty() && accepting && !SystemService::listeningAddresses(pid, port).isEmpty())
            return EngineError::ok;
        // Readiness is tested first, then life, then the deadline, so a server that becomes ready
        // at the last moment still counts as ok, and a dead one is reported at once instead of
        // after the full wait.
        if (SystemService::pidFileStatus(record, pidFile) != EngineStatus::running)
            return EngineError::failed;
        if (clock.uptime() >= deadline)
            return EngineError::readinessTimedOut;
        // The server rewrites its pid file once it accepts connections; that wakes the wait too.
        if (clock.sleepUnlessReadable(woken, pollAfter(clock.uptime() - begun, pidFilePoll)))
            watch.drain();
    }
}

// Tries the launch agent first and PostgresService::startWithPgCtl second. Only a failure leads to
// the second way. After a timeout the first server still owns the data folder, so a marker is
// written for it and the timeout is returned.
EngineError startPostgres(const EngineModel& record, int port)
{
    if (isRunning(record, QStringLiteral("postmaster.pid")))
        return EngineError::ok;
    // This comes after the running check, so a pid file that a live server of this record still
    // uses is not touched.
    PostgresService::removeStalePidFile(record);
    const std::optional<QString> label = PostgresService::writeLaunchAgentPlist(record);
    if (!label)
        return EngineError::failed;
    if (SystemService::bootstrapAgent(record, *label) == EngineError::ok) {
        const EngineError waited = waitForPostgres(record, port);
        if (waited == EngineError::readinessTimedOut)
            SystemService::writeStartingMarker(record, *label, std::nullopt);
        if (waited != EngineError::failed)
            return waited;
    }
    // The agent has to go before the second attempt, or launchd's server and the new one could
    // compete for the same data folder and port.
    static_cast<void>(SystemService::stopAgent(record, *label));
    return PostgresService::startWithPgCtl(record);
}

} // namespace

// A server that is already running is neither prepared nor started again. For Redis a live process
// isn't enough: if it doesn't answer, the result is readinessTimedOut, not a second launch.
EngineError SystemService::start(const EngineModel& record)
{
    if (processStatus(record) == EngineStatus::running) {
        if (record.type.toLower() == QLatin1String("redis"))
            return isRedisReady(record) ? EngineError::ok : EngineError::readinessTimedOut;
        return EngineError::ok;
    }
    // An error here ends the start, so no server is launched on a folder that couldn't be
    // prepared.
    const EngineError prepared = prepareDataFolder(record);
    if (prepared != EngineError::ok)
        return prepared;
    return startWithPortDiagnosis(record);
}

// Redis and MongoDB need no more than an existing folder; the other types have an initialization
// step of their own. An unknown type fails here, before anything is launched.
EngineError SystemService::prepareDataFolder(const EngineModel& record)
{
    const QString type = record.type.toLower();
    if (type == QLatin1String("postgresql"))
        return PostgresService::initializeDataFolder(record);
    if (type == QLatin1String("mysql"))
        return MySQLService::initializeDataFolder(record);
    if (type == QLatin1String("mariadb"))
        return MariaDBService::initializeDataFolder(record);
    if (type == QLatin1String("elasticsearch"))
        return ElasticsearchService::initializeDataFolder(record);
    if (type == QLatin1String("redis") || type == QLatin1String("mongodb")) {
        return ensureDataFolder(record) ? EngineError::ok : EngineError::failed;
    }
    return EngineError::failed;
}

// Changes failed or readinessTimedOut into portInUse when the log text added by this attempt names
// a taken port. Other results, such as invalidPort, pass through unchanged, and without a log path
// there is no diagnosis.
EngineError SystemService::startWithPortDiagnosis(const EngineModel& record)
{
    const std::optional<QString> log = EngineDiagnostics::startupLogPath(record);
    // Measured before the launch, so that an "address already in use" from an earlier attempt
    // isn't blamed on this one. A log that doesn't exist yet counts as size 0.
    const qint64 since = log ? std::max<qint64>(QFileInfo(*log).size(), 0) : 0;
    const EngineError result = startServer(record);
    if ((result == EngineError::failed || result == EngineError::readinessTimedOut) && log
        && startupLogNamesTakenPort(*log, since))
        return EngineError::portInUse;
    return result;
}

bool SystemService::startupLogNamesTakenPort(const QString& path, qint64 since)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 end = file.size();
    // A log that shrank was replaced or cut: all of it is new.
    const qint64 start = since <= end ? since : 0;
    // With since at 10000 and a log of 200000 bytes, reading begins at 134464, the last 65536
    // bytes. With a log of 50000 bytes it begins at 10000, and the older text stays out.
    const qint64 from = end > logWindowBytes ? std::max(start, end - logWindowBytes) : start;
    if (!file.seek(from)) {
        std::printf("Could not read startup log: %s\n", qPrintable(file.errorString()));
        std::fflush(stdout);
        return false;
    }
    QByteArray bytes = file.read(logWindowBytes);
    // An empty read without an error just means that nothing new was logged; the search below then
    // finds nothing.
    if (bytes.isEmpty() && file.error() != QFileDevice::NoError) {
        std::printf("Could not read startup log: %s\n", qPrintable(file.errorString()));
        std::fflush(stdout);
        return false;
    }
    // The window may begin inside a character; its remaining bytes are not text of their own.
    qsizetype skip = 0;
    // Continuation bytes in UTF-8 have 10 as their top two bits, and a character has at most three
    // of them, so no more than three are dropped.
    while (skip < bytes.size() && skip < 3 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80)
        ++skip;
    bytes.remove(0, skip);
    const QString text = StrictText::utf8OrEmpty(bytes);
    return text.contains(QLatin1String("address already in use"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("another server running on port"), Qt::CaseInsensitive);
}


// Accepts 1 to 65535. Port 0 is refused because binding to it means "any free port", which the
// readiness checks couldn't look for.
std::optional<int> SystemService::parsePort(const QString& text)
{
    const std::optional<std::int32_t> value = StrictText::int32(text);
    if (!value || *value < 1 || *value > 65535)
        return std::nullopt;
    return int(*value);
}

// Each type follows the same order: return if its server already runs, write the plist, then load
// the agent and wait. The plist has to be written first, as bootstrapAgent loads it from the data
// folder.
EngineError SystemService::startServer(const EngineModel& record)
{
    // Removed before anything can fail, so a marker found afterwards comes from this attempt and
    // not from an earlier one.
    removeStartingMarker(record);
    const std::optional<int> port = parsePort(record.port);
    if (!port)
        return EngineError::invalidPort;
    const QString type = record.type.toLower();
    if (type == QLatin1String("postgresql"))
        return startPostgres(record, *port);
    if (type == QLatin1String("redis")) {
        // A loaded agent with a process counts as running even while redis.pid isn't there yet.
        // Loading it again would boot out a server that is just coming up.
        if (isRunning(record, QStringLiteral("redis.pid")) || isRedisAgentRunning(record))
            return isRedisReady(record) ? EngineError::ok : EngineError::readinessTimedOut;
        const auto agent = RedisService::writeLaunchAgentPlist(record);
        if (!agent)
            return EngineError::failed;
        // The second half of the pair is the state path, from which the wait derives the ".pid"
        // and ".exit" files.
        return startAgentAndWait(record, agent->first, *port, agent->second, std::nullopt);
    }
    if (type == QLatin1String("mysql") || type == QLatin1String("mariadb") || type == QLatin1String("mongodb")) {
        // The result is dereferenced directly, so the engine table must keep an entry for each of
        // these three types.
        const EngineInfo* engine = EngineTable::find(type);
        if (isRunning(record, engine->pidFile))
            return EngineError::ok;
        const std::optional<QString> label = type == QLatin1String("mysql") ? MySQLService::writeLaunchAgentPlist(record)
            : type == QLatin1String("mariadb")                               ? MariaDBService::writeLaunchAgentPlist(record)
                                                                             : MongoDBService::writeLaunchAgentPlist(record);
        if (!label)
            return EngineError::failed;
        return startAgentAndWait(record, *label, *port, std::nullopt, std::nullopt);
    }
    if (type == QLatin1String("elasticsearch")) {
        const QString pidFile = record.dbPath + QStringLiteral("/elasticsearch.pid");
        if (isRunning(record, QStringLiteral("elasticsearch.pid")))
            return EngineError::ok;
        const std::optional<QString> label = ElasticsearchService::writeLaunchAgentPlist(record);
        if (!label)
            return EngineError::failed;
        // Passing the pid file makes the wait look for the listener under the pid written there
        // instead of the pid of the launchd job.
        return startAgentAndWait(record, *label, *port, std::nullopt, pidFile);
    }
    return EngineError::failed;
}

// Replaces whatever is loaded under the label: unload, wait until it is gone, enable, load.
// launchd refuses to load a label that is still present, so the order matters.
EngineError SystemService::bootstrapAgent(const EngineModel& record, const QString& label)
{
    if (!QFileInfo::exists(Paths::launchctl()))
        return EngineError::noBinaries;
    const QString target = domain() + QLatin1Char('/') + label;
    // The result is ignored because this fails whenever the job wasn't loaded, which is the normal
    // case on a first start.
    static_cast<void>(runLaunchctl({QStringLiteral("bootout"), target}));
    Clock& clock = Clock::current();
    const QDateTime until = clock.now().addMSecs(std::chrono::milliseconds(unloadWait).count());
    const auto begun = clock.uptime();
    // "print" succeeds as long as launchd still knows the job, and unloading may go on after
    // "bootout" returns. After 10 seconds the start continues anyway, and a job still in the way
    // shows up as a load error.
    while (runLaunchctl({QStringLiteral("print"), target}).status == 0 && clock.now() < until)
        clock.sleep(pollAfter(clock.uptime() - begun, unloadPoll));
    // A label that was disabled earlier can't be loaded until it is enabled again.
    static_cast<void>(runLaunchctl({QStringLiteral("enable"), target}));
    const LaunchctlResult loaded =
        runLaunchctl({QStringLiteral("bootstrap"), domain(), record.dbPath + QLatin1Char('/') + label + QStringLiteral(".plist")});
    if (loaded.status != 0) {
        // The tool's own words are preferred for the record; the bare status is used when it
        // printed no error.
        const QString why = !loaded.standardError.isEmpty() ? loaded.standardError
                                                            : QStringLiteral("exit status ") + QString::number(loaded.status);
        EngineDiagnostics::recordFailure(record, QStringLiteral("launchctl couldn't load its launch agent ") + label
                                                     + QStringLiteral(": ") + why);
        return EngineError::failed;
    }
    return EngineError::ok;
}

// Three kinds of wait share one loop. With statePath the server is Redis and must answer a PING;
// with pidFilePath the listener is sought under the pid in that file; with neither, under the
// job's own pid. A failure is recorded and the agent stopped, whereas a timeout with a live
// process leaves the agent loaded.
EngineError SystemService::startAgentAndWait(const EngineModel& record, const QString& label, int port,
                                             const std::optional<QString>& statePath,
                                             const std::optional<QString>& pidFilePath)
{
    const EngineError loaded = bootstrapAgent(record, label);
    if (loaded != EngineError::ok)
        return loaded;
    Clock& clock = Clock::current();
    const auto begun = clock.uptime();
    const auto deadline = begun + readinessWait;
    const auto interval = [&] { return pollAfter(clock.uptime() - begun, readinessPoll); };
    // Stays empty unless the loop finds a definite reason to stop; empty after the loop therefore
    // means that time ran out.
    QString failure;
    while (clock.uptime() < deadline) {
        const LaunchdJobAnswer answer = askLaunchdJob(label);
        // A supervisor that could not be asked this time says nothing about the job; ask again.
        if (!answer.asked) {
            clock.sleep(interval());
            continue;
        }
        const std::optional<LaunchdJobRow>& job = answer.row;
        if (!job) {
            failure = QStringLiteral("launchd unloaded its launch agent ") + label + QStringLiteral(" before it was ready.");
            break;
        }
        if (statePath) {
            // An exit file means that the server has already ended, so it is looked at before the
            // pid file, which could still name the dead process.
            const QString exitFile = *statePath + QStringLiteral(".exit");
            if (QFileInfo::exists(exitFile)) {
                failure = QStringLiteral("redis-server exited with status ")
                    + trimmedFile(exitFile).value_or(QStringLiteral("unknown")) + QStringLiteral(" before it was ready.");
                break;
            }
            const std::optional<QString> pidText = trimmedFile(*statePath + QStringLiteral(".pid"));
            const std::optional<std::int32_t> pid = pidText ? StrictText::int32(*pidText) : std::nullopt;
            // launchd's row only shows that the job has a process; the pid to be probed comes from
            // the state file. The exit file is looked for once more after the PING, so a server
            // that ended during the probe isn't reported as ready.
            if (pid && *pid >= 2 && job->pid != QLatin1String("-") && redisAnswers(*pid, port)
                && !QFileInfo::exists(exitFile))
                return EngineError::ok;
        } else if (job->pid != QLatin1String("-")) {
            const std::optional<QString> fromFile = pidFilePath ? trimmedFile(*pidFilePath) : std::nullopt;
            // Until the pid file can be opened, or when none was named, the job's own pid is used.
            const QString pidText = fromFile.value_or(job->pid);
            const std::optional<std::int32_t> pid = StrictText::int32(pidText);
            // The pid file must name a live program from the record's folder, and the port must be
            // held by this pid. A foreign server on the same port thus can't pass for this one.
            if (processStatus(record) == EngineStatus::running && pid && *pid >= 2
                && !listeningAddresses(pidText, port).isEmpty())
                return EngineError::ok;
        } else if (job->status != QLatin1String("0")) {
            // Only a non-zero status ends the wait here. A job with no process and status 0 may
            // simply not have been spawned yet, so it is looked at again until the deadline.
            failure = QStringLiteral("Its process exited with status ") + job->status
                + QStringLiteral(" before it was ready (launchd job ") + label + QStringLiteral(").");
            // The exit status alone doesn't tell that the program never ran; launchd's spawn
            // error, if there is one, adds that reason.
            if (const std::optional<QString> why = spawnError(label))
                failure += QStringLiteral(" launchd could not start it: ") + *why;
            break;
        }
        clock.sleep(interval());
    }
    // One last look decides between slow and failed. A job that still has a process is reported as
    // timed out and keeps running, so it can finish its startup. A Redis job whose exit file has
    // appeared falls through to the failure below.
    if (failure.isEmpty() && clock.uptime() >= deadline) {
        const std::optional<LaunchdJobRow> job = launchdJob(label);
        if (job && job->pid != QLatin1String("-")) {
            if (statePath) {
                if (!QFileInfo::exists(*statePath + QStringLiteral(".exit")))
                    return EngineError::readinessTimedOut;
            } else {
                // The marker is written for the kinds without a state path; Redis returns its
                // timeout above without one.
                writeStartingMarker(record, label, pidFilePath);
                return EngineError::readinessTimedOut;
            }
        }
    }
    // Also reached when the last look found no process, or couldn't get an answer from launchd.
    if (failure.isEmpty())
        failure = QStringLiteral("It didn't accept connections on port ") + QString::number(port)
            + QStringLiteral(" within 60 seconds.");
    EngineDiagnostics::recordFailure(record, failure);
    // Keeps a failed job from staying loaded after the error is reported; how the stop itself went
    // doesn't change the result.
    static_cast<void>(stopAgent(record, label));
    return EngineError::failed;
}
