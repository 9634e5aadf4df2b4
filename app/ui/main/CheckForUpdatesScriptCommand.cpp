/*
 * The cast yields null for a null pointer as well as for an object of another class, so both cases
 * return before a window is touched.
 */
#include "app/ui/main/CheckForUpdatesScriptCommand.h"

#include "app/ui/main/ActivateAppScriptCommand.h"
#include "app/ui/main/AppDelegate.h"

bool CheckForUpdatesScriptCommand::performDefaultImplementation(QObject* applicationDelegate)
{
    auto* delegate = qobject_cast<AppDelegate*>(applicationDelegate);
    if (!delegate)
        return true;
    ActivateAppScriptCommand::performDefaultImplementation();
    delegate->updaterController().checkForUpdates();
    return true;
}
