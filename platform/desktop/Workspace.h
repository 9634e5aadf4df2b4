#pragma once

#include "platform/core/Result.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

// Opening the product's own applications: a bundle's executable (named by its Info.plist) started detached, in
// a session of its own, with an argument vector and never through a shell.
class Workspace {
public:
    static QString executableOf(const QString& bundlePath);
    static Result<pid_t> openApplication(const QString& bundlePath, const QStringList& arguments);
};
