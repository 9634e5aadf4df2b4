#pragma once

#include "platform/core/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Reading and replacing other programs' settings files. Reading never blocks on something that is not a
// regular file (a pipe or a device put in a file's place); replacing keeps the file's permissions and the
// symbolic link that leads to it, and leaves either the old or the new contents, never a half-written file.
class SettingsFileIO {
public:
    // Larger files are refused: no agent writes settings this big.
    static constexpr qint64 maxSize = 64 * 1024 * 1024;
    // The failure text for a path that holds something other than a settings file.
    static QString notSettingsFileReason();

    // The whole file, nothing when it does not exist, or the failure with the system's text for it.
    static Result<std::optional<QByteArray>> read(const QString& path);
    // Writes a temporary file beside the link-resolved target, syncs it and renames it over the target.
    static Result<void> replace(const QString& path, const QByteArray& bytes);

private:
    static Result<QString> resolveLinks(const QString& path);
    static Result<void> makeFolders(const QString& folder);
};
