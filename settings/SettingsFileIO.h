#pragma once

#include "platform/core/Result.h"
#include "platform/fs/FileIdentity.h"

#include <QByteArray>
#include <QString>

#include <functional>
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

    using Identity = FileIdentity;

    // The whole file, nothing when it does not exist, or the failure with the system's text for it. With an
    // identity, also which version of the file the bytes came from.
    static Result<std::optional<QByteArray>> read(const QString& path, Identity* identity = nullptr);
    // Writes a temporary file beside the link-resolved target, syncs it and renames it over the target. With the
    // identity of what was read, the rename happens only while the target is still that version; otherwise the
    // answer is a failure for which changedSinceRead holds, and nothing was changed.
    static Result<void> replace(const QString& path, const QByteArray& bytes,
                                const std::optional<Identity>& expected = std::nullopt);
    static bool changedSinceRead(const SystemError& error);

    // Runs just before the rename (tests stand in for another program writing the file then).
    static void setBeforeRenameHook(std::function<void(const QString& target)> hook);

private:
    static Result<void> makeFolders(const QString& folder);
};
