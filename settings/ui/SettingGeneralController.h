#pragma once

#include "platform/prefs/UserDefaults.h"
#include "settings/ui/SettingsPageController.h"

#include <QFileSystemWatcher>

#include <optional>

class SettingsSwitch;

// The General page: the menu-bar and login switches, and where engine binaries and server data live.
class SettingGeneralController : public SettingsPageController {
    Q_OBJECT

public:
    explicit SettingGeneralController(QWidget* parent = nullptr);
    ~SettingGeneralController() override;

    // The switches' effects, also used without the page (the MCP settings tool).
    static void setOpenInMenuBar(bool on);
    static void setLaunchOnLogin(bool on);

    SettingsSwitch* openInMenuBarSwitch() const { return m_openInMenuBarSwitch; }
    SettingsSwitch* launchOnLoginSwitch() const { return m_launchOnLoginSwitch; }
    // Reveals the folder a "Show in Finder" button stands for, creating it first when nothing is there.
    static void showFolder(const QVariant& representedObject);

protected:
    void setUpPage() override;
    void buildPage(QVBoxLayout* stack) override;
    void viewWillAppear() override;

private:
    void refreshSwitches();
    QWidget* makeFolderRow(const QString& label, const QString& path, const QString& buttonName);

    SettingsSwitch* m_openInMenuBarSwitch = nullptr;
    SettingsSwitch* m_launchOnLoginSwitch = nullptr;
    std::optional<UserDefaults::Token> m_menuBarObserver;
    std::optional<UserDefaults::Token> m_loginObserver;
    // The other application writes the same preferences file; its folder is watched, as the file is replaced.
    QFileSystemWatcher m_preferencesWatcher;
};
