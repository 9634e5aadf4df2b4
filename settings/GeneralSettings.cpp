/*
 * Forwards the shared preferences to the menu bar helper's control and looks up the two folders.
 * Only the login item sync has state here: a replaceable function guarded by a mutex.
 */
#include "settings/GeneralSettings.h"

#include "app/MenuBarHelperControl.h"
#include "control/SystemService.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"

#include <mutex>

namespace {

std::mutex g_syncMutex;
std::function<void(bool)> g_sync;

} // namespace

bool GeneralSettings::openInMenuBar()
{
    return MenuBarHelperControl::openOrvaneInMenuBar();
}
bool GeneralSettings::launchOnLogin()
{
    return MenuBarHelperControl::openOrvaneOnLogin();
}

void GeneralSettings::setOpenInMenuBar(bool on)
{
    MenuBarHelperControl::shared().setValue(QString::fromLatin1(openInMenuBarKey), on);
}

void GeneralSettings::setLaunchOnLogin(bool on)
{
    MenuBarHelperControl::shared().setValue(QString::fromLatin1(launchOnLoginKey), on);
    std::function<void(bool)> sync;
    {
        // The function is copied under the mutex and called after its release, so a sync that
        // replaces itself does not deadlock, and a slow one does not hold up other threads.
        std::lock_guard lock(g_syncMutex);
        sync = g_sync;
    }
    if (sync)
        sync(true);
    else
        MenuBarHelperControl::syncLoginItem(true);
}

QString GeneralSettings::binariesFolder()
{
    return Paths::sharedBinariesRoot();
}

QString GeneralSettings::serverDataFolder()
{
    return SystemService::appSupportURL(QStringLiteral("Engines")).value_or(QString());
}

void GeneralSettings::setLoginItemSyncForTesting(std::function<void(bool)> sync)
{
    std::lock_guard lock(g_syncMutex);
    g_sync = std::move(sync);
}
