#pragma once

#include "platform/core/Result.h"

#include <QString>
#include <QStringList>

// The login item of a program: an XDG autostart entry $XDG_CONFIG_HOME/autostart/<bundle id>.desktop whose
// Exec line starts the program with its arguments, escaped per the desktop-entry rules so that no path or
// argument can turn into something else.
class LoginItem {
public:
    static QString entryPath(const QString& bundleIdentifier);
    static bool isRegistered(const QString& bundleIdentifier);
    static Result<void> registerItem(const QString& bundleIdentifier, const QString& name, const QString& executable,
                                     const QStringList& arguments = {});
    static Result<void> unregisterItem(const QString& bundleIdentifier);

    // One Exec value: each argument quoted when it holds a reserved character, then the string escapes.
    static QString execLine(const QString& executable, const QStringList& arguments);
};
