#pragma once

#include "control/EngineStatus.h"

#include <QLatin1String>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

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

    // A folder at the path; anything else there is removed first. Failures go to standard output.
    static void ensureDirectory(const QString& path);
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
    static LaunchctlResult runLaunchctl(const QStringList& arguments);
    static std::optional<LaunchdJobRow> launchdJob(const QString& label);
};
