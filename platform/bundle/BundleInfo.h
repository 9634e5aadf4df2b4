#pragma once

#include <QMap>
#include <QString>

// Identity of the running program, read from its bundle's Info.plist at run time (so tests can build bundles
// with other values), or set explicitly by programs and tests that run outside a bundle.
class BundleInfo {
public:
    struct Identity {
        QString identifier;    // CFBundleIdentifier
        QString processName;   // the executable's name
        QString shortVersion;  // CFBundleShortVersionString
        QString buildNumber;   // CFBundleVersion
    };

    // The text entries of <bundle>/Contents/Info.plist; empty when it cannot be read.
    static QMap<QString, QString> read(const QString& bundlePath);

    static Identity current();
    static void setCurrent(const Identity& identity);

    static QString identifier() { return current().identifier; }
    static QString processName() { return current().processName; }
    static QString shortVersion() { return current().shortVersion; }
    static QString buildNumber() { return current().buildNumber; }

    static constexpr const char* mainIdentifier = "com.vostral.Orvane";
    static constexpr const char* helperIdentifier = "com.vostral.OrvaneMenuHelper";
};
