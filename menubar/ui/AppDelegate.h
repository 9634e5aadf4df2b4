#pragma once

#include "app/ui/Updater.h"
#include "menubar/LaunchMode.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class Popover;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

// The menu-bar helper's delegate: decides at launch what the helper does, and in the menu-bar mode owns the
// status item with its popover and the actions sent from them. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // What the delegate does to the world outside its windows; tests plug in their own.
    struct Services {
        std::function<void(int status)> exit;      // ends the process at once
        std::function<void()> quit;                // ends the helper through the event loop
        std::function<void()> activateMainApp;     // launch it when it does not run, else bring it forward
        std::function<void()> terminateMainApps;   // every running copy, without waiting
    };
    static Services standardServices();

    // Bundles directly in this folder are installed; tests move it.
    static QString& applicationsFolder();

    explicit AppDelegate(const QStringList& arguments, Services services = standardServices(), QObject* parent = nullptr);
    ~AppDelegate() override;

    const QString mainAppBundleIdentifier = QStringLiteral("com.vostral.Orvane");
    Popover* popover = nullptr;
    std::unique_ptr<Updater> updater;
    QMenu* addMenu = nullptr;
    const LaunchMode launchMode;
    // The helper's own bundle; empty means the bundle of the running program.
    QString helperBundle;

    QSystemTrayIcon* statusItem();
    QString mainAppBundle() const;

    void applicationDidFinishLaunching();
    void menuBarStartUp();
    // False when the main application cannot be found and the helper must end (the alert was shown).
    bool setupMainAppUpdater();
    void setupUpdater();
    void reloadEngineList();

    // Actions.
    void togglePopover();
    void openOrvane();
    void checkForUpdates();
    void refreshEngines();
    void quitOrvane();
    void didPressAdd(QWidget* sender);
    void handleMenuItemSelected(QAction* item);
    void didPressSettings(QWidget* sender);
    void showAboutPanel();
    void goToGithub();
    void goToQuillmarkSite();
    QWidget* openEngineWindow(int tag);

private:
    void fillSettingsMenu(QMenu* menu);

    Services m_services;
    QSystemTrayIcon* m_statusItem = nullptr;
};
