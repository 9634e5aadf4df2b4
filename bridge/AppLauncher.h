#pragma once

#include "bridge/Connection.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// Opens the main application when the bridge finds no usable bridge file, then waits for the file to appear.
class AppLauncher {
public:
    static constexpr std::chrono::milliseconds kLaunchWait { 20'000 };
    static constexpr std::chrono::milliseconds kPollInterval { 200 };

    // The bundle holding the executable as <bundle>.app/Contents/MacOS/<name>, found from the path with its
    // links resolved; empty when the program is not inside a bundle.
    static QString appBundleURL(const QString& executablePath);
    static QString ownExecutable();
    // The main application by its identifier: $ORVANE_BUNDLE when set, else where this build installs it.
    static QString bundleForIdentifier();

    // Opens the bundle that holds executablePath (else the one found by identifier) and, once it was started,
    // reads the file at serverInfoPath every poll interval until it is usable or the wait has run out.
    static std::optional<Connection> launchApp(const QString& serverInfoPath, const QString& executablePath,
        const std::function<void(const QString&)>& printError);
};
