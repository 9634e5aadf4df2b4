#pragma once

#include <QString>

#include <functional>

// The General settings both applications share: whether the servers show in the menu bar and whether the
// product opens at login, with the setters the General page's switches and the MCP settings tool both use, so
// that an agent's change has exactly the effect of flipping the switch; and the two folders the page shows.
class GeneralSettings {
public:
    static constexpr const char* openInMenuBarKey = "OpenOrvaneInMenuBar";
    static constexpr const char* launchOnLoginKey = "OpenOrvaneOnLogin";

    static bool openInMenuBar();
    static bool launchOnLogin();
    // Stores the preference only; the main application reacts to it by launching or quitting the helper.
    static void setOpenInMenuBar(bool on);
    // Stores the preference, then brings the login item in line at once, whatever was recorded before.
    static void setLaunchOnLogin(bool on);

    // The shared engine binaries folder.
    static QString binariesFolder();
    // The Engines folder of the Application Support folder, created when missing; empty when there is none.
    static QString serverDataFolder();

    // Tests replace the login-item sync; an empty function puts the real one back.
    static void setLoginItemSyncForTesting(std::function<void(bool force)> sync);
};
