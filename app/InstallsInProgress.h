#pragma once

#include <QString>

#include <optional>

// The binaries folders this process is installing, with the last progress text shown for each. A reload of a
// list draws such rows busy instead of offering a second install of the same folder. Main thread only.
class InstallsInProgress {
public:
    // False when the folder is being installed already.
    static bool begin(const QString& binaries, const QString& text);
    static void setText(const QString& binaries, const QString& text);
    static void end(const QString& binaries);
    // The progress text while the folder is being installed, else nothing.
    static std::optional<QString> text(const QString& binaries);
};
