/*
 * Asks the file manager over the session bus, by running dbus-send with a time limit, and opens
 * the containing folder if the tool is absent or the call fails.
 */
#include "app/ui/FileReveal.h"

#include "platform/proc/ProcessRunner.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <chrono>

void FileReveal::select(const QString& path)
{
    if (path.isEmpty())
        return;
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (!dbusSend.isEmpty()) {
        ProcessRunner::Options options;
        options.timeout = std::chrono::seconds(5);
        options.discardStandardOutput = true;
        options.discardStandardError = true;
        const auto outcome = ProcessRunner::run(dbusSend,
            { QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.FileManager1"), QStringLiteral("--type=method_call"),
                QStringLiteral("/org/freedesktop/FileManager1"),
                QStringLiteral("org.freedesktop.FileManager1.ShowItems"),
                QStringLiteral("array:string:")
                    + QUrl::fromLocalFile(path)
                          .toString(QUrl::FullyEncoded)
                          .replace(QLatin1Char(','), QStringLiteral("%2C")),
                QStringLiteral("string:") },
            options);
        if (outcome.exitedNormally() && outcome.exitStatus == 0)
            return;
    }
    // For /tmp/a.log this opens /tmp, without selecting the file.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}
