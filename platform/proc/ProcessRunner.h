#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include <sys/types.h>

// How ProcessRunner starts a child. Kept outside the class so that it can be a defaulted argument there.
struct ProcessRunnerOptions {
    QString workingDirectory;
    QMap<QString, QString> environment;   // added to (or replacing) the inherited environment
    QStringList unsetEnvironment;
    QByteArray standardInput;             // written, then closed; empty = /dev/null
    std::optional<std::chrono::milliseconds> timeout;  // SIGKILL to the child after this long
    bool discardStandardOutput = false;   // stdout to /dev/null
    bool discardStandardError = false;    // stderr to /dev/null
    bool mergeStandardError = false;      // stderr into standardOutput
    bool inheritStandardError = false;    // stderr left as the parent's
};

// Runs child programs from an argument vector (never through a shell). Output pipes are read together with
// poll, so a child that fills one pipe never deadlocks; the child is always reaped; only stdin/stdout/stderr
// reach it (every other descriptor is closed).
class ProcessRunner {
public:
    using Options = ProcessRunnerOptions;

    struct Outcome {
        bool started = false;       // false: the program could not be run (missing, not executable)
        int exitStatus = -1;        // exit code when it exited normally
        int terminatingSignal = 0;  // signal number when it died by a signal
        bool timedOut = false;
        QByteArray standardOutput;
        QByteArray standardError;
        bool exitedNormally() const { return started && terminatingSignal == 0 && !timedOut; }
    };

    static Outcome run(const QString& program, const QStringList& arguments, const Options& options = {});

    // Starts a program that is not waited for: it runs in a new session, its parent is reaped at once (double
    // fork), stdio goes to /dev/null unless paths are given. Answers the program's pid, or -1.
    static pid_t spawnDetached(const QString& program, const QStringList& arguments, const Options& options = {},
                               const QString& stdoutPath = {}, const QString& stderrPath = {});
};
