#pragma once

#include <QString>
#include <QStringList>

// Every folder and program location the product uses comes from here, resolved afresh on each call from the
// environment so that tests (and a second account) can move all of them.
class Paths {
public:
    static QString home();
    static QString dataHome();    // $XDG_DATA_HOME, else ~/.local/share
    static QString stateHome();   // $XDG_STATE_HOME, else ~/.local/state
    static QString configHome();  // $XDG_CONFIG_HOME, else ~/.config
    // A 0700 folder of this account's own: $XDG_RUNTIME_DIR when usable, else /tmp/orvane-runtime-<uid>.
    static QString runtimeDir();
    // The product's per-user runtime folder (0700): running-application locks, notification sockets.
    static QString productRuntimeDir();
    static QString productRuntimeSubdir(const QString& name);
    // The launch supervisor's 0700 folder (lock, socket, log, job records): one place per account that every
    // session finds, with or without a runtime folder of its own: <home>/.local/state/Orvane/launchd.
    static QString launchSupervisorFolder();

    static QString applicationSupport();                  // <data>/com.vostral.Orvane
    static QString logFolder();                           // <state>/Orvane
    static QString logFile();                             // <state>/Orvane/Orvane.log
    static QString preferencesFile(const QString& domain); // <config>/<domain>.plist
    static QString sharedBinariesRoot();                  // $ORVANE_SHARED_ROOT, else <data>/Orvane/Shared

    // The main application's bundle (Orvane.app): $ORVANE_BUNDLE, else found above the running executable.
    static QString mainBundle();
    // The bundle holding the running executable, or empty for a program outside any bundle.
    static QString currentBundle();
    static QString menuBarHelperBundle();   // <main>/Contents/MacOS/OrvaneMenuHelper.app
    static QString resourcesFolder();       // <main>/Contents/Resources
    static QString helpersFolder();         // <main>/Contents/Helpers

    // Programs, each overridable: ORVANE_LSOF, ORVANE_TAR, ORVANE_UNZIP, ORVANE_SH, ORVANE_LAUNCHCTL, ORVANE_LAUNCHD.
    static QString lsof();
    static QString tar();
    static QString unzip();
    static QString sh();
    static QString launchctl();
    static QString launchd();
    static QStringList brewCandidates();    // ORVANE_BREW (paths split at ":"), else the
                                            // two Homebrew locations, then Linuxbrew's

    // Build settings that tests override by environment.
    static QString catalogURL();      // ORVANE_CATALOG_URL, else the bundle's OrvaneCatalogURL
    static QString appcastURL();      // ORVANE_APPCAST_URL
    static QString crashEndpoint();   // ORVANE_CRASH_ENDPOINT
    static QString clientDownloadURL();  // ORVANE_CLIENT_DOWNLOAD_URL, else the bundle's OrvaneClientDownloadURL
    static QString systemVersion();   // ORVANE_SYSTEM_VERSION, else the bundle's OrvaneSystemVersion, else "99.0"
    // The maker's and the product's web pages.
    enum class WebPage { makerSite, makerAbout, issues, xAccount, facebook };
    static QString webAddress(WebPage page);  // ORVANE_<NAME>_URL, else the bundle's Orvane<Name>URL

    // Creates a folder (and its parents) with the given mode for the last component when missing.
    static bool ensurePrivateFolder(const QString& path);
};
