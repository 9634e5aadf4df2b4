#pragma once

#include "platform/launch/LaunchJobSpec.h"

#include <QString>

#include <sys/types.h>

// Starts one run of a job: its own process group, the working folder, output files (created, appended), its
// environment on top of a small login-like base, the open-files limit clamped to what this account may set.
// Only the three standard descriptors reach the program. A program that cannot be started is reported here
// with the step that failed, never as a run.
class JobSpawner {
public:
    struct Outcome {
        pid_t pid = -1;   // the run's process (also its process group), or -1
        QString error;    // why it could not start
    };

    static Outcome spawn(const LaunchJobSpec& spec);
    // The environment a job starts from before its own variables are added.
    static QMap<QString, QString> baseEnvironment();
};
