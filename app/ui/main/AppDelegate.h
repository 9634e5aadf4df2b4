#pragma once

#include "app/ApplicationEndpoint.h"
#include "app/CrashReporter.h"
#include "app/ui/Updater.h"
#include "control/EngineError.h"
#include "platform/prefs/UserDefaults.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class EngineModel;
class MainWindowController;
class QMenuBar;

// The main application's delegate: the launch sequence, bringing the windows back on reopen, the shut-down of
// the MCP endpoint, and the commands of the application menu. Database servers and the menu-bar helper are never
// stopped here: they outlive the application. Main thread.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    using EngineList = std::vector<std::shared_ptr<EngineModel>>;

    // The steps of the launch that act outside the process. Each defaults to the real one; tests replace them.
    struct Services {
        std::function<void()> manageMenuBarHelper;
        std::function<void(const CrashReporter::Options&)> startCrashReporter;
        std::function<void()> shareExistingBinariesFolders; // runs on the utility queue
        std::function<EngineError(const EngineModel&)> guardedStart; // runs on the user-initiated queue
        std::function<void()> menuBarSettingChanged;
        std::function<void(Updater&)> startUpdater;
        std::function<void()> startMCPServer; // only when the endpoint is enabled
    };
    static Services realServices();

    explicit AppDelegate(Services services = realServices(), QObject* parent = nullptr);
    ~AppDelegate() override;

    // The application's delegate while one exists.
    static AppDelegate* current();

    virtual MainWindowController* mainWindowController();
    virtual void didFinishLaunching();
    // Answers true, as the platform expects; brings every window the application holds forward when none shows.
    virtual bool handleReopen();
    virtual void setUpMenuBarHelper();
    virtual void setUpMainWindow();
    virtual void restartMenuBarHelperIfOutdated();
    void willTerminate();

    Updater& updaterController() { return m_updaterController; }
    // Starts the listed servers one after another; after each, whatever came of it, the lists reload.
    static void autoStartEngines(
        const EngineList& engines, const std::function<EngineError(const EngineModel&)>& start);
    // What the command socket asks for.
    void perform(ApplicationEndpoint::Command command);
    // The application menu, put on the main window (Linux has no menu bar of the application's own).
    void buildApplicationMenu(QMenuBar* menuBar);

public slots:
    void goToQuillmarkSite();
    void showAboutPanel();
    void showSettings();
    void newPostgresServer();
    void newMySQLServer();
    void newRedisServer();
    void newMongoDBServer();
    void newElasticsearchServer();
    void checkForUpdate();
    void goToGithub();

private:
    Services m_services;
    MainWindowController* m_mainWindowController = nullptr;
    Updater m_updaterController;
    std::optional<UserDefaults::Token> m_observer;
};
