/*
 * Works out folders, program locations and build settings from environment variables, with
 * defaults below the home folder or inside the application bundle. Nothing is cached, so a changed
 * variable shows in the next call. Most folder methods only build a path, while the runtime and
 * supervisor ones also create the folder through ensurePrivateFolder. Build settings go from envOr
 * to bundleSetting, which finds the bundle with mainBundle and reads the key from it.
 */
#include "platform/paths/Paths.h"

#include "platform/bundle/BundleInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

// A variable set to an empty text counts as unset. The fallback is computed before the call, so
// for the build settings the bundle is looked up even when the variable wins.
QString envOr(const char* name, const QString& fallback)
{
    const QString v = env(name);
    return v.isEmpty() ? fallback : v;
}

// An XDG variable counts only when it holds an absolute path.
QString xdg(const char* name, const QString& fallbackUnderHome)
{
    const QString v = env(name);
    if (!v.isEmpty() && QDir::isAbsolutePath(v))
        return QDir::cleanPath(v);
    return Paths::home() + QLatin1Char('/') + fallbackUnderHome;
}

// Tells whether the path is a real folder of this user that grants nothing to group or others.
// lstat does not follow a symbolic link, so a link to a suitable folder is refused too.
bool isPrivateFolderOfMine(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // 077 covers the group and other bits: 0755 & 077 leaves 055 and fails, 0700 leaves 0 and
    // passes.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Empty when no main bundle is found, so callers must cope with an empty setting.
QString bundleSetting(const char* key)
{
    const QString main = Paths::mainBundle();
    if (main.isEmpty())
        return {};
    return BundleInfo::read(main).value(QString::fromLatin1(key));
}

} // namespace

QString Paths::home()
{
    const QString h = env("HOME");
    // cleanPath drops a trailing slash, so "/home/u/" becomes "/home/u" and the paths joined to it
    // carry no double slash.
    return h.isEmpty() ? QDir::homePath() : QDir::cleanPath(h);
}

QString Paths::dataHome() { return xdg("XDG_DATA_HOME", QStringLiteral(".local/share")); }
QString Paths::stateHome() { return xdg("XDG_STATE_HOME", QStringLiteral(".local/state")); }
QString Paths::configHome() { return xdg("XDG_CONFIG_HOME", QStringLiteral(".config")); }

QString Paths::runtimeDir()
{
    const QString v = env("XDG_RUNTIME_DIR");
    // The folder named by the session is only tested, not created and not given another mode. If
    // it fails the test, the fallback below is used instead.
    if (!v.isEmpty() && QDir::isAbsolutePath(v) && isPrivateFolderOfMine(v))
        return QDir::cleanPath(v);
    const QString fallback = QStringLiteral("/tmp/orvane-runtime-%1").arg(::getuid());
    // For user 1000 this is /tmp/orvane-runtime-1000. It fails when the name is taken by another
    // account, a file or a symbolic link.
    if (ensurePrivateFolder(fallback))
        return fallback;
    // Someone else holds that name in the shared /tmp: never put sockets where another account can reach them.
    const QString own = stateHome() + QStringLiteral("/orvane-runtime");
    ensurePrivateFolder(own);
    return own;
}

QString Paths::productRuntimeDir()
{
    const QString dir = runtimeDir() + QStringLiteral("/orvane");
    ensurePrivateFolder(dir);
    return dir;
}

// Goes through productRuntimeDir first because ensurePrivateFolder restricts only the last
// component; creating level by level gives each level of the product's own its 0700 mode.
QString Paths::productRuntimeSubdir(const QString& name)
{
    const QString dir = productRuntimeDir() + QLatin1Char('/') + name;
    ensurePrivateFolder(dir);
    return dir;
}

QString Paths::launchSupervisorFolder()
{
    // From the home alone: XDG_RUNTIME_DIR and XDG_STATE_HOME are often missing or different in an SSH session
    // or a cron job, and a second supervisor there would start second copies of every server.
    const QString dir = home() + QStringLiteral("/.local/state/Orvane/launchd");
    ensurePrivateFolder(dir);
    return dir;
}

QString Paths::applicationSupport() { return dataHome() + QStringLiteral("/com.vostral.Orvane"); }
QString Paths::logFolder() { return stateHome() + QStringLiteral("/Orvane"); }
QString Paths::logFile() { return logFolder() + QStringLiteral("/Orvane.log"); }
QString Paths::preferencesFile(const QString& domain) { return configHome() + QLatin1Char('/') + domain + QStringLiteral(".plist"); }

QString Paths::sharedBinariesRoot()
{
    const QString v = env("ORVANE_SHARED_ROOT");
    if (!v.isEmpty() && QDir::isAbsolutePath(v))
        return QDir::cleanPath(v);
    return dataHome() + QStringLiteral("/Orvane/Shared");
}

// The override is taken as it stands, without a look at the disk. Otherwise the search needs a
// QCoreApplication, since applicationDirPath depends on it; before one exists the result is empty.
QString Paths::mainBundle()
{
    const QString v = env("ORVANE_BUNDLE");
    if (!v.isEmpty())
        return QDir::cleanPath(v);
    if (!QCoreApplication::instance())
        return {};
    QDir dir(QCoreApplication::applicationDirPath());
    // Climbs from the executable's folder to the root. A program in
    // Orvane.app/Contents/MacOS/OrvaneMenuHelper.app/Contents/MacOS passes the helper's bundle,
    // whose name does not fit, and ends at Orvane.app.
    do {
        if (dir.dirName() == QLatin1String("Orvane.app") && QFileInfo::exists(dir.filePath(QStringLiteral("Contents/Info.plist"))))
            return dir.absolutePath();
    } while (dir.cdUp());
    return {};
}

QString Paths::currentBundle()
{
    if (!QCoreApplication::instance())
        return {};
    QDir dir(QCoreApplication::applicationDirPath());
    // Each cdUp moves dir, so the order of the tests matters: MacOS, then Contents, then the
    // bundle folder itself. A program in Contents/Helpers fails the first test and gets an empty
    // result, though mainBundle still finds its bundle.
    if (dir.dirName() != QLatin1String("MacOS") || !dir.cdUp() || dir.dirName() != QLatin1String("Contents") || !dir.cdUp())
        return {};
    if (!dir.dirName().endsWith(QLatin1String(".app")) || !QFileInfo::exists(dir.filePath(QStringLiteral("Contents/Info.plist"))))
        return {};
    return dir.absolutePath();
}

QString Paths::menuBarHelperBundle()
{
    return mainBundle() + QStringLiteral("/Contents/MacOS/OrvaneMenuHelper.app");
}

QString Paths::resourcesFolder() { return mainBundle() + QStringLiteral("/Contents/Resources"); }
QString Paths::helpersFolder() { return mainBundle() + QStringLiteral("/Contents/Helpers"); }

QString Paths::lsof() { return envOr("ORVANE_LSOF", QStringLiteral("/usr/bin/lsof")); }
QString Paths::tar() { return envOr("ORVANE_TAR", QStringLiteral("/usr/bin/tar")); }
QString Paths::unzip() { return envOr("ORVANE_UNZIP", QStringLiteral("/usr/bin/unzip")); }
QString Paths::sh() { return envOr("ORVANE_SH", QStringLiteral("/bin/sh")); }
QString Paths::launchctl() { return envOr("ORVANE_LAUNCHCTL", helpersFolder() + QStringLiteral("/launchctl")); }
QString Paths::launchd() { return envOr("ORVANE_LAUNCHD", helpersFolder() + QStringLiteral("/orvane-launchd")); }

QStringList Paths::brewCandidates()
{
    const QString v = env("ORVANE_BREW");
    // "/a/brew::/b/brew" gives two entries, as empty parts are dropped. A set variable replaces
    // the built-in list rather than adding to it.
    if (!v.isEmpty())
        return v.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return {QStringLiteral("/opt/homebrew/bin/brew"), QStringLiteral("/usr/local/bin/brew"),
            QStringLiteral("/home/linuxbrew/.linuxbrew/bin/brew")};
}

QString Paths::catalogURL() { return envOr("ORVANE_CATALOG_URL", bundleSetting("OrvaneCatalogURL")); }
QString Paths::appcastURL() { return envOr("ORVANE_APPCAST_URL", bundleSetting("OrvaneAppcastURL")); }
QString Paths::crashEndpoint() { return envOr("ORVANE_CRASH_ENDPOINT", bundleSetting("OrvaneCrashEndpoint")); }
QString Paths::clientDownloadURL()
{
    return envOr("ORVANE_CLIENT_DOWNLOAD_URL", bundleSetting("OrvaneClientDownloadURL"));
}

QString Paths::webAddress(WebPage page)
{
    switch (page) {
    case WebPage::makerSite:
        return envOr("ORVANE_MAKER_SITE_URL", bundleSetting("OrvaneMakerSiteURL"));
    case WebPage::makerAbout:
        return envOr("ORVANE_MAKER_ABOUT_URL", bundleSetting("OrvaneMakerAboutURL"));
    case WebPage::issues:
        return envOr("ORVANE_ISSUES_URL", bundleSetting("OrvaneIssuesURL"));
    case WebPage::xAccount:
        return envOr("ORVANE_X_URL", bundleSetting("OrvaneXURL"));
    case WebPage::facebook:
        return envOr("ORVANE_FACEBOOK_URL", bundleSetting("OrvaneFacebookURL"));
    }
    // Reached only for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new page lacks a case.
    return {};
}

QString Paths::systemVersion()
{
    QString v = env("ORVANE_SYSTEM_VERSION");
    if (v.isEmpty())
        v = bundleSetting("OrvaneSystemVersion");
    return v.isEmpty() ? QStringLiteral("99.0") : v;
}

// Returns true only when the path ends up as a folder of this user closed to group and others.
// Callers that ignore the result get the path even if this failed.
bool Paths::ensurePrivateFolder(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    if (isPrivateFolderOfMine(path))
        return true;
    // Missing parents get the ordinary default mode; only the last component is made private.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The mode is given at creation, so the folder is at no time open to others. An existing name
    // is no error yet: another process may have just made it, and the check below judges what is
    // there.
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    // A folder of ours that is too open, say 0755, is narrowed to 0700 instead of being refused.
    if ((st.st_mode & 077) != 0)
        return ::chmod(p.constData(), 0700) == 0;
    return true;
}
