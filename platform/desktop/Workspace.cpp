/*
 * Finds the program inside an application bundle and starts it. The launch resolves the
 * executable's path from the bundle's information, checks that the file can be executed, and only
 * then spawns it; a failure at any step comes back as a SystemError in place of the pid.
 */
#include "platform/desktop/Workspace.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/proc/ProcessRunner.h"

#include <QFileInfo>

QString Workspace::executableOf(const QString& bundlePath)
{
    const QString name = BundleInfo::read(bundlePath).value(QStringLiteral("CFBundleExecutable"));
    // A slash would let the name point outside Contents/MacOS, so it is treated like a missing
    // name; openApplication reports either as ENOENT.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return {};
    return bundlePath + QStringLiteral("/Contents/MacOS/") + name;
}

Result<pid_t> Workspace::openApplication(const QString& bundlePath, const QStringList& arguments)
{
    const QString executable = executableOf(bundlePath);
    if (executable.isEmpty() || !QFileInfo(executable).isExecutable())
        return SystemError{QStringLiteral("openApplication"), ENOENT, QStringLiteral("The application at %1 cannot be opened.").arg(bundlePath)};
    const pid_t pid = ProcessRunner::spawnDetached(executable, arguments);
    if (pid <= 0)
        return SystemError{QStringLiteral("openApplication"), 0, QStringLiteral("The application at %1 could not be started.").arg(bundlePath)};
    return pid;
}
