#pragma once

#include "platform/fs/FileLock.h"

#include <QString>

#include <optional>
#include <vector>

#include <sys/types.h>

// Which of the product's GUI programs run: each holds an exclusive flock on <runtime>/orvane/apps/<bundle id>.lock
// for its lifetime, with its pid written in the file. The lock goes away with the process, however it ends.
class RunningApplications {
public:
    // Takes this process's entry for the bundle identifier; keep the returned lock for the process's lifetime.
    // Nothing when another live process holds it already.
    static std::optional<FileLock> registerSelf(const QString& bundleIdentifier);
    // The pids of running programs with the bundle identifier (at most one per identifier).
    static std::vector<pid_t> running(const QString& bundleIdentifier);
    static bool isRunning(const QString& bundleIdentifier) { return !running(bundleIdentifier).empty(); }
    // Asks a running program to quit (SIGTERM), only when the pid still belongs to that registration.
    static bool terminate(const QString& bundleIdentifier, pid_t pid);

    static QString lockPath(const QString& bundleIdentifier);
};
