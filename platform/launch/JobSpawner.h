#pragma once

#include "platform/launch/LaunchJobSpec.h"

#include <QString>

#include <functional>

#include <sys/types.h>

// Starts one run of a job: its own process group, the working folder, output files (created, appended), its
// environment on top of a small login-like base, the open-files limit clamped to what this account may set.
// Only the three standard descriptors reach the program. A program that cannot be started is reported here
// with the step that failed, never as a run.
class JobSpawner {
public:
    struct Outcome {
        pid_t pid = -1;     // the run's process (also its process group), or -1
        QString error;      // why it could not start
        int reportFd = -1;  // non-blocking; readable once the program runs (end of file) or its set-up failed
    };

    // Returns as soon as the child exists, never waiting for it to reach the program. The run starts in "/"
    // unless the job names a folder, with umask 022 and every signal at its default. `forked` is called with the
    // child's pid before the child may do anything; a child whose supervisor dies before that call returns
    // ends at once.
    static Outcome spawn(const LaunchJobSpec& spec, const std::function<void(pid_t)>& forked = {});
    struct Report {
        bool arrived = false;  // false: the child is still setting up
        QString error;         // empty: the program runs
    };
    static Report readReport(int reportFd, const LaunchJobSpec& spec);
    // Every signal back to its default disposition, the two the C library keeps for itself (and refuses to
    // change) included: a starter such as make leaves those ignored, and exec keeps an ignored signal ignored.
    // Only system calls: safe between fork and exec.
    static void resetSignalDispositions();
    // The environment a job starts from before its own variables are added.
    static QMap<QString, QString> baseEnvironment();
};
