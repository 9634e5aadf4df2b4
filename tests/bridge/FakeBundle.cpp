/*
 * Writes a minimal application bundle to disk for tests that open one. The Info.plist is written
 * in every case, the executable only for a non-empty script, so a test can also have a bundle that
 * fails to open.
 */
#include "tests/bridge/FakeBundle.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

QString FakeBundle::make(const QString& path, const QByteArray& script)
{
    QDir().mkpath(path + QStringLiteral("/Contents/MacOS"));
    testing_support::writeFile(path + QStringLiteral("/Contents/Info.plist"),
        R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Orvane</string>
<key>CFBundleIdentifier</key><string>com.vostral.Orvane</string></dict></plist>
)");
    if (!script.isEmpty()) {
        const QString executable = path + QStringLiteral("/Contents/MacOS/Orvane");
        testing_support::writeFile(executable, "#!/bin/sh\n" + script);
        // The script can be started as a program only with its execute bit set.
        QFile::setPermissions(executable, kExecutable);
    }
    return path;
}
