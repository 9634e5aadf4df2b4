#pragma once

#include "menubar/LaunchMode.h"
#include "platform/core/Result.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include <sys/types.h>

class EngineModel;

// What the helper does when it starts, below its windows: bring the login item in step, listen for sync
// requests, and by launch mode quit, open the main application, start the servers marked to start at login, or
// go on to the status item.
class HelperLaunch {
public:
    struct Hooks {
        std::function<void()> quit;             // ends the helper (posted to the main queue)
        std::function<void()> menuBarStartUp;   // the status item and its popover
        std::function<Result<pid_t>(const QString& bundle)> openApplication;   // empty: the workspace
        QString helperBundle;   // empty: the bundle of the running program
    };

    static void launch(LaunchMode mode, Hooks hooks);

    // The main application's bundle: the helper's own bundle with its last three path components removed.
    static QString mainBundleOf(const QString& helperBundle);
    // Opens the main application in the background, then quits the helper whatever the outcome.
    static void openMainApp(const Hooks& hooks);
    // Starts each record in order under its operation lock on a user-initiated queue, announcing each result
    // to the open server lists; the completion runs on the main queue after the last one.
    static void autoStartEngines(std::vector<std::shared_ptr<EngineModel>> records, std::function<void()> completion);
};
