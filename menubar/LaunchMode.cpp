/*
 * Turns the helper's arguments into one launch mode, testing for sync first; unrecognised
 * arguments fall through to login.
 */
#include "menubar/LaunchMode.h"

#include "app/MenuBarHelperControl.h"

LaunchMode launchModeFor(const QStringList& arguments)
{
    if (arguments.contains(QLatin1String(MenuBarHelperControl::syncLoginItemArgument)))
        return LaunchMode::syncLoginItem;
    if (arguments.contains(QLatin1String(MenuBarHelperControl::menuBarArgument)))
        return LaunchMode::menuBar;
    return LaunchMode::login;
}
