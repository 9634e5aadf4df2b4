/*
 * Runs the helper's start-up sequence. launch() first settles preferences and the login item and
 * subscribes to sync requests, then branches on the mode: quit, show the status item, or take the
 * login path. The login path either hands over to the main application through openMainApp() or
 * starts the marked servers on a background queue through autoStartEngines(). Quitting and showing
 * the status item are left to the caller's hooks.
 */
#include "menubar/HelperLaunch.h"

#include "app/MenuBarHelperControl.h"
#include "control/SystemService.h"
#include "menubar/HelperLoginItem.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Logger.h"

#include <QDir>

// Each round appends "/.." and cleans the result, which drops one component: "/opt/a/b/c" becomes
// "/opt/a/b", "/opt/a", then "/opt".
QString HelperLaunch::mainBundleOf(const QString& helperBundle)
{
    QString path = QDir::cleanPath(helperBundle);
    for (int i = 0; i < 3; ++i)
        path = QDir::cleanPath(path + QStringLiteral("/.."));
    return path;
}

void HelperLaunch::launch(LaunchMode mode, Hooks hooks)
{
    UserDefaults& own = UserDefaults::standard();
    own.setValue(QStringLiteral("NSUseAnimatedFocusRing"), false);
    own.setValue(QStringLiteral("NSApplicationCrashOnExceptions"), true);
    // Runs before the mode is looked at, so the sync mode has nothing left to do but quit.
    HelperLoginItem::sync();

    // The observers live as long as the process.
    const QString syncName = QString::fromLatin1(MenuBarHelperControl::syncLoginItemNotification);
    DistributedNotificationCenter::defaultCenter().addObserver(syncName, [](const Notification&) { HelperLoginItem::sync(); });
    NotificationCenter::defaultCenter().addObserver(syncName, [](const Notification&) { HelperLoginItem::sync(); });

    switch (mode) {
    case LaunchMode::syncLoginItem:
        hooks.quit();
        return;
    case LaunchMode::menuBar:
        hooks.menuBarStartUp();
        return;
    case LaunchMode::login:
        break;
    }
    const bool keepRunning = MenuBarHelperControl::openOrvaneOnLogin();
    if (keepRunning && !MenuBarHelperControl::openOrvaneInMenuBar()) {
        // The main application starts the marked servers itself when it opens.
        openMainApp(hooks);
        return;
    }
    // Null records are dropped here because autoStartEngines() dereferences each pointer without a
    // check.
    std::vector<std::shared_ptr<EngineModel>> marked;
    for (const auto& record : FileService::loadEngines()) {
        if (record && record->autoStartup)
            marked.push_back(record);
    }
    // Copied by value, since the completion can run after launch() has returned. An empty list
    // still reaches it, so a helper that is not kept running quits then too.
    auto quit = hooks.quit;
    autoStartEngines(std::move(marked), [quit, keepRunning] {
        if (!keepRunning)
            quit();
    });
    // Does not wait for the servers to start; in this case the completion above does nothing.
    if (keepRunning)
        hooks.menuBarStartUp();
}

void HelperLaunch::openMainApp(const Hooks& hooks)
{
    const QString bundle = mainBundleOf(hooks.helperBundle.isEmpty() ? Paths::currentBundle() : hooks.helperBundle);
    auto open = hooks.openApplication ? hooks.openApplication : [](const QString& path) {
        return Workspace::openApplication(path, {});
    };
    const Result<pid_t> opened = open(bundle);
    if (!opened.ok())
        Logger::error(QStringLiteral("Could not open Orvane at login: ") + opened.error().message(),
                      QStringLiteral("openMainApp()"), __LINE__);
    dispatch::main(hooks.quit);
}

void HelperLaunch::autoStartEngines(std::vector<std::shared_ptr<EngineModel>> records, std::function<void()> completion)
{
    dispatch::global(dispatch::QoS::userInitiated, [records = std::move(records), completion = std::move(completion)] {
        for (const auto& record : records) {
            // The result is recorded by the diagnostics and shown by the server lists; it never stops the loop.
            static_cast<void>(SystemService::guardedStart(*record));
            dispatch::main([] { SystemService::postUpdateEngine(); });
        }
        dispatch::main(completion);
    });
}
