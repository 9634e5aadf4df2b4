#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

class UserDefaults;

// What both applications share about the menu-bar helper: the one preferences domain they both read, whether this
// process is the helper, opening the helper, and asking it to bring its login item in line with the settings.
// The main application's management of the helper (launch, relaunch when outdated, quit) is here too; it runs on
// the main thread.
class MenuBarHelperControl {
public:
    static constexpr const char* syncLoginItemNotification = "com.vostral.Orvane.SyncLoginItem";
    static constexpr const char* menuBarArgument = "--menu-bar";
    static constexpr const char* syncLoginItemArgument = "--sync-login-item";

    // The main application's standard defaults; in any other process the suite "com.vostral.Orvane".
    static UserDefaults& shared();
    static bool isMenuBarHelper();
    static bool openOrvaneInMenuBar();
    static bool openOrvaneOnLogin();

    // Opens the helper from the main bundle without bringing it forward; the completion (main queue) gets whether
    // it was opened.
    static void openMenuBarApp(const QStringList& arguments, std::function<void(bool)> completion = {});
    static void syncLoginItem(bool force);

    static void setUpMenuBarHelper();
    static void launchMenuBarHelper();
    static void restartMenuBarHelperIfOutdated();
    static void menuBarSettingChanged();

    // A whole number with an optional sign; fallback otherwise (also for a value that is not text).
    static int buildNumber(const QVariant& value, int fallbackForNonText, int fallbackForNonNumber);
    // Answers whether any listed server starts with the applications; the program plugs in the list reader.
    static void setAutoStartupQuery(std::function<bool()> query);

private:
    // Launches a new helper once the outdated one (by pid) has quit, polling on the main queue for a while.
    static void waitForExitThenLaunch(pid_t outdated, int pollsLeft);
};
