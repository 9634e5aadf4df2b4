#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

// An Orvane.app for the bridge to open: an Info.plist naming the executable, and that executable as a shell
// script.
class FakeBundle {
public:
    static constexpr QFileDevice::Permissions kExecutable
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

    // Lays the bundle out at path; script is the executable's body after "#!/bin/sh" (none when empty).
    static QString make(const QString& path, const QByteArray& script);
};
