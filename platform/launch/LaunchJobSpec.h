#pragma once

#include "platform/core/Result.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <optional>

// What one agent file asks of the supervisor: the program and how to run and keep it. Keys the supervisor does
// not act on (process type, session, other accounts) are not kept.
struct LaunchJobSpec {
    enum class KeepAlive { never, always, whileUnsuccessful, whileSuccessful };

    QString label;
    QString program;          // the executable; ProgramArguments[0] when Program is absent
    QStringList arguments;    // argv, argv[0] included
    bool runAtLoad = false;
    bool disabled = false;
    KeepAlive keepAlive = KeepAlive::never;
    QString workingDirectory;
    QString standardOutPath;
    QString standardErrorPath;
    QMap<QString, QString> environment;
    std::optional<qint64> softNumberOfFiles;
    std::optional<qint64> hardNumberOfFiles;
    // Zero means the job is never killed, only asked to stop.
    std::chrono::seconds exitTimeOut{20};

    // Starts when loaded: asked for, or implied by a keep-alive rule (a condition on the exit status needs a
    // first run to have a status at all).
    bool startsAtLoad() const { return runAtLoad || keepAlive != KeepAlive::never; }
    // Whether an exit with this wait status is followed by another run.
    bool restartsAfter(int waitStatus) const;

    // Reads an agent dictionary; the error names the first key that is missing or of the wrong kind.
    static Result<LaunchJobSpec> fromPropertyList(const QVariant& plist);
};
