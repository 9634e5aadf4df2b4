/*
 * Finds the application bundle, opens it and waits until a connection can be loaded. launchApp
 * tries the bundle around the given executable first and falls back to the configured or installed
 * one. A failed opening ends at once with no connection; after a successful one it polls the info
 * file on the current Clock until the deadline, so an empty result can also mean the time ran out.
 */
#include "bridge/AppLauncher.h"

#include "bridge/ServerInfo.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/Clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString AppLauncher::appBundleURL(const QString& executablePath)
{
    QString path = QFileInfo(executablePath).canonicalFilePath();
    if (path.isEmpty())
        return {};
    // Drops the file name and two folders: /A/B.app/Contents/MacOS/c becomes /A/B.app. Too short a
    // path gives an empty result.
    for (int i = 0; i < 3; ++i) {
        const qsizetype slash = path.lastIndexOf(u'/');
        if (slash <= 0)
            return {};
        path.truncate(slash);
    }
    const QString name = path.sliced(path.lastIndexOf(u'/') + 1);
    if (name.size() <= 4 || !name.endsWith(QLatin1String(".app")))
        return {};
    return path;
}

QString AppLauncher::ownExecutable()
{
    // Already free of links.
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

QString AppLauncher::bundleForIdentifier()
{
    const QString configured = qEnvironmentVariable("ORVANE_BUNDLE");
    if (!configured.isEmpty())
        return QDir::cleanPath(configured);
    return QStringLiteral(ORVANE_INSTALLED_BUNDLE);
}

std::optional<Connection> AppLauncher::launchApp(const QString& serverInfoPath, const QString& executablePath,
    const std::function<void(const QString&)>& printError)
{
    QString bundle = appBundleURL(executablePath);
    if (bundle.isEmpty())
        bundle = bundleForIdentifier();
    printError(QStringLiteral("Orvane isn't running: opening it"));
    const Result<pid_t> opened = Workspace::openApplication(bundle, {});
    if (!opened) {
        const SystemError& error = opened.error();
        printError(QStringLiteral("Could not open Orvane: ") + (error.detail.isEmpty() ? error.message() : error.detail));
        return std::nullopt;
    }
    Clock& clock = Clock::current();
    const auto deadline = clock.uptime() + kLaunchWait;
    // Read once before sleeping, so a file that is already usable costs no wait.
    std::optional<Connection> found = ServerInfo::loadConnection(serverInfoPath);
    while (!found && clock.uptime() < deadline) {
        clock.sleep(kPollInterval);
        found = ServerInfo::loadConnection(serverInfoPath);
    }
    return found;
}
