/*
 * Drives the application through launch, reopening and termination, with the launch steps that
 * reach outside the process held as replaceable functions. Launch sets up the helper first, then
 * the main window and the engine records, then queues the auto-start in the background, and last
 * starts the updater and, when enabled, the MCP server. Background work gets copies and sends its
 * reload notices back through the main queue. The main window is made on first request and carries
 * the application menu, whose entries lead to the updater, the Settings window, the engine windows
 * and the browser.
 */
#include "app/ui/main/AppDelegate.h"

#include "app/MenuBarHelperControl.h"
#include "app/ui/NewElasticsearchEngineWindow.h"
#include "app/ui/NewMongoDBEngineWindow.h"
#include "app/ui/NewMySQLEngineWindow.h"
#include "app/ui/NewPostgresEngineWindow.h"
#include "app/ui/NewRedisEngineWindow.h"
#include "app/ui/UiGlobal.h"
#include "app/ui/UpdateService.h"
#include "app/ui/main/ActivateAppScriptCommand.h"
#include "app/ui/main/CheckForUpdatesScriptCommand.h"
#include "app/ui/EngineWindowOpener.h"
#include "app/ui/main/MainWindowController.h"
#include "app/ui/main/SettingsWindowSeam.h"
#include "control/SystemService.h"
#include "mcp/MCPServerManager.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/desktop/LoginItem.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Global.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>

namespace {

AppDelegate* g_current = nullptr;

const QString kOpenInMenuBar = QStringLiteral("OpenOrvaneInMenuBar");

} // namespace

// The entries fill Services by position, so their order has to match the order of its fields. Two
// neighbours of the same function type could be swapped without the compiler noticing.
AppDelegate::Services AppDelegate::realServices()
{
    return {
        [] { MenuBarHelperControl::setUpMenuBarHelper(); },
        [](const CrashReporter::Options& options) { CrashReporter::start(options); },
        [] { SystemService::shareExistingBinariesFolders(); },
        [](const EngineModel& record) { return SystemService::guardedStart(record); },
        [] { MenuBarHelperControl::menuBarSettingChanged(); },
        [](Updater& updater) {
            updater.start();
            updater.checkForUpdatesInBackground();
        },
        [] { MCPServerManager::shared()->start(); },
    };
}

// The updater gets the shared update service as its delegate, so the results of a check go there
// and not to this object.
AppDelegate::AppDelegate(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_updaterController(&UpdateService::shared())
{
    g_current = this;
}

AppDelegate::~AppDelegate()
{
    // The token is empty when didFinishLaunching never ran, and then there is nothing to remove.
    if (m_observer)
        UserDefaults::standard().removeObserver(*m_observer);
    // A delegate made later has already taken over the pointer, and destroying an older one must
    // leave that alone.
    if (g_current == this)
        g_current = nullptr;
    // The window is created without a parent, so Qt would not delete it along with this object.
    delete m_mainWindowController;
}

AppDelegate* AppDelegate::current()
{
    return g_current;
}

MainWindowController* AppDelegate::mainWindowController()
{
    // The update hook and the menu are attached only when the window is made, so repeated calls
    // neither replace the window nor add the menus twice.
    if (!m_mainWindowController) {
        m_mainWindowController = new MainWindowController;
        m_mainWindowController->checkForUpdate = [this] { checkForUpdate(); };
        buildApplicationMenu(m_mainWindowController->menuBar());
    }
    return m_mainWindowController;
}

void AppDelegate::didFinishLaunching()
{
    setUpMenuBarHelper();
    // This has to precede the loop below, because it loads the engine records that the loop reads.
    setUpMainWindow();

    EngineList marked;
    for (const auto& record : Global::engines()) {
        if (record && record->autoStartup)
            marked.push_back(record->copy()); // the queue works on copies; the rows keep the shared records
    }
    // The closure owns its list and its start function and does not hold this object, so a slow
    // series of starts neither blocks the launch nor depends on the delegate staying alive.
    dispatch::global(
        dispatch::QoS::userInitiated, [marked, start = m_services.guardedStart] { autoStartEngines(marked, start); });

    // Only later changes: the value at launch was handled by the helper set-up.
    QPointer<AppDelegate> self(this);
    m_observer = UserDefaults::standard().observe(kOpenInMenuBar, [self](const QVariant&) {
        // The setting's handler passes the work on to the main queue. The guarded pointer is
        // tested there, when the work runs, because the delegate may be gone by then.
        dispatch::main([self] {
            if (self && self->m_services.menuBarSettingChanged)
                self->m_services.menuBarSettingChanged();
        });
    });

    m_services.startUpdater(m_updaterController);
    if (MCPServerManager::settings().enabled)
        m_services.startMCPServer();
}

void AppDelegate::setUpMenuBarHelper()
{
    UserDefaults& shared = MenuBarHelperControl::shared();
    shared.setValue(QStringLiteral("NSUseAnimatedFocusRing"), false);
    shared.setValue(QStringLiteral("NSApplicationCrashOnExceptions"), true);
    // The main application is never a login item; the helper is.
    const QString own = QString::fromLatin1(BundleInfo::mainIdentifier);
    // The outcome of the removal is dropped on purpose: the launch goes on whether or not the
    // entry could be removed.
    if (LoginItem::isRegistered(own))
        static_cast<void>(LoginItem::unregisterItem(own));
    // The shared settings above are written before this step, so they are in place when the helper
    // is managed.
    m_services.manageMenuBarHelper();
}

void AppDelegate::setUpMainWindow()
{
    // Code that asks UiGlobal for the main window, such as the activate command or a closing
    // engine window, finds none until this assignment.
    UiGlobal::mainWindow() = mainWindowController();
    m_services.startCrashReporter({ Paths::crashEndpoint(), false, true, true, false });
    UserDefaults::standard().registerDefaults({ { QStringLiteral("NSApplicationCrashOnExceptions"), true } });
    // The crash reporter has been started by now, so it already runs while the records are read.
    Global::setEngines(FileService::loadEngines());
    // Copying the function into the closure keeps the queued work independent of this object's
    // lifetime.
    dispatch::global(dispatch::QoS::utility, [share = m_services.shareExistingBinariesFolders] { share(); });
}

void AppDelegate::restartMenuBarHelperIfOutdated()
{
    MenuBarHelperControl::restartMenuBarHelperIfOutdated();
}

// Runs on the caller's thread, which at launch is a background queue, and takes the servers in
// list order. A failed start is ignored, so it does not hold back the next one. The records are
// dereferenced unchecked: callers must leave out null entries, as didFinishLaunching does.
void AppDelegate::autoStartEngines(
    const EngineList& engines, const std::function<EngineError(const EngineModel&)>& start)
{
    for (const auto& record : engines) {
        static_cast<void>(start(*record));
        // The reload is posted to the main queue after each server, so with three servers the
        // lists reload three times and show progress instead of waiting for the last start.
        dispatch::main([] { SystemService::postUpdateEngine(); });
    }
}

bool AppDelegate::handleReopen()
{
    std::vector<QWidget*> held;
    if (m_mainWindowController)
        held.push_back(m_mainWindowController);
    // Registry entries are guarded pointers that turn null when their window is destroyed, hence
    // the test before use.
    for (const auto& window : UiGlobal::windows()) {
        if (window)
            held.push_back(window.data());
    }
    if (QWidget* settings = SettingsWindowSeam::window())
        held.push_back(settings);
    const bool anyVisible = std::any_of(held.begin(), held.end(), [](QWidget* w) { return w->isVisible(); });
    // One visible window is enough to leave everything as it is. Windows are brought back only
    // when each held one is hidden, for instance after the main window was closed, which merely
    // hides it.
    if (anyVisible)
        return true;
    for (QWidget* window : held) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    return true;
}

void AppDelegate::willTerminate()
{
    const auto manager = MCPServerManager::shared();
    manager->incrementGeneration();
    manager->stop();
    // The state is set after the stop, so stopped is the last state written here.
    manager->setState(MCPServerState::stopped());
}

// Each command's answer is dropped, since nothing is reported back from here.
void AppDelegate::perform(ApplicationEndpoint::Command command)
{
    switch (command) {
    case ApplicationEndpoint::Command::activateApp:
        ActivateAppScriptCommand::performDefaultImplementation();
        break;
    case ApplicationEndpoint::Command::checkForUpdates:
        CheckForUpdatesScriptCommand::performDefaultImplementation(this);
        break;
    case ApplicationEndpoint::Command::reopen:
        handleReopen();
        break;
    }
}

// Actions are connected with this object as receiver, so Qt drops the connections when the
// delegate is destroyed. The menu bar passed in must be non-null. Each call adds a further set of
// menus, so it should be called once per bar.
void AppDelegate::buildApplicationMenu(QMenuBar* menuBar)
{
    QMenu* app = menuBar->addMenu(QStringLiteral("&Orvane"));
    app->addAction(QStringLiteral("About Orvane"), this, &AppDelegate::showAboutPanel);
    app->addAction(QStringLiteral("Check for Updates\u2026"), this, &AppDelegate::checkForUpdate);
    app->addSeparator();
    app->addAction(
        QStringLiteral("Settings\u2026"), QKeySequence(QStringLiteral("Ctrl+,")), this, &AppDelegate::showSettings);
    app->addSeparator();
    app->addAction(QStringLiteral("Quit Orvane"), QKeySequence::Quit, qApp, &QCoreApplication::quit);

    QMenu* file = menuBar->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("New PostgreSQL Server"), this, &AppDelegate::newPostgresServer);
    file->addAction(QStringLiteral("New MySQL Server"), this, &AppDelegate::newMySQLServer);
    file->addAction(QStringLiteral("New Redis Server"), this, &AppDelegate::newRedisServer);
    file->addAction(QStringLiteral("New MongoDB Server"), this, &AppDelegate::newMongoDBServer);
    file->addAction(QStringLiteral("New Elasticsearch Server"), this, &AppDelegate::newElasticsearchServer);
    file->addSeparator();
    file->addAction(QStringLiteral("Close Window"), QKeySequence::Close, qApp, [] {
        // No window is active while the application lacks focus, and the command then does
        // nothing. For the main window, close() ends in hiding, as its closeEvent refuses the
        // close.
        if (QWidget* active = QApplication::activeWindow())
            active->close();
    });

    QMenu* help = menuBar->addMenu(QStringLiteral("&Help"));
    help->addAction(QStringLiteral("Orvane Website"), this, &AppDelegate::goToQuillmarkSite);
    help->addAction(QStringLiteral("Report an Issue"), this, &AppDelegate::goToGithub);
}

void AppDelegate::goToQuillmarkSite()
{
    UiGlobal::openURL(Paths::webAddress(Paths::WebPage::makerSite));
}

void AppDelegate::showAboutPanel()
{
    SettingsWindowSeam::show(SettingsWindowSeam::Pane::about);
}

void AppDelegate::showSettings()
{
    // An empty pane asks for the Settings window without choosing a page, unlike the About
    // command, which names one.
    SettingsWindowSeam::show(std::nullopt);
}

void AppDelegate::newPostgresServer()
{
    EngineWindowOpener::open<NewPostgresEngineWindow>();
}

void AppDelegate::newMySQLServer()
{
    EngineWindowOpener::open<NewMySQLEngineWindow>();
}

void AppDelegate::newRedisServer()
{
    EngineWindowOpener::open<NewRedisEngineWindow>();
}

void AppDelegate::newMongoDBServer()
{
    EngineWindowOpener::open<NewMongoDBEngineWindow>();
}

void AppDelegate::newElasticsearchServer()
{
    EngineWindowOpener::open<NewElasticsearchEngineWindow>();
}

// Both the menu entry and the toolbar's update button end here, so the two start the same
// interactive check.
void AppDelegate::checkForUpdate()
{
    m_updaterController.checkForUpdates();
}

void AppDelegate::goToGithub()
{
    UiGlobal::openURL(Paths::webAddress(Paths::WebPage::issues));
}
