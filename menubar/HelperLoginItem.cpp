/*
 * Keeps the helper's login item matching what the preferences and the server list ask for. sync()
 * compares wanted() with what the facility reports, changes the registration on a difference and
 * publishes the outcome. The facility is a pair of callbacks held in a mutex-guarded global;
 * entries left empty fall back to the autostart entry of the running helper.
 */
#include "menubar/HelperLoginItem.h"

#include "app/MenuBarHelperControl.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/LoginItem.h"
#include "platform/prefs/UserDefaults.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Logger.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <mutex>

namespace {

// Guards g_facility only; facility() copies it and releases the lock before a callback runs.
std::mutex g_facilityMutex;
HelperLoginItem::Facility g_facility;

HelperLoginItem::Facility facility()
{
    HelperLoginItem::Facility chosen;
    {
        std::lock_guard lock(g_facilityMutex);
        chosen = g_facility;
    }
    // The two callbacks fall back separately, so a facility may replace one and keep the other
    // standard.
    const HelperLoginItem::Facility standard = HelperLoginItem::autostartFacility();
    if (!chosen.isRegistered)
        chosen.isRegistered = standard.isRegistered;
    if (!chosen.setRegistered)
        chosen.setRegistered = standard.setRegistered;
    return chosen;
}

} // namespace

HelperLoginItem::Facility HelperLoginItem::autostartFacility()
{
    const QString id = QString::fromLatin1(BundleInfo::helperIdentifier);
    return {
        // An entry left by a copy of the product that has moved starts nothing: it counts only when it names
        // this helper.
        [id] {
            QFile entry(LoginItem::entryPath(id));
            if (!LoginItem::isRegistered(id) || !entry.open(QIODevice::ReadOnly))
                return false;
            // Whole lines are compared: an entry whose Exec line names another path reads as
            // unregistered, so sync() registers a wanted item again for this path.
            const QByteArray exec = "Exec=" + LoginItem::execLine(QCoreApplication::applicationFilePath(), {}).toUtf8();
            return entry.readAll().split('\n').contains(exec);
        },
        [id](bool registered) {
            // Started without arguments, the helper runs in its login mode.
            return registered ? LoginItem::registerItem(id, QStringLiteral("Orvane"), QCoreApplication::applicationFilePath())
                              : LoginItem::unregisterItem(id);
        },
    };
}

void HelperLoginItem::setFacility(Facility chosen)
{
    std::lock_guard lock(g_facilityMutex);
    g_facility = std::move(chosen);
}

bool HelperLoginItem::wanted()
{
    if (MenuBarHelperControl::openOrvaneOnLogin())
        return true;
    // Reached only when opening at login is off. One marked server is enough; an empty list gives
    // false.
    const auto engines = FileService::loadEngines();
    return std::any_of(engines.begin(), engines.end(), [](const auto& e) { return e && e->autoStartup; });
}

void HelperLoginItem::sync()
{
    const Facility item = facility();
    const bool want = wanted();
    if (item.isRegistered() != want) {
        const Result<void> changed = item.setRegistered(want);
        if (!changed.ok())
            Logger::error(QStringLiteral("Could not change the login item: ") + changed.error().message(),
                          QStringLiteral("syncLoginItem()"), __LINE__);
    }
    // Asked again instead of storing want: if a change from false to true failed, this records
    // false.
    MenuBarHelperControl::shared().setValue(QStringLiteral("LoginItemRegistered"), item.isRegistered());
}
