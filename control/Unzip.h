#pragma once

#include <QString>

#include <optional>

// Unpacks a zip archive with the system's unzip (quiet, overwriting, without "__MACOSX" metadata). Blocks its
// caller until unzip has exited.
class Unzip {
public:
    // Nothing on success; otherwise the reason: unzip's own message, or "unzip exited with status <n>".
    static std::optional<QString> run(const QString& archive, const QString& destination);
};
