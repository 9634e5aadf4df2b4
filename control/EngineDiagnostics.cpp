/*
 * Remembers why an engine's last start or stop failed and finds the log text that may explain it.
 * recordAttempt opens a round by clearing the old failure and stamping the time; recordFailure and
 * recordOutcome then add reasons or clear them, and lastFailure reads them back. failureLog uses
 * the stamped time to pass over logs from earlier rounds. Failures and times live in one
 * lock-guarded pair of tables keyed by engine id, held in memory only, so they end with the
 * process.
 */
#include "control/EngineDiagnostics.h"

#include "control/EngineTable.h"
#include "platform/core/Guarded.h"
#include "platform/dispatch/Clock.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessRunner.h"
#include "records/EngineModel.h"
#include "records/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace {

// Both tables sit under one lock, so an attempt replaces the old failure and the old time in a
// single step.
struct Tables {
    QHash<QString, QString> failures;
    QHash<QString, QDateTime> attemptDates;
};

Guarded<Tables>& tables()
{
    // A function-local static is built on first use, thread-safely, so callers don't depend on the
    // order in which globals are initialised.
    static Guarded<Tables> t;
    return t;
}

// The ".log." test catches rotated files such as "mongod.log.1"; a name like "catalog" fails
// because the dot is part of each pattern.
bool isLogFileName(const QString& name)
{
    const QString lower = name.toLower();
    return lower.endsWith(QLatin1String(".log")) || lower.endsWith(QLatin1String(".err")) || lower.contains(QLatin1String(".log."));
}

// Descends one level at most: from the data folder into log, logs or pg_log, and no further,
// because the inner call passes false for topLevel. The prefix makes names relative to the data
// folder, such as "logs/gc.log".
void collect(const QString& folder, const QString& prefix, bool topLevel, std::vector<EngineDiagnostics::LogFile>& out)
{
    QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink()) {
            const QString lower = entry.fileName().toLower();
            if (topLevel && (lower == QLatin1String("log") || lower == QLatin1String("logs") || lower == QLatin1String("pg_log")))
                collect(entry.filePath(), entry.fileName() + QLatin1Char('/'), false, out);
            continue;
        }
        // Linked folders end up here and are dropped, as isFile is false for them; a link to a
        // regular file passes.
        if (!entry.isFile() || !isLogFileName(entry.fileName()))
            continue;
        out.push_back({entry.filePath(), prefix + entry.fileName(), entry.size(), entry.lastModified()});
    }
}

} // namespace

QString EngineDiagnostics::describe(const EngineModel& engine)
{
    return engine.name + QStringLiteral(" (") + engine.type + QLatin1Char(' ') + engine.version + QStringLiteral(", id ") + engine.id
        + QLatin1Char(')');
}

// Call this before the work starts: it wipes the earlier failure, and failureLog answers nothing
// for an engine without an attempt time.
void EngineDiagnostics::recordAttempt(const EngineModel& engine, const QString& verb)
{
    const QDateTime now = Clock::current().now();
    tables().withLocked([&](Tables& t) {
        t.failures.remove(engine.id);
        t.attemptDates.insert(engine.id, now);
    });
    Logger::write(QStringLiteral("INFO"), verb + QLatin1Char(' ') + describe(engine) + QStringLiteral(" on port ") + engine.port);
}

void EngineDiagnostics::recordFailure(const EngineModel& engine, const QString& text)
{
    // Blank text is dropped, so a stored failure is never empty and lastFailure having a value
    // means there is something to show.
    const QString reason = text.trimmed();
    if (reason.isEmpty())
        return;
    tables().withLocked([&](Tables& t) {
        const auto it = t.failures.constFind(engine.id);
        // A reason not yet in the stored text goes on a line of its own below the earlier ones, so
        // several steps of one attempt can each report.
        if (it != t.failures.constEnd() && !it->contains(reason))
            t.failures.insert(engine.id, *it + QLatin1Char('\n') + reason);
        else
            t.failures.insert(engine.id, reason);
    });
    Logger::error(describe(engine) + QStringLiteral(": ") + reason, QStringLiteral("recordFailure(_:_:)"), __LINE__);
}

// Maps the result of a start or stop to the stored failure and the log. Cancelled and
// operationInProgress are only logged and leave the stored failure as it was, while ok removes it.
// The switch has no default, so a compiler can warn when a new EngineError value isn't handled.
void EngineDiagnostics::recordOutcome(const EngineModel& engine, EngineError result, bool starting)
{
    const QString verb = starting ? QStringLiteral("start") : QStringLiteral("stop");
    switch (result) {
    case EngineError::noBinaries:
        recordFailure(engine, QStringLiteral("Its binaries are missing from ") + engine.binaries + QLatin1Char('.'));
        return;
    case EngineError::portInUse: {
        bool ok = false;
        const int port = engine.port.toInt(&ok, 10);
        // The lookup is skipped when the port isn't a number. Without an owner the text reads
        // "Port 6379 is in use by another program."
        std::optional<QString> owners = ok ? portOwners(port) : std::nullopt;
        recordFailure(engine, QStringLiteral("Port ") + engine.port + QStringLiteral(" is in use by ")
                                  + (owners ? *owners : QStringLiteral("another program")) + QLatin1Char('.'));
        return;
    }
    case EngineError::invalidPort:
        recordFailure(engine, QStringLiteral("Its port ") + engine.port + QStringLiteral(" isn't a port from 1 to 65535."));
        return;
    case EngineError::failed:
        // The step that failed has often recorded its own reason, as
        // ElasticsearchService::initializeDataFolder does; the general sentence is for when none
        // did.
        if (!lastFailure(engine))
            recordFailure(engine, QStringLiteral("It didn't ") + verb + QStringLiteral(", and gave no reason. Its logs may say why."));
        return;
    case EngineError::cancelled:
        Logger::write(QStringLiteral("INFO"), QStringLiteral("The user cancelled: ") + describe(engine) + QStringLiteral(" didn't ") + verb);
        return;
    case EngineError::operationInProgress:
        Logger::write(QStringLiteral("INFO"),
                      describe(engine) + QStringLiteral(" didn't ") + verb + QStringLiteral(": another start or stop was under way"));
        return;
    case EngineError::readinessTimedOut:
        recordFailure(engine, QStringLiteral("It runs, but didn't accept connections on port ") + engine.port
                                  + QStringLiteral(" within 60 seconds, as during a long recovery."));
        return;
    case EngineError::ok:
        tables().withLocked([&](Tables& t) { t.failures.remove(engine.id); });
        Logger::write(QStringLiteral("INFO"), (starting ? QStringLiteral("Started ") : QStringLiteral("Stopped ")) + describe(engine));
        return;
    }
}

std::optional<QString> EngineDiagnostics::lastFailure(const EngineModel& engine)
{
    return tables().withLocked([&](Tables& t) -> std::optional<QString> {
        const auto it = t.failures.constFind(engine.id);
        if (it == t.failures.constEnd())
            return std::nullopt;
        return *it;
    });
}

std::optional<QDateTime> EngineDiagnostics::lastAttemptDate(const EngineModel& engine)
{
    return tables().withLocked([&](Tables& t) -> std::optional<QDateTime> {
        const auto it = t.attemptDates.constFind(engine.id);
        if (it == t.attemptDates.constEnd())
            return std::nullopt;
        return *it;
    });
}

// The path is composed, not looked up, so the file may not exist. The type is matched in lower
// case, and an unlisted type gives nothing.
std::optional<QString> EngineDiagnostics::startupLogPath(const EngineModel& engine)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("redis"), QStringLiteral("redis.log")},
        {QStringLiteral("mysql"), QStringLiteral("mysqld.local.err")},
        {QStringLiteral("mariadb"), QStringLiteral("mariadbd.local.err")},
        {QStringLiteral("postgresql"), QStringLiteral("postgres_err.log")},
        {QStringLiteral("mongodb"), QStringLiteral("mongod.log")},
        {QStringLiteral("elasticsearch"), QStringLiteral("elasticsearch.log")},
    };
    const auto it = names.constFind(engine.type.toLower());
    if (it == names.constEnd())
        return std::nullopt;
    return engine.dbPath + QLatin1Char('/') + *it;
}

std::optional<QString> EngineDiagnostics::agentLabel(const EngineModel& engine)
{
    return EngineTable::agentLabel(engine);
}

// Asks lsof for the listeners only, so clients connected to the port aren't named. Nothing is
// answered both when lsof can't start and when it lists nobody.
std::optional<QString> EngineDiagnostics::portOwners(int port)
{
    ProcessRunner::Options options;
    options.discardStandardError = true;
    const auto outcome = ProcessRunner::run(
        Paths::lsof(), {QStringLiteral("-nP"), QStringLiteral("-iTCP:%1").arg(port), QStringLiteral("-sTCP:LISTEN"), QStringLiteral("-Fpc")},
        options);
    if (!outcome.started)
        return std::nullopt;
    QStringList entries;
    // With -F, lsof prints one field per line, the process id ahead of its command: "p812" then
    // "credis-server" gives "redis-server (PID 812)". The id is therefore carried over from one
    // line to the next, and lines with other prefixes are ignored.
    QString pid;
    const QList<QByteArray> lines = outcome.standardOutput.split('\n');
    for (const QByteArray& raw : lines) {
        if (raw.isEmpty())
            continue;
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(QLatin1Char('p'))) {
            pid = line.mid(1);
        } else if (line.startsWith(QLatin1Char('c'))) {
            const QString entry = line.mid(1) + QStringLiteral(" (PID ") + pid + QLatin1Char(')');
            if (!entries.contains(entry))
                entries.append(entry);
        }
    }
    if (entries.isEmpty())
        return std::nullopt;
    return entries.join(QStringLiteral(", "));
}

std::vector<EngineDiagnostics::LogFile> EngineDiagnostics::logFiles(const EngineModel& engine)
{
    std::vector<LogFile> files;
    // An empty path would make QDir list the process's current directory.
    if (engine.dbPath.isEmpty())
        return files;
    collect(engine.dbPath, QString(), true, files);
    // Newest first has to come before the cut, so that the oldest files are the ones dropped.
    std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.modified > b.modified; });
    if (files.size() > static_cast<size_t>(maxLogFiles))
        files.resize(maxLogFiles);
    return files;
}

// Picks one log touched by the latest attempt and returns its name with its last lines. The
// engine's startup log wins; failing that, the newest other log is taken.
std::optional<std::pair<QString, QString>> EngineDiagnostics::failureLog(const EngineModel& engine, int lines)
{
    const auto attempt = lastAttemptDate(engine);
    if (!attempt)
        return std::nullopt;
    // Allows one second of slack: for an attempt at 12:00:05.300, a file modified at 12:00:04.300
    // or later still counts.
    const QDateTime since = attempt->addMSecs(-1000);
    std::vector<LogFile> kept;
    for (const LogFile& f : logFiles(engine)) {
        if (f.modified >= since)
            kept.push_back(f);
    }
    // Points into kept, which must not change from here on.
    const LogFile* chosen = nullptr;
    if (const auto startup = startupLogPath(engine)) {
        for (const LogFile& f : kept)
            if (f.path == *startup) {
                chosen = &f;
                break;
            }
    }
    if (!chosen) {
        for (const LogFile& f : kept) {
            const QString fileName = f.name.section(QLatin1Char('/'), -1).toLower();
            // Garbage collection logs such as "logs/gc.log" are often the newest but don't explain
            // a failed start; if nothing else is left, the answer is nothing.
            if (!fileName.startsWith(QLatin1String("gc"))) {
                chosen = &f;
                break;
            }
        }
    }
    if (!chosen)
        return std::nullopt;
    const auto text = tail(chosen->path, lines);
    if (!text || text->isEmpty())
        return std::nullopt;
    return std::make_pair(chosen->name, *text);
}

// Reads backwards from the end in chunks, so a huge log costs little. A negative count is treated
// as 0 and gives an empty text; a file that can't be opened gives nothing.
std::optional<QString> EngineDiagnostics::tail(const QString& path, int lines)
{
    if (lines < 0)
        lines = 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    qint64 position = file.size();
    QByteArray bytes;
    while (position > 0) {
        const qint64 chunk = std::min(tailChunkBytes, position);
        position -= chunk;
        if (!file.seek(position))
            break;
        bytes.prepend(file.read(chunk));
        // More line feeds than lines are needed, because the last one may just end the file: for 2
        // lines of "a\nb\nc\n", the third line feed proves that "b" is whole. The byte limit stops
        // the search in files with very long lines, where the first line returned may be cut.
        if (bytes.count('\n') > lines || bytes.size() > tailMaxBytes)
            break;
    }
    // Decoded only once all chunks are joined, so a UTF-8 character split between two chunks stays
    // intact.
    QStringList pieces = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    // A final line feed leaves an empty last piece, which would otherwise count as a line.
    if (!pieces.isEmpty() && pieces.last().isEmpty())
        pieces.removeLast();
    const qsizetype from = std::max<qsizetype>(0, pieces.size() - lines);
    return pieces.mid(from).join(QLatin1Char('\n'));
}
