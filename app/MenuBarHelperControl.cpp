/*
 * Keeps the menu bar helper process and the login item in step with the user's settings.
 * setUpMenuBarHelper() launches the helper or replaces an outdated one, and syncLoginItem() passes
 * on the login choice; when the helper has to be started, both go through openMenuBarApp(), which
 * works on a background queue. Each launch records the application's build, and the later check
 * for an outdated helper compares against that record. The user's choices are read through
 * shared(), which gives the main application's defaults in either process.
 */
#include "app/MenuBarHelperControl.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "records/Logger.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>

namespace {

const QString kHelperId = QString::fromLatin1(BundleInfo::helperIdentifier);
// How long a relaunch waits for the outdated helper to quit: 50 polls of 100 ms.
constexpr int kRelaunchPolls = 50;
constexpr std::chrono::milliseconds kRelaunchPollInterval{100};

std::mutex g_queryMutex;
std::function<bool()>& autoStartupQuery()
{
    static std::function<bool()> query;
    return query;
}

// A null result means there is no main bundle. Callers test for it, then skip the record or count
// the build as 0.
QString ownBuild()
{
    const QString main = Paths::mainBundle();
    return main.isEmpty() ? QString() : BundleInfo::read(main).value(QStringLiteral("CFBundleVersion"));
}

} // namespace

UserDefaults& MenuBarHelperControl::shared()
{
    // For the main application these are its standard defaults; a process with another identifier
    // has to open them by name as a suite.
    UserDefaults& defaults = BundleInfo::identifier() == QLatin1String(BundleInfo::mainIdentifier)
        ? UserDefaults::standard()
        : UserDefaults::suite(QString::fromLatin1(BundleInfo::mainIdentifier));
    defaults.registerDefaults({{QStringLiteral("OpenOrvaneInMenuBar"), false}});
    return defaults;
}

bool MenuBarHelperControl::isMenuBarHelper()
{
    return BundleInfo::identifier() == kHelperId;
}

bool MenuBarHelperControl::openOrvaneInMenuBar()
{
    return shared().boolValue(QStringLiteral("OpenOrvaneInMenuBar"));
}

bool MenuBarHelperControl::openOrvaneOnLogin()
{
    return shared().boolValue(QStringLiteral("OpenOrvaneOnLogin"));
}

void MenuBarHelperControl::setAutoStartupQuery(std::function<bool()> query)
{
    std::lock_guard lock(g_queryMutex);
    autoStartupQuery() = std::move(query);
}

void MenuBarHelperControl::openMenuBarApp(const QStringList& arguments, std::function<void(bool)> completion)
{
    const QString helper = Paths::menuBarHelperBundle();
    // The failure goes through dispatch::main like the result further down, so the completion is
    // called in the same way on both paths.
    if (Paths::mainBundle().isEmpty() || !QFileInfo(helper).isDir()) {
        Logger::error(QStringLiteral("OrvaneMenuHelper.app is missing from Orvane.app"), QStringLiteral("openMenuBarApp(arguments:completion:)"),
                      __LINE__);
        if (completion)
            dispatch::main([completion] { completion(false); });
        return;
    }
    // Everything is captured by value because the closure can outlive this call.
    dispatch::global(dispatch::QoS::userInitiated, [helper, arguments, completion] {
        const auto opened = Workspace::openApplication(helper, arguments);
        if (!opened.ok())
            Logger::error(QStringLiteral("Could not open the menu bar app: ") + opened.error().message(),
                          QStringLiteral("openMenuBarApp(arguments:completion:)"), __LINE__);
        if (completion)
            dispatch::main([completion, ok = opened.ok()] { completion(ok); });
    });
}

// The main application does not register the login item here. It notifies a running helper, or
// starts the helper with an argument that asks for the sync; inside the helper the request becomes
// a local notification.
void MenuBarHelperControl::syncLoginItem(bool force)
{
    if (isMenuBarHelper()) {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(syncLoginItemNotification));
        return;
    }
    bool wanted = openOrvaneOnLogin();
    // Either source is enough, so the query is asked only when the login setting is off.
    if (!wanted) {
        std::function<bool()> query;
        {
            // Copied under the lock but called outside it: a query that called
            // setAutoStartupQuery() would otherwise block on this same mutex.
            std::lock_guard lock(g_queryMutex);
            query = autoStartupQuery();
        }
        wanted = query && query();
    }
    if (!force) {
        // Skips the work only when a real boolean equal to the wanted state is stored. A missing
        // value or one of another type counts as unknown, and the sync goes on.
        const QVariant registered = shared().value(QStringLiteral("LoginItemRegistered"));
        if (registered.typeId() == QMetaType::Bool && registered.toBool() == wanted)
            return;
    }
    if (RunningApplications::isRunning(kHelperId)) {
        DistributedNotificationCenter::defaultCenter().post(QString::fromLatin1(syncLoginItemNotification), QString());
        return;
    }
    openMenuBarApp({QString::fromLatin1(syncLoginItemArgument)});
}

// Tells a value that is not text from text that is not a number. "42" gives 42; "1.2" fails the
// pattern and "99999999999" overflows int, and both give fallbackForNonNumber.
int MenuBarHelperControl::buildNumber(const QVariant& value, int fallbackForNonText, int fallbackForNonNumber)
{
    if (value.typeId() != QMetaType::QString)
        return fallbackForNonText;
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = value.toString();
    if (!whole.match(text).hasMatch())
        return fallbackForNonNumber;
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok ? n : fallbackForNonNumber;
}

void MenuBarHelperControl::setUpMenuBarHelper()
{
    const bool inMenuBar = openOrvaneInMenuBar();
    if (inMenuBar && RunningApplications::isRunning(kHelperId)) {
        restartMenuBarHelperIfOutdated();
        syncLoginItem(false);
    } else if (inMenuBar) {
        launchMenuBarHelper();
    } else {
        // The login item does not depend on the menu bar setting, so it is synchronised even when
        // the helper is not wanted there.
        syncLoginItem(false);
    }
}

void MenuBarHelperControl::launchMenuBarHelper()
{
    if (RunningApplications::isRunning(kHelperId))
        return;
    openMenuBarApp({QString::fromLatin1(menuBarArgument)});
    // The helper is part of this application's bundle, so the application's own build stands for
    // the helper's. It is recorded when the launch is requested, without waiting for the result.
    const QString build = ownBuild();
    if (!build.isNull())
        UserDefaults::standard().setValue(QStringLiteral("MenuBarAppBuild"), build);
}

void MenuBarHelperControl::restartMenuBarHelperIfOutdated()
{
    const auto helpers = RunningApplications::running(kHelperId);
    if (helpers.empty())
        return;
    // No record gives -1, which is below even the 0 used for an unknown own build, so such a
    // helper is replaced. Recorded "41" against a current "42" is replaced too; equal or newer is
    // kept.
    const int recorded = buildNumber(UserDefaults::standard().value(QStringLiteral("MenuBarAppBuild")), -1, 0);
    const QString own = ownBuild();
    const int current = own.isNull() ? 0 : buildNumber(QVariant(own), 0, 0);
    if (recorded >= current)
        return;
    const pid_t outdated = helpers.front();
    RunningApplications::terminate(kHelperId, outdated);
    // The old helper takes a moment to quit; launching while it is still listed would launch nothing.
    waitForExitThenLaunch(outdated, kRelaunchPolls);
}

// Each poll is a separate delayed call, so no thread is held while waiting. The first look is
// immediate with 50 polls left and the last comes after 50 x 100 ms, about five seconds.
void MenuBarHelperControl::waitForExitThenLaunch(pid_t outdated, int pollsLeft)
{
    const auto running = RunningApplications::running(kHelperId);
    if (std::find(running.begin(), running.end(), outdated) == running.end()) {
        launchMenuBarHelper();
        return;
    }
    // Tested after the process list, so an exit noticed on the last poll still leads to a launch.
    if (pollsLeft <= 0) {
        Logger::error(QStringLiteral("The outdated menu bar app did not quit"), QStringLiteral("restartMenuBarHelperIfOutdated()"),
                      __LINE__);
        return;
    }
    dispatch::after(kRelaunchPollInterval, [outdated, pollsLeft] { waitForExitThenLaunch(outdated, pollsLeft - 1); });
}

void MenuBarHelperControl::menuBarSettingChanged()
{
    if (openOrvaneInMenuBar()) {
        launchMenuBarHelper();
        return;
    }
    // Switching the setting off ends every listed helper process, not just the first.
    for (pid_t pid : RunningApplications::running(kHelperId))
        RunningApplications::terminate(kHelperId, pid);
}
