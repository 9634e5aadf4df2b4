#pragma once

#include "platform/proc/ProcessRunner.h"

#include <QString>

#include <optional>

// Unpacks a zip archive with the system's unzip (quiet, overwriting, without "__MACOSX" metadata). Blocks its
// caller until unzip has exited.
class Unzip {
public:
    // Nothing on success; otherwise the reason: unzip's own message, or "unzip exited with status <n>".
    static std::optional<QString> run(const QString& archive, const QString& destination);

    // The reason an archive tool failed: nothing on exit status 0, else its trimmed standard error, or
    // "<tool> exited with status <n>" when it printed nothing.
    static std::optional<QString> toolFailure(
        const QString& program, const QString& toolName, const ProcessRunner::Outcome& outcome);
};
