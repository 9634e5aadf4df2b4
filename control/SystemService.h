#pragma once

#include "control/EngineError.h"
#include "control/EngineStatus.h"

#include <QLatin1String>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Server control: class-level operations only, no state. The operations are spread over several source files
// by concern; this file holds the folder, command and table utilities the others build on.
class EngineModel;
struct addrinfo;

class SystemService {
public:
    SystemService() = delete;

    // Sub-folders of the product's Application Support folder.
    static constexpr QLatin1String dataFolder { "Data" };
    static constexpr QLatin1String enginesFolder { "Engines" };
    static constexpr QLatin1String operationsFolder { "Operations" };
    static constexpr QLatin1String tmpFolder { "Tmp" };
    static constexpr QLatin1String redisAttemptsFolder { "Redis attempts" };

    // Operations a test may replace. Each defaults to the real one; callers inside server control go through
    // them, so a test can fake, say, where the lock files live without touching anything else.
    struct Hooks {
        std::function<std::optional<QString>(const QString& subfolder)> appSupportURL;
    };
    static Hooks hooks();
    static void setHooks(Hooks hooks); // an empty entry means the real operation
    static void resetHooks();

    // The product folder, or its named sub-folder when subfolder is not empty, created first (a plain file in
    // the way is replaced). Nothing only when there is no Application Support location at all; a folder that
    // could not be created is still answered.
    static std::optional<QString> appSupportURL(const QString& subfolder = {});
    static std::optional<QString> defaultAppSupportURL(const QString& subfolder);

    // A folder at the path; anything else there is removed first. Failures go to standard output. Only for the
    // product's own folders: a server's data folder goes through ensureDataFolder.
    static void ensureDirectory(const QString& path);
    // Why the item at a data-folder path cannot be the server's folder (a file, a link to something missing or to
    // a file); nothing when a folder or a link to one is there, or nothing at all.
    static std::optional<QString> dataFolderObstacle(const QString& path);
    // Creates the server's data folder with its parents when nothing is there. Whatever stands at the path is the
    // user's and is never removed: when it is not a folder, the reason is recorded for the server and the answer
    // is false.
    static bool ensureDataFolder(const EngineModel& record);
    // Removes whatever is at the path (a folder with its content). Failures go to standard output.
    static void removeItemIfPresent(const QString& path);
    // True when the folder lists no entries (hidden ones count), and when it cannot be listed.
    static bool folderIsEmpty(const QString& path);
    // Moves the item to the user's trash; failures are ignored.
    static void moveToTrash(const QString& path);
    // Whether the system version is at least "<major>.<minor>"; text without a dot counts as met.
    static bool isOSAtLeast(const QString& version);

    // Runs the program and answers its standard output without leading and trailing line breaks; nothing when it
    // cannot be started or its output is not valid UTF-8. Blocks until the program has exited (it is reaped).
    static std::optional<QString> runCommand(const QString& executablePath, const QStringList& arguments);

    struct EngineDefaults {
        QString displayName;
        QString port;
    };
    // From the engine table; an unknown type answers itself, as given, with port "10124".
    static EngineDefaults engineDefaults(const QString& type);

    // The text of a fixed-size C character buffer: trailing NULs dropped, the rest read as Latin-1.
    static QString cString(const char* begin, const char* end);

    // "UpdateEngine" on this process's local centre, delivered before this returns.
    static void postUpdateEngine();

    // Probes (SystemServiceProbes.cpp): synchronous, stateless; any failure answers stopped, false or nothing.
    struct LaunchctlResult {
        int status = -1;  // -1 when the tool could not be started
        QString standardOutput;
        QString standardError;
    };
    struct LaunchdJobRow {
        QString pid;     // "-" without a process
        QString status;  // last exit status, a negative signal number after death by a signal
    };
    // Running when the file's first line names a live process whose executable lies inside the record's
    // binaries folder.
    static EngineStatus pidFileStatus(const EngineModel& record, const QString& path);
    static EngineStatus processStatus(const EngineModel& record);
    static QStringList lsofTCPLines(const QString& pid, int port, const QString& state);
    static QStringList listeningAddresses(const QString& pid, int port);
    static std::optional<QString> socketEndpoint(int socket, bool peer);
    static bool pingRedisAt(const addrinfo& address, std::int32_t pid, int port);
    static bool redisAnswers(std::int32_t pid, int port);
    static bool isRedisReady(const EngineModel& record);
    static bool isRedisAgentRunning(const EngineModel& record);
    // The bundle's own control command is spoken to in-process (the same protocol, statuses and texts, without
    // a process per call); any other configured launchctl is run. Either way the call ends within about a minute.
    static LaunchctlResult runLaunchctl(const QStringList& arguments);
    static std::optional<LaunchdJobRow> launchdJob(const QString& label);
    // launchdJob, telling "could not ask" (a failed "list", or output without its header) from "not listed":
    // a busy or restarting supervisor must not read as a job that is gone.
    struct LaunchdJobAnswer {
        bool asked = false;
        std::optional<LaunchdJobRow> row;
    };
    static LaunchdJobAnswer askLaunchdJob(const QString& label);

    // ---- Operation locks and live status (SystemServiceLocks.cpp) ----
    // Processes coordinate on a server through files in the Operations folder named by the SHA-256 of its id:
    // the operation lock (held by a start or stop, or by a deletion or edit once it may act), the pending-change
    // lock "<hash>.pending" (held through a whole deletion or edit) and the starting marker "<hash>.starting".
    // A holder writes its byte at offset 0 right after locking and truncates the file before closing it; the byte
    // is read only while someone else holds the lock. The queries never wait and may run on the main thread.
    static constexpr unsigned char operationByteStart = 1;
    static constexpr unsigned char operationByteStop = 2;
    static constexpr unsigned char pendingByteEdit = 1;
    static constexpr unsigned char pendingByteDelete = 2;

    // The lock file opened read-write, created 0600, close-on-exec, unlocked; -1 when the Operations folder or
    // the file cannot be had. The caller owns the descriptor (flock it, write its byte, truncate, close).
    static int openOperationLock(const EngineModel& record, bool pending);
    // "edit" or "delete" while a deletion or edit holds the pending-change lock, else nothing.
    static std::optional<QString> pendingAction(const EngineModel& record);
    // "starting", "stopping" or "working" while the operation lock is held, else nothing.
    static std::optional<QString> operationStatus(const EngineModel& record);
    // The status text lists and tools show: the running operation, else what the process tests find.
    static QString liveStatus(const EngineModel& record);
    static std::optional<QString> startingMarkerURL(const EngineModel& record);
    // Records that a start gave up waiting while the agent still runs, and starts the readiness watcher.
    static void writeStartingMarker(const EngineModel& record, const QString& agentLabel,
                                    const std::optional<QString>& pidFilePath);
    static void removeStartingMarker(const EngineModel& record);
    // Whether a marked server still runs without listening; clears the marker once it listens or its job is gone.
    static bool isStillStarting(const EngineModel& record, bool running);
    // Follows the server on the utility queue for up to 30 minutes and posts its status once it is no longer
    // "unready". Returns at once.
    static void watchReadiness(const EngineModel& record);
    // Takes an exclusive lock on an opened lock file without waiting for a holder. The status queries probe the
    // same files with a shared lock for an instant, so a refusal is retried for a few milliseconds before it
    // counts: a redraw must never make a start, stop, deletion or edit fail as "in progress".
    static bool tryExclusiveLock(int descriptor);
    static constexpr int exclusiveLockGraceMilliseconds = 20;

    // Ends a deletion or edit: empties and closes its held pending-change lock and tells every list to redraw.
    static void releasePendingLock(int descriptor, const EngineModel& record);
    // ---- end of operation locks and live status ----

    // Install pipeline (SystemServiceInstall.cpp, over BinariesInstaller): fills the record's binaries folder.
    // Returns once the folders are prepared; the completion runs once, later, on the main queue ("Ok" or the
    // reason); progress (percent) on the main queue while a download of known size runs.
    static void installEngineBinaries(const std::shared_ptr<EngineModel>& engine, std::function<void(int percent)> progress,
                                      std::function<void(bool success, const QString& message)> completion);
    static void shareExistingBinariesFolders();
    static QString cpuArchitecture();

    // ---- Server flows: start, stop, guarded start and stop, deletion and edits ----------------------------
    // (SystemServiceStart.cpp, SystemServiceStop.cpp, SystemServiceGuarded.cpp, SystemServiceChange.cpp.)
    // Synchronous, on the caller's background thread; never on the main thread.

    // Brings a server that does not run to accepting connections. The caller holds the operation lock.
    static EngineError start(const EngineModel& record);
    static EngineError prepareDataFolder(const EngineModel& record);
    // startServer, then a look into the startup log for a taken port when it failed or timed out.
    static EngineError startWithPortDiagnosis(const EngineModel& record);
    static EngineError startServer(const EngineModel& record);
    static EngineError bootstrapAgent(const EngineModel& record, const QString& label);
    static EngineError startAgentAndWait(const EngineModel& record, const QString& label, int port,
                                         const std::optional<QString>& statePath,
                                         const std::optional<QString>& pidFilePath);
    // A whole decimal number from 1 to 65535, an optional leading sign allowed; nothing otherwise.
    static std::optional<int> parsePort(const QString& text);
    // Whether the part of the log written since it was `since` bytes long (at most its last 64 KiB) says that
    // the port was taken.
    static bool startupLogNamesTakenPort(const QString& path, qint64 since);

    // A process by its pid and start time; the parent is kept but not compared.
    struct ProcessIdentity {
        std::int32_t pid = 0;
        std::uint32_t parent = 0;
        std::uint64_t seconds = 0;
        std::uint64_t microseconds = 0;
        bool operator==(const ProcessIdentity& other) const
        {
            return pid == other.pid && seconds == other.seconds && microseconds == other.microseconds;
        }
    };
    // Ends every process of the server, never one that merely reuses a recorded pid.
    static EngineError stopServer(const EngineModel& record);
    static EngineError stopAgent(const EngineModel& record, const QString& agentName);
    // Every process below the given one, depth first; nothing when the list cannot be trusted (logged).
    static std::optional<std::vector<ProcessIdentity>> descendants(const ProcessIdentity& identity);
    // Nothing for a pid of 1 or less and for a process that is gone (a zombie is gone).
    static std::optional<ProcessIdentity> processIdentity(std::int32_t pid);
    static bool cwdIsDataFolder(std::int32_t pid, const EngineModel& record);

    // Start and stop under the server's operation lock, refused while any start, stop, edit or deletion of the
    // server runs in any process. Every place that starts or stops a server goes through these two.
    static EngineError guardedStart(const EngineModel& record);
    static EngineError guardedStop(const EngineModel& record);

    // Announce themselves through the pending-change lock, then wait for a running start or stop to end.
    static EngineError deleteServer(const EngineModel& record);
    static EngineError editServer(const EngineModel& edited, bool restart);
    // ---- end of the server flows ---------------------------------------------------------------------------
};
