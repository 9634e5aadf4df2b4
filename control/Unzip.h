#pragma once

#include "platform/proc/ProcessRunner.h"

#include <QString>

#include <optional>

// How the archive tools (unzip, tar) report a failure.
class Unzip {
public:
    // The reason an archive tool failed: nothing on exit status 0, else its trimmed standard error, or
    // "<tool> exited with status <n>" when it printed nothing.
    static std::optional<QString> toolFailure(
        const QString& program, const QString& toolName, const ProcessRunner::Outcome& outcome);
};
