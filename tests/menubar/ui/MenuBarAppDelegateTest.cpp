/*
 * Runs the menu-bar delegate and its popover view inside the test process and checks what they
 * show, open and ask of the system. The fixture points the delegate at an applications folder
 * within a temporary home, and counting callbacks stand in for exit, quit, activation and
 * termination, so a test can trigger those paths and carry on. Where the location of the helper
 * matters, helperBundle is set before the delegate's set-up is called, because the search for the
 * main application starts from it. The last test goes further and ends a real child process while
 * a real server keeps running.
 */
#include "app/EngineGroup.h"
#include "app/ui/EngineOutline.h"
#include "app/ui/NewEngineWindow.h"
#include "app/ui/UiGlobal.h"
#include "app/ui/WindowController.h"
#include "control/SystemService.h"
#include "menubar/ui/AppDelegate.h"
#include "menubar/ui/EngineMenuView.h"
#include "menubar/ui/Popover.h"
#include "platform/desktop/RunningApplications.h"
#include "records/FileService.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QToolButton>

#include <gtest/gtest.h>

using testing_support::buildPath;
using testing_support::EngineFixture;
using testing_support::waitUntil;

namespace {

// The fake application announces itself under this identifier and the registry is asked for the
// same one, so the two uses must agree.
const QString mainId = QStringLiteral("com.vostral.Orvane");

// Services that record what the delegate did to the world outside its windows.
struct Recorded {
    // Empty until an exit is requested, which tells "no exit" apart from an exit with status 0.
    std::optional<int> exitStatus;
    int quits = 0;
    int activations = 0;
    int terminations = 0;
    // The callbacks hold this object's address, so it has to outlive the delegate they are given
    // to. The initializer goes by position: exit, quit, activate, terminate.
    AppDelegate::Services services()
    {
        return {[this](int status) { exitStatus = status; }, [this] { ++quits; }, [this] { ++activations; },
                [this] { ++terminations; }};
    }
};

class MenuBarTest : public ::testing::Test {
protected:
    // m_home is a member and therefore ready before this body runs. The folder is process-wide
    // state reached through a reference, so the destructor has to put it back for later tests.
    MenuBarTest() { AppDelegate::applicationsFolder() = m_home.file(QStringLiteral("Applications/")); }
    ~MenuBarTest() override
    {
        AppDelegate::applicationsFolder() = QStringLiteral("/Applications/");
        // The loop walks a copy while the shared list is already empty, so nothing a window does
        // to that list during its destruction can upset the iteration. A null entry is harmless to
        // delete.
        const auto windows = UiGlobal::windows();
        UiGlobal::windows().clear();
        for (const auto& window : windows)
            delete window.data();
    }
    // A bundle folder with an Info.plist, as an installed copy of the product has.
    QString bundle(const QString& relative)
    {
        const QString path = m_home.file(relative);
        QDir().mkpath(path + QStringLiteral("/Contents/MacOS"));
        testing_support::writeFile(path + QStringLiteral("/Contents/Info.plist"), "<plist><dict/></plist>");
        return path;
    }

    TempHome m_home;
    ScriptedPresenter m_presenter;
    Recorded m_recorded;
};

// Where the main application is looked for, and what the user is told when it is not there.
TEST_F(MenuBarTest, MainApplicationIsFoundByLocationOrTheHelperEndsWithAnAlert)
{
    const QString helperPath = QStringLiteral("/Contents/MacOS/OrvaneMenuHelper.app");
    const struct {
        const char* what;
        QString mainBundle;   // made as a bundle when not empty
        QString helper;
        // Whether an updater must exist afterwards. This is not the same as success: the last row
        // succeeds without one.
        bool updater;
        // Empty means the helper goes on running; a value is the status it must ask to exit with.
        std::optional<int> exit;
        QString message;
        QString informative;
    } cases[] = {
        {"installed", QStringLiteral("Applications/Orvane.app"), QStringLiteral("Applications/Orvane.app") + helperPath,
         true, std::nullopt, {}, {}},
        {"renamed", QStringLiteral("Applications/Orvane 2.app"), QStringLiteral("Applications/Orvane 2.app") + helperPath,
         true, std::nullopt, {}, {}},
        {"renamed and gone", {}, QStringLiteral("Applications/Orvane copy.app"), false, 1,
         QStringLiteral("Orvane.app could not be setup to update properly."),
         QStringLiteral("Please change the name of the app back to 'Orvane.app'.")},
        {"on the desktop", {}, QStringLiteral("Desktop/Orvane.app") + helperPath, false, 1,
         QStringLiteral("Orvane.app could not be setup to update properly"),
         QStringLiteral("Please move Orvane.app to your Applications folder.\n\n- use Finder to move the app\n"
                        "- don't place it in a subfolder\n- don't change the app name")},
        {"exactly the installed path", {}, QStringLiteral("Applications/Orvane.app"), false, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        // Each row gets a home of its own, so a bundle made for one row cannot be found by the
        // next. The applications folder moves along with it, and the fixture's destructor restores
        // the default at the end.
        TempHome home;
        AppDelegate::applicationsFolder() = home.file(QStringLiteral("Applications/"));
        if (!c.mainBundle.isEmpty()) {
            QDir().mkpath(home.file(c.mainBundle) + QStringLiteral("/Contents"));
            testing_support::writeFile(home.file(c.mainBundle) + QStringLiteral("/Contents/Info.plist"), "<plist/>");
        }
        Recorded recorded;
        ScriptedPresenter presenter;
        AppDelegate delegate({QStringLiteral("--menu-bar")}, recorded.services());
        delegate.helperBundle = home.file(c.helper);
        // The result is false exactly in the rows that ask for an exit. In the last row no bundle
        // is on disk, yet the helper's path equals the applications folder plus "Orvane.app", and
        // that alone gives true with no exit, alert or updater.
        EXPECT_EQ(delegate.setupMainAppUpdater(), !c.exit.has_value()) << c.what;
        EXPECT_EQ(delegate.updater != nullptr, c.updater) << c.what;
        EXPECT_EQ(recorded.exitStatus, c.exit) << c.what;
        const auto alerts = presenter.alerts();
        // This has to stop the test on a wrong count, because the lines below index the first
        // alert.
        ASSERT_EQ(alerts.size(), c.message.isEmpty() ? 0u : 1u) << c.what;
        if (!alerts.empty()) {
            // The texts are compared whole, down to punctuation: the message for the renamed copy
            // ends with a full stop and the one for the desktop copy does not.
            EXPECT_EQ(alerts[0].messageText, c.message) << c.what;
            EXPECT_EQ(alerts[0].informativeText, c.informative) << c.what;
            EXPECT_EQ(alerts[0].buttons, QStringList{QStringLiteral("OK")}) << c.what;
        }
    }
}

// The popover's label tells that there is no server unless the list or the unmanaged folders hold one; Homebrew
// services do not count.
TEST_F(MenuBarTest, NoServiceLabelIgnoresHomebrewServices)
{
    EngineMenuView view;
    // A child widget counts as visible only while its parents are shown, so without this call the
    // label checks could not succeed.
    view.show();
    EngineOutline* outline = view.engineOutline();
    ASSERT_TRUE(outline);
    ASSERT_TRUE(view.findChild<QLabel*>(QStringLiteral("noServiceLabel")));
    ASSERT_TRUE(view.findChild<QWidget*>(QStringLiteral("placeholderView")));
    ASSERT_TRUE(view.findChild<QToolButton*>(QStringLiteral("updateButton")));
    EXPECT_TRUE(waitUntil([&] { return view.noServiceLabel->isVisible(); }));

    auto brew = std::make_shared<EngineModel>();
    brew->id = QStringLiteral("brew-redis");
    brew->type = QStringLiteral("Redis");
    brew->name = QStringLiteral("redis");
    outline->applyHomebrewList({brew});
    // Lets queued updates run first. The label was visible before the list was applied, so
    // checking at once could pass on the old state.
    QCoreApplication::processEvents();
    EXPECT_TRUE(waitUntil([&] { return view.noServiceLabel->isVisible(); }));

    EngineFixture engines;
    // The path does not have to exist: a saved record is enough to make the label go away.
    ASSERT_TRUE(FileService::saveEngine(engines.record(QStringLiteral("Redis"), QStringLiteral("/nowhere/redis/7.0"))));
    outline->loadData();
    view.updateNoServiceLabel();
    EXPECT_TRUE(waitUntil([&] { return !view.noServiceLabel->isVisible(); }));
}

// The add menu holds the six engines by their window numbers; each choice opens a new window of the engine.
TEST_F(MenuBarTest, AddMenuOpensANewWindowAtEveryChoice)
{
    AppDelegate delegate({QStringLiteral("--menu-bar")}, m_recorded.services());
    QStringList titles;
    QList<int> tags;
    for (QAction* item : delegate.addMenu->actions()) {
        titles << item->text();
        tags << item->data().toInt();
    }
    EXPECT_EQ(titles, (QStringList{"PostgreSQL", "MySQL", "MariaDB", "Redis", "MongoDB", "Elasticsearch"}));
    // The numbers do not follow the menu order: MariaDB stands third but carries 4, and Redis
    // stands fourth but carries 3. Sorting or renumbering the menu would open the wrong windows.
    EXPECT_EQ(tags, (QList<int>{1, 2, 4, 3, 5, 6}));

    // Picks by visible title and does nothing when no item matches; a missing item then shows up
    // as a missing window in the list below.
    const auto choose = [&](const QString& title) {
        for (QAction* item : delegate.addMenu->actions()) {
            if (item->text() == title)
                item->trigger();
        }
    };
    choose(QStringLiteral("Redis"));
    choose(QStringLiteral("Redis"));
    choose(QStringLiteral("MariaDB"));
    QStringList opened;
    // The shared list keeps the order of opening, and two choices of Redis give two separate
    // windows instead of raising the first one again.
    for (const auto& window : UiGlobal::windows()) {
        if (window)
            opened << QString::fromLatin1(window->metaObject()->className());
    }
    EXPECT_EQ(opened, (QStringList{"NewRedisEngineWindow", "NewRedisEngineWindow", "NewMariaDBEngineWindow"}));
    // The menu numbers run from 1 to 6, so 7 names no engine and must yield no window.
    EXPECT_EQ(delegate.openEngineWindow(7), nullptr);
}

// The menu-bar start-up: the popover holds the server list and the controls send the delegate's actions.
TEST_F(MenuBarTest, PopoverControlsSendTheActions)
{
    // The same layout as the "installed" row above, put in place before start-up so that the main
    // application can be found.
    bundle(QStringLiteral("Applications/Orvane.app"));
    AppDelegate delegate({QStringLiteral("--menu-bar")}, m_recorded.services());
    delegate.helperBundle = m_home.file(QStringLiteral("Applications/Orvane.app/Contents/MacOS/OrvaneMenuHelper.app"));
    delegate.menuBarStartUp();
    auto* view = qobject_cast<EngineMenuView*>(delegate.popover->contentViewController());
    ASSERT_TRUE(view);
    EXPECT_EQ(delegate.statusItem()->toolTip(), QStringLiteral("Orvane"));
    EXPECT_FALSE(delegate.statusItem()->icon().isNull());

    // The popover has to be open first; otherwise the later check that the click closed it would
    // prove nothing.
    delegate.popover->show(QRect(100, 0, 20, 20));
    EXPECT_TRUE(delegate.popover->isVisible());
    view->findChild<QPushButton*>(QStringLiteral("openButton"))->click();
    EXPECT_EQ(m_recorded.activations, 1);
    EXPECT_FALSE(delegate.popover->isVisible());

    auto* settings = view->findChild<QToolButton*>(QStringLiteral("settingsButton"));
    ASSERT_TRUE(settings);
    QStringList items;
    // Entries are compared by object name, which stays the same when their texts change, and
    // separators are left out.
    for (QAction* item : view->settingsMenu()->actions()) {
        if (!item->isSeparator())
            items << item->objectName();
    }
    EXPECT_EQ(items, (QStringList{"aboutItem", "checkForUpdatesItem", "reportIssueItem", "quillmarkItem", "quitItem"}));
    // One click must reach both callbacks, the one that ends the main application and the one that
    // ends the helper. Both only count here, so the test process survives.
    view->settingsMenu()->findChild<QAction*>(QStringLiteral("quitItem"))->trigger();
    EXPECT_EQ(m_recorded.terminations, 1);
    EXPECT_EQ(m_recorded.quits, 1);
}

// Quit asks every running copy of the main application, found through the registry, to end; the servers are
// launch agents of their own and keep running.
TEST_F(MenuBarTest, QuitEndsTheMainApplicationsAndLeavesTheServersRunning)
{
    if (const auto why = EngineFixture::whyNotRunnable(QStringLiteral("Redis")))
        GTEST_SKIP() << why->toStdString();
    m_home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000"));
    EngineFixture engines;
    auto redis = engines.record(QStringLiteral("Redis"), engines.layOut(QStringLiteral("Redis")));
    ASSERT_TRUE(FileService::saveEngine(redis));
    // The server runs before anything is quit, so that its greeting at the end shows it came
    // through.
    ASSERT_EQ(SystemService::guardedStart(*redis), EngineError::ok);

    QProcess mainApp;
    // Starts from the full system environment, so the child sees the same temporary home as the
    // test and differs only by the added identifier.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_BUNDLE_ID"), mainId);
    mainApp.setProcessEnvironment(environment);
    mainApp.start(buildPath(QStringLiteral("tests/fakes/fake-helper-app")), {});
    // Quitting before the child has registered would find no copy to end.
    ASSERT_TRUE(waitUntil([] { return RunningApplications::isRunning(mainId); }));

    bool quit = false;
    // The real services are needed to end the child. Only quit is replaced, since the real one
    // would be aimed at the test process itself.
    AppDelegate::Services services = AppDelegate::standardServices();
    services.quit = [&] { quit = true; };
    AppDelegate delegate({QStringLiteral("--menu-bar")}, services);
    delegate.quitOrvane();
    EXPECT_TRUE(quit);
    // The process must be gone before the registry is asked again; up to ten seconds are allowed
    // for that.
    EXPECT_TRUE(mainApp.waitForFinished(10000));
    EXPECT_FALSE(RunningApplications::isRunning(mainId));
    EXPECT_TRUE(EngineFixture::isGreetingOf(QStringLiteral("Redis"), EngineFixture::greeting(QStringLiteral("Redis"), redis->port.toInt())));
    // The server is independent of the delegate, so the test has to stop it itself before the
    // temporary home goes away.
    EXPECT_EQ(SystemService::guardedStop(*redis), EngineError::ok);
}

} // namespace
