#pragma once

// activateApp, which the menu-bar helper sends: the application comes forward with its main window.
class ActivateAppScriptCommand {
public:
    static bool performDefaultImplementation();
};
