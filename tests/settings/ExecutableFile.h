#pragma once

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// Writes a program (usually a shell-script stand-in for an agent's tool), creating its folder, mode 0700.
inline void makeExecutable(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    testing_support::writeFile(path, contents);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
