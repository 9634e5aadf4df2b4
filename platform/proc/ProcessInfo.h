#pragma once

#include <QString>

#include <optional>
#include <vector>

#include <sys/types.h>

// What /proc says about a process. A zombie counts as gone.
class ProcessInfo {
public:
    struct Identity {
        pid_t pid = 0;
        // Start time since the Unix epoch, from the clock-tick start time and the boot time.
        qint64 startSeconds = 0;
        qint64 startMicroseconds = 0;
        bool operator==(const Identity&) const = default;
    };

    // Nothing when the process is gone or a zombie.
    static std::optional<Identity> identity(pid_t pid);
    static bool isAlive(pid_t pid);                  // exists and is not a zombie
    static std::optional<pid_t> parent(pid_t pid);
    static std::vector<pid_t> children(pid_t pid);   // direct children, from every thread
    static QString executablePath(pid_t pid);        // resolved; empty when unreadable
    static QString workingDirectory(pid_t pid);      // empty when unreadable
    static QString commandName(pid_t pid);           // the comm field
    // Sends a signal only when the process still has the identity (through a pidfd where the kernel offers it,
    // which closes the window in which the pid could be reused). True when the signal was delivered.
    static bool signalIfSame(const Identity& identity, int signal);
    // A process descriptor (close-on-exec) pinned to the process with this identity: it becomes readable when
    // that process ends, and no later owner of the pid can be mistaken for it. -1 when the process is gone or
    // the pid now names another one.
    static int openIfSame(const Identity& identity);
};
