/*
 * Connects the helper's start-up logic to its user interface. applicationDidFinishLaunching()
 * passes hooks to HelperLaunch, which calls back into menuBarStartUp() only when the status item
 * is wanted; that builds the tray icon, the engine view and the popover and connects their signals
 * to the action methods. Effects outside the windows, such as quitting or starting the main
 * application, go through the injected services. The status item and the popover's view do not
 * exist until menuBarStartUp() has run, so methods that need them check first.
 */
#include "menubar/ui/AppDelegate.h"

#include "app/ApplicationEndpoint.h"
#include "app/CrashReporter.h"
#include "app/ui/AboutPanel.h"
#include "app/ui/AddServerMenu.h"
#include "app/ui/EngineOutline.h"
#include "app/ui/EngineScrollView.h"
#include "app/ui/UiGlobal.h"
#include "app/ui/SystemSymbols.h"
#include "app/ui/UpdateService.h"
#include "menubar/HelperLaunch.h"
#include "menubar/ui/EngineMenuView.h"
#include "menubar/ui/Popover.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "records/FileService.h"
#include "records/Global.h"
#include "records/Logger.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>

namespace {

// The status item's symbol in the panel's text colour, at the sizes trays ask for.
QIcon statusSymbol(const QColor& colour)
{
    // A size for which no symbol image can be made is skipped; if none can be made, the icon stays
    // empty.
    QIcon icon;
    for (const int size : {16, 22, 32, 44}) {
        if (const auto pixmap = SystemSymbols::symbolImage(QStringLiteral("cylinder.split.1x2"), colour, size))
            icon.addPixmap(*pixmap);
    }
    return icon;
}

} // namespace

QString& AppDelegate::applicationsFolder()
{
    // Returned by reference, so an assignment changes the folder for later calls. The value must
    // end in a slash, because setupMainAppUpdater() appends the bundle name directly and uses it
    // as a path prefix.
    static QString folder = QStringLiteral("/Applications/");
    return folder;
}

AppDelegate::Services AppDelegate::standardServices()
{
    // Filled by position, so the order must match the Services fields: exit, quit,
    // activateMainApp, terminateMainApps. quit posts to the main queue, which lets the calling
    // action return before the event loop ends.
    return {
        [](int status) { std::exit(status); },
        [] { dispatch::main([] { QCoreApplication::quit(); }); },
        [] {
            const QString bundle = HelperLaunch::mainBundleOf(Paths::currentBundle());
            // A main application that is not running is launched and needs no further message;
            // only a running one is sent the activate command.
            if (!RunningApplications::isRunning(QString::fromLatin1("com.vostral.Orvane"))) {
                const auto opened = Workspace::openApplication(bundle, {});
                if (!opened.ok())
                    Logger::error(QStringLiteral("Could not open Orvane: ") + opened.error().message(),
                                  QStringLiteral("openOrvane(_:)"), __LINE__);
                return;
            }
            // The answer may take a moment; the popover does not wait for it.
            dispatch::global(dispatch::QoS::userInitiated,
                             [] { ApplicationEndpoint::send(ApplicationEndpoint::Command::activateApp); });
        },
        [] {
            const QString id = QStringLiteral("com.vostral.Orvane");
            for (pid_t pid : RunningApplications::running(id))
                RunningApplications::terminate(id, pid);
        },
    };
}

// The launch mode is fixed here from the arguments, before the caller can set helperBundle; the
// bundle is read later, at launch. The add menu is filled once and reports each choice through
// handleMenuItemSelected().
AppDelegate::AppDelegate(const QStringList& arguments, Services services, QObject* parent)
    : QObject(parent), popover(new Popover), addMenu(new QMenu), launchMode(launchModeFor(arguments)),
      m_services(std::move(services))
{
    addMenu->setObjectName(QStringLiteral("addMenu"));
    AddServerMenu::fill(addMenu, [this](QAction* item) { handleMenuItemSelected(item); });
}

AppDelegate::~AppDelegate()
{
    // Both were created without a parent, so nothing else here deletes them. The status item is a
    // child of this object and goes with it.
    delete popover;
    delete addMenu;
}

// Created on the first call and reused afterwards. Only menuBarStartUp() calls this here;
// togglePopover() reads the member directly, so that it does not create an item by accident.
QSystemTrayIcon* AppDelegate::statusItem()
{
    if (!m_statusItem) {
        m_statusItem = new QSystemTrayIcon(this);
        m_statusItem->setObjectName(QStringLiteral("statusItem"));
    }
    return m_statusItem;
}

QString AppDelegate::mainAppBundle() const
{
    return HelperLaunch::mainBundleOf(helperBundle.isEmpty() ? Paths::currentBundle() : helperBundle);
}

void AppDelegate::applicationDidFinishLaunching()
{
    // openApplication is left empty, so HelperLaunch opens the main application through the
    // workspace. The status item hook captures this and is called, if at all, before launch()
    // returns; quit may be kept longer, but is a copy that does not refer to this object.
    HelperLaunch::Hooks hooks;
    hooks.quit = m_services.quit;
    hooks.menuBarStartUp = [this] { menuBarStartUp(); };
    hooks.helperBundle = helperBundle;
    HelperLaunch::launch(launchMode, hooks);
}

bool AppDelegate::setupMainAppUpdater()
{
    // No registry of bundles by identifier exists here: the bundle is found by its location only.
    const QString bundle = mainAppBundle();
    // The presence of Info.plist is what counts as finding the main application; only this branch
    // creates an updater.
    if (QFileInfo(bundle + QStringLiteral("/Contents/Info.plist")).isFile()) {
        updater = std::make_unique<Updater>(&UpdateService::shared());
        return true;
    }
    const QString own = QDir::cleanPath(helperBundle.isEmpty() ? Paths::currentBundle() : helperBundle);
    const QString installed = applicationsFolder() + QStringLiteral("Orvane.app");
    // This succeeds with updater still null, which setupUpdater() and checkForUpdates() both
    // accept.
    if (own == installed)
        return true;
    DialogPresenter::Alert alert;
    alert.buttons = {QStringLiteral("OK")};
    // With the default folder, "/Applications/Other.app" gets the rename message, while
    // "/Applications/sub/Orvane.app" and "/home/Orvane.app" get the message about moving the app.
    if (own.startsWith(applicationsFolder()) && !own.endsWith(QLatin1String("Orvane.app"))) {
        alert.messageText = QStringLiteral("Orvane.app could not be setup to update properly.");
        alert.informativeText = QStringLiteral("Please change the name of the app back to 'Orvane.app'.");
    } else {
        alert.messageText = QStringLiteral("Orvane.app could not be setup to update properly");
        alert.informativeText = QStringLiteral("Please move Orvane.app to your Applications folder.\n\n"
                                               "- use Finder to move the app\n- don't place it in a subfolder\n"
                                               "- don't change the app name");
    }
    if (DialogPresenter* presenter = DialogPresenter::current())
        presenter->runAlert(alert);
    // The standard service does not return from this call. An injected one may, and then the false
    // result stops menuBarStartUp() before it builds anything.
    m_services.exit(1);
    return false;
}

void AppDelegate::setupUpdater()
{
    if (!updater)
        return;
    updater->start();
    // start() returns nothing that is used here, so success is read from isStarted(). A failure is
    // logged and the status item still comes up, without the background check.
    if (!updater->isStarted()) {
        Logger::error(QStringLiteral("Could not start updater. ") + QStringLiteral("The updater did not start."),
                      QStringLiteral("setupUpdater()"), __LINE__);
        return;
    }
    updater->checkForUpdatesInBackground();
}

void AppDelegate::menuBarStartUp()
{
    // Must come first: on failure the helper is ending, and no tray icon or view should appear.
    if (!setupMainAppUpdater())
        return;
    setupUpdater();
    CrashReporter::start({Paths::crashEndpoint(), false, true, true, false});
    UserDefaults::standard().registerDefaults({{QStringLiteral("NSApplicationCrashOnExceptions"), true}});
    Global::setEngines(FileService::loadEngines());

    QSystemTrayIcon* item = statusItem();
    item->setIcon(statusSymbol(QApplication::palette().color(QPalette::WindowText)));
    item->setToolTip(QStringLiteral("Orvane"));
    // Trigger and Context, usually the left and right click, both open the popover; double and
    // middle clicks are ignored.
    connect(item, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
            togglePopover();
    });
    item->show();

    auto* view = new EngineMenuView;
    connect(view, &EngineMenuView::openOrvane, this, &AppDelegate::openOrvane);
    connect(view, &EngineMenuView::addPressed, this, &AppDelegate::didPressAdd);
    connect(view, &EngineMenuView::refreshPressed, this, &AppDelegate::refreshEngines);
    connect(view, &EngineMenuView::settingsPressed, this, &AppDelegate::didPressSettings);
    connect(view, &EngineMenuView::updatePressed, this, &AppDelegate::checkForUpdates);
    fillSettingsMenu(view->settingsMenu());
    // Handed over only once its signals and settings menu are in place. From here on
    // togglePopover() and reloadEngineList() get past their checks.
    popover->setContentViewController(view);

    // The first reload comes two seconds after start-up. With this as the context object, the
    // timer does not fire once the delegate is destroyed.
    QTimer::singleShot(2000, this, [this] { reloadEngineList(); });
}

void AppDelegate::fillSettingsMenu(QMenu* menu)
{
    // The first argument becomes the action's object name, by which it can be looked up, and is
    // separate from the visible title. The menu owns the actions it creates.
    const auto add = [&](const char* name, const QString& title, void (AppDelegate::*action)()) {
        QAction* item = menu->addAction(title);
        item->setObjectName(QString::fromLatin1(name));
        connect(item, &QAction::triggered, this, action);
    };
    add("aboutItem", QStringLiteral("About Orvane"), &AppDelegate::showAboutPanel);
    add("checkForUpdatesItem", QStringLiteral("Check for Updates…"), &AppDelegate::checkForUpdates);
    menu->addSeparator();
    add("reportIssueItem", QStringLiteral("Report an Issue…"), &AppDelegate::goToGithub);
    add("quillmarkItem", QStringLiteral("Quillmark Website"), &AppDelegate::goToQuillmarkSite);
    menu->addSeparator();
    add("quitItem", QStringLiteral("Quit Orvane"), &AppDelegate::quitOrvane);
}

void AppDelegate::reloadEngineList()
{
    // The cast gives null before start-up has set a view, or when the popover holds another kind
    // of content; the reload is then skipped.
    auto* view = qobject_cast<EngineMenuView*>(popover->contentViewController());
    if (!view || !view->engineOutline())
        return;
    view->engineOutline()->loadData();
    view->updateNoServiceLabel();
}

void AppDelegate::togglePopover()
{
    if (!m_statusItem || !qobject_cast<EngineMenuView*>(popover->contentViewController()))
        return;
    // Posted before the popover is shown, so observers hear of the update request first. The
    // icon's geometry tells the popover where to appear.
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateEngine"));
    popover->show(m_statusItem->geometry());
}

void AppDelegate::openOrvane()
{
    popover->performClose();
    m_services.activateMainApp();
}

void AppDelegate::checkForUpdates()
{
    popover->performClose();
    if (updater)
        updater->checkForUpdates();
}

void AppDelegate::refreshEngines()
{
    reloadEngineList();
}

// The main application is asked to end before the helper posts its own quit, as the helper could
// not send the request afterwards.
void AppDelegate::quitOrvane()
{
    // The servers are launch agents of their own and keep running.
    m_services.terminateMainApps();
    m_services.quit();
}

// Opens the menu 5 pixels below the sender's lower left corner: for a button 24 high, at y = 29 in
// its own coordinates, mapped to the screen.
void AppDelegate::didPressAdd(QWidget* sender)
{
    if (sender)
        addMenu->popup(sender->mapToGlobal(QPoint(0, sender->height() + 5)));
}

void AppDelegate::handleMenuItemSelected(QAction* item)
{
    // The item's data is the tag of the window to open; data that does not convert to an integer
    // gives 0.
    if (item)
        openEngineWindow(item->data().toInt());
}

void AppDelegate::didPressSettings(QWidget* sender)
{
    // Only a menu that is a direct child of the sender is used, so a menu nested deeper is not
    // picked up; without one, nothing opens.
    QMenu* menu = sender ? sender->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    // Places the first action at the pointer. value(0) gives null for an empty menu, where at(0)
    // would be out of range.
    if (menu)
        menu->popup(QCursor::pos(), menu->actions().value(0));
}

void AppDelegate::showAboutPanel()
{
    popover->performClose();
    // Activation needs an installed presenter, but the panel is shown without one too.
    if (DialogPresenter* presenter = DialogPresenter::current())
        presenter->activateApplication();
    AboutPanel::showNew();
}

void AppDelegate::goToGithub()
{
    UiGlobal::openURL(Paths::webAddress(Paths::WebPage::issues));
}

void AppDelegate::goToQuillmarkSite()
{
    UiGlobal::openURL(Paths::webAddress(Paths::WebPage::makerSite));
}

// Returns the widget so that a caller can reach the window; handleMenuItemSelected() ignores it.
QWidget* AppDelegate::openEngineWindow(int tag)
{
    if (DialogPresenter* presenter = DialogPresenter::current())
        presenter->activateApplication();
    return AddServerMenu::openEngineWindow(tag);
}
