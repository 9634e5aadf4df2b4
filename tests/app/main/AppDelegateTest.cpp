/*
 * Drives AppDelegate through launch, quit, reopen and commands from other processes, with its
 * outside effects swapped for fakes. The fakes write to a journal that the tests compare with the
 * expected order, and single fakes are replaced by the real service where a test needs its
 * behaviour. Launch work goes on after didFinishLaunching returns, so the tests wait for a journal
 * entry or a notification before they check anything. Windows, engine list and MCP manager are
 * process-wide, so TearDown resets them. The socket tests put the blocking client on another
 * thread or in another process, because the main thread has to serve it.
 */
#include "app/ApplicationEndpoint.h"
#include "app/CrashReporter.h"
#include "app/MenuBarHelperControl.h"
#include "app/ui/NewPostgresEngineWindow.h"
#include "app/ui/UiGlobal.h"
#include "app/ui/main/AppDelegate.h"
#include "app/ui/main/CheckForUpdatesScriptCommand.h"
#include "app/ui/main/MainWindowController.h"
#include "app/ui/main/SettingsWindowSeam.h"
#include "control/SystemService.h"
#include "mcp/MCPServerManager.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefs/UserDefaults.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Global.h"
#include "records/NotificationService.h"
#include "tests/support/ChildTest.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

using testing_support::pumpFor;
using testing_support::waitUntil;

namespace {

// Records what the launch reached outside the process, in order, from any thread.
struct Journal {
    // Needed because the fakes for starting and sharing run on other queues while the test thread
    // polls all().
    std::mutex mutex;
    QStringList entries;
    void add(const QString& entry)
    {
        std::lock_guard lock(mutex);
        entries << entry;
    }
    // Returns a copy made under the lock, so a test can filter and shorten it while entries are
    // still being added.
    QStringList all()
    {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// The fakes and the settings hook capture this fixture. Delegates are locals of the test bodies,
// so they are gone before TearDown runs and the journal is destroyed.
struct DelegateFixture : ::testing::Test {
    TempHome home;
    ScriptedPresenter presenter;
    Journal journal;
    std::vector<std::optional<SettingsWindowSeam::Pane>> settingsShown;

    void SetUp() override
    {
        // Loopback port 1 keeps catalogue and feed requests on this machine. A test that needs an
        // answer sets its own address.
        home.setEnv("ORVANE_CATALOG_URL", QStringLiteral("http://127.0.0.1:1/osx/engines"));
        home.setEnv("ORVANE_APPCAST_URL", QStringLiteral("http://127.0.0.1:1/appcast.xml"));
        SettingsWindowSeam::install(
            [this](std::optional<SettingsWindowSeam::Pane> pane) { settingsShown.push_back(pane); });
    }
    void TearDown() override
    {
        // An entry may already be null if its window was destroyed earlier. Live windows are
        // deleted first, since the list is then emptied and nothing else here would reach them.
        for (auto& w : UiGlobal::windows())
            if (w)
                delete w.data();
        UiGlobal::windows().clear();
        UiGlobal::mainWindow() = nullptr;
        SettingsWindowSeam::install({});
        Global::setEngines({});
        const auto manager = MCPServerManager::shared();
        manager->stop();
        manager->setState(MCPServerState::stopped());
    }
    // The entries are matched to the services by position. Four of them take no arguments and
    // return nothing, so swapping two of those would still compile and only put the wrong name in
    // the journal.
    AppDelegate::Services fakes()
    {
        return {
            [this] { journal.add(QStringLiteral("helper")); },
            [this](const CrashReporter::Options& o) { journal.add(QStringLiteral("crash ") + o.endpoint); },
            [this] { journal.add(QStringLiteral("share")); },
            [this](const EngineModel& r) {
                journal.add(QStringLiteral("start ") + r.name);
                // The pause makes overlapping starts visible: if two ran at once, "start c" would
                // land before "started a".
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                journal.add(QStringLiteral("started ") + r.name);
                return EngineError::ok;
            },
            [this] { journal.add(QStringLiteral("menu bar setting")); },
            [this](Updater& u) {
                // The updater is really started, not just noted, because the launch test checks
                // isStarted() afterwards.
                u.start();
                journal.add(QStringLiteral("updater"));
            },
            [this] { journal.add(QStringLiteral("mcp")); },
        };
    }
    static std::shared_ptr<EngineModel> record(const QString& name, bool autoStartup)
    {
        auto r = EngineModel::fromDictionary({});
        r->type = QStringLiteral("Redis");
        r->name = name;
        r->version = QStringLiteral("7.2.4");
        r->autoStartup = autoStartup;
        return r;
    }
};

} // namespace

// Three saved servers, of which a and c are marked for automatic start and b is not. The journal
// must show a and c only, while the engine list must still hold all three.
TEST_F(DelegateFixture, LaunchRunsItsStepsInOrderAndStartsMarkedServersOneAfterAnother)
{
    // This address has to come back in the journal's crash entry, which shows that the option
    // handed to the crash reporter is taken from the environment.
    home.setEnv("ORVANE_CRASH_ENDPOINT", QStringLiteral("https://crash.invalid/report"));
    MCPServerManager::saveSettings(true, 51004, true);
    for (const auto& [name, marked] : { std::pair { "a", true }, std::pair { "b", false }, std::pair { "c", true } })
        ASSERT_TRUE(FileService::saveEngine(record(QString::fromLatin1(name), marked)));
    int updates = 0;
    // Registered before the launch, so that no reload can be missed.
    const auto token = NotificationCenter::defaultCenter().addObserver(
        QString(NotificationService::updateEngine), [&](const Notification&) { ++updates; });
    AppDelegate delegate(fakes());
    delegate.didFinishLaunching();
    // The journal alone is not enough: the fake writes "started c" before it returns, so the
    // reload for c can still be on its way.
    ASSERT_TRUE(waitUntil([&] { return journal.all().contains(QStringLiteral("started c")) && updates >= 2; }));
    // Leaves time for an unwanted extra step or reload to turn up before the exact comparisons
    // below.
    pumpFor(std::chrono::milliseconds(50));
    NotificationCenter::defaultCenter().removeObserver(token);

    // The starts run on their own queue, one after another; binaries are shared on another queue beside them.
    // The rest of the launch runs in order on the main thread.
    QStringList steps = journal.all();
    // Sharing runs beside the other steps, so its place in the journal is not fixed. It is taken
    // out before the order is compared, and the count of 1 shows that it ran exactly once.
    ASSERT_EQ(steps.removeAll(QStringLiteral("share")), 1);
    // The pattern matches both "start a" and "started a", so two marked servers give four entries.
    // They are compared among themselves and removed from the main-thread steps.
    const QStringList starts = steps.filter(QRegularExpression(QStringLiteral("^start")));
    for (const QString& s : starts)
        steps.removeOne(s);
    EXPECT_EQ(starts,
        (QStringList { QStringLiteral("start a"), QStringLiteral("started a"), QStringLiteral("start c"),
            QStringLiteral("started c") }));
    EXPECT_EQ(steps,
        (QStringList { QStringLiteral("helper"), QStringLiteral("crash https://crash.invalid/report"),
            QStringLiteral("updater"), QStringLiteral("mcp") }))
        << steps.join(QLatin1String(", ")).toStdString();
    EXPECT_EQ(updates, 2); // one reload per marked server
    EXPECT_EQ(UiGlobal::mainWindow().data(), delegate.mainWindowController());
    EXPECT_EQ(Global::engines().size(), 3u);
    EXPECT_TRUE(delegate.updaterController().isStarted());
    EXPECT_EQ(MenuBarHelperControl::shared().value(QStringLiteral("NSUseAnimatedFocusRing")), QVariant(false));
    EXPECT_EQ(MenuBarHelperControl::shared().value(QStringLiteral("NSApplicationCrashOnExceptions")), QVariant(true));

    // The menu-bar setting: later changes reach the helper management, the value at launch did not.
    EXPECT_FALSE(journal.all().contains(QStringLiteral("menu bar setting")));
    UserDefaults::standard().setValue(QStringLiteral("OpenOrvaneInMenuBar"), true);
    ASSERT_TRUE(waitUntil([&] { return journal.all().count(QStringLiteral("menu bar setting")) == 1; }));
}

// The locked server is saved first and so is tried first; this shows that a refused start does not
// end the run before the next server gets its turn.
TEST_F(DelegateFixture, AServerLockedByAnotherProcessIsSkippedAndTheOthersStart)
{
    const auto locked = record(QStringLiteral("locked"), true);
    const auto free = record(QStringLiteral("free"), true);
    ASSERT_TRUE(FileService::saveEngine(locked));
    ASSERT_TRUE(FileService::saveEngine(free));
    // The descriptor serves only to learn the lock file's path, read from its link under
    // /proc/self/fd. It is closed before the child takes the lock, so the test process itself
    // holds nothing.
    const int fd = SystemService::openOperationLock(*locked, false);
    ASSERT_GE(fd, 0);
    const QString lockFile = QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget();
    ::close(fd);
    QProcess holder;
    // flock keeps the exclusive lock while sleep runs, up to 30 seconds, which has to outlast the
    // launch's attempt on this server.
    holder.start(QStringLiteral("/usr/bin/flock"),
        { QStringLiteral("-x"), lockFile, QStringLiteral("sleep"), QStringLiteral("30") });
    ASSERT_TRUE(holder.waitForStarted());
    // A started process need not have the lock yet. Launching before the lock shows up in the
    // status could let the server start normally.
    ASSERT_TRUE(waitUntil([&] { return SystemService::operationStatus(*locked).has_value(); }));

    // Statuses are heard through a centre bound in this test's home; a sentinel tells when all have arrived.
    DistributedNotificationCenter center;
    QStringList statuses;
    int sentinels = 0;
    const auto statusToken = center.addObserver(QString(NotificationService::engineStatusChanged),
        [&](const Notification& n) { statuses << n.userInfo.value(QStringLiteral("id")).toString(); });
    const auto sentinelToken
        = center.addObserver(QStringLiteral("AutoStartSentinel"), [&](const Notification&) { ++sentinels; });
    int updates = 0;
    const auto updateToken = NotificationCenter::defaultCenter().addObserver(
        QString(NotificationService::updateEngine), [&](const Notification&) { ++updates; });
    std::vector<std::pair<QString, EngineError>> results;
    std::mutex resultsMutex;
    auto services = fakes();
    // Runs the real guarded start and notes each result in the order the attempts end. It is
    // called away from the main thread, hence the mutex.
    services.guardedStart = [&](const EngineModel& r) {
        const EngineError e = SystemService::guardedStart(r);
        std::lock_guard lock(resultsMutex);
        results.emplace_back(r.name, e);
        return e;
    };
    AppDelegate delegate(services);
    delegate.didFinishLaunching();
    // The skipped server gets its reload too, so two updates mean that both attempts are over.
    ASSERT_TRUE(waitUntil([&] { return updates == 2; }, std::chrono::seconds(30)));
    // Posted after both attempts, so its arrival marks the end of the statuses they sent. Without
    // it, the check that the locked server posted none could pass too early.
    center.post(QStringLiteral("AutoStartSentinel"), QStringLiteral("test"));
    EXPECT_TRUE(waitUntil([&] { return sentinels == 1; }));
    holder.kill();
    holder.waitForFinished();
    center.removeObserver(statusToken);
    center.removeObserver(sentinelToken);
    NotificationCenter::defaultCenter().removeObserver(updateToken);

    std::lock_guard lock(resultsMutex);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, QStringLiteral("locked"));
    EXPECT_EQ(results[0].second, EngineError::operationInProgress);
    EXPECT_EQ(results[1].first, QStringLiteral("free"));
    // No Redis is laid out for this record, so success is not required. Only a refusal because of
    // a lock is ruled out.
    EXPECT_NE(results[1].second, EngineError::operationInProgress);
    EXPECT_FALSE(statuses.contains(locked->id)); // a skipped server posts no status
    EXPECT_GE(statuses.count(free->id), 2); // "starting", then its live status
}

TEST_F(DelegateFixture, QuitStopsTheEndpointAndReopenBringsBackEveryHeldWindow)
{
    MCPServerManager::saveSettings(true, 0, true);
    auto services = fakes();
    // The real server is started here instead of journalled, because the test follows its bridge
    // file and its state through quitting.
    services.startMCPServer = [] { MCPServerManager::shared()->start(); };
    AppDelegate delegate(services);
    delegate.didFinishLaunching();
    const auto manager = MCPServerManager::shared();
    ASSERT_TRUE(waitUntil([&] { return manager->state().kind == MCPServerState::Kind::running; }));
    const QString bridge = MCPServerManager::bridgeFilePath();
    ASSERT_TRUE(QFile::exists(bridge));
    // Read before quitting, so the comparison below shows that quitting moves the generation on by
    // exactly one.
    const int generation = manager->generation();
    delegate.willTerminate();
    EXPECT_FALSE(QFile::exists(bridge));
    EXPECT_EQ(manager->generation(), generation + 1);
    EXPECT_EQ(manager->state(), MCPServerState::stopped());

    // Reopen with nothing visible: the hidden main window, the engine windows and Settings come back.
    QWidget settingsWindow;
    // Replaces the hook from SetUp and adds a second function that hands out the Settings window,
    // which lets reopen find it and show it.
    SettingsWindowSeam::install([this](std::optional<SettingsWindowSeam::Pane> pane) { settingsShown.push_back(pane); },
        [&settingsWindow] { return &settingsWindow; });
    auto* main = delegate.mainWindowController();
    main->hide();
    delegate.newPostgresServer();
    delegate.newPostgresServer();
    ASSERT_EQ(UiGlobal::windows().size(), 2u); // every command opens another, registered once
    // Both new windows are visible at first, and reopen brings windows back only when none is
    // showing.
    for (auto& w : UiGlobal::windows())
        w->hide();
    EXPECT_TRUE(delegate.handleReopen());
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(settingsWindow.isVisible());
    for (auto& w : UiGlobal::windows())
        EXPECT_TRUE(w->isVisible());
    // With a window showing, nothing changes.
    main->hide();
    // The two engine windows are still visible, which is enough for reopen to leave the main
    // window hidden.
    settingsWindow.hide();
    EXPECT_TRUE(delegate.handleReopen());
    EXPECT_FALSE(main->isVisible());

    // The application menu: About goes to the Settings window's About pane; there is no MariaDB command.
    QStringList commands;
    // Goes one level deep: the items of each top-level menu, without entering submenus.
    for (QAction* menu : main->menuBar()->actions())
        for (QAction* item : menu->menu()->actions())
            commands << item->text();
    EXPECT_FALSE(commands.filter(QStringLiteral("MariaDB")).size());
    delegate.showAboutPanel();
    delegate.showSettings();
    ASSERT_EQ(settingsShown.size(), 2u);
    EXPECT_EQ(settingsShown[0], SettingsWindowSeam::Pane::about);
    // An empty value asks for Settings without naming a pane, unlike About just before.
    EXPECT_FALSE(settingsShown[1].has_value());
}

// Sends two known commands, one unknown and one overlong line with no newline. The known ones are
// answered "true" and passed on, the unknown one gets "error", and the overlong one gets no answer
// at all.
TEST(ApplicationEndpointCommands, OnlyTheProductsCommandsAreAnswered)
{
    TempHome home;
    std::vector<ApplicationEndpoint::Command> received;
    ApplicationEndpoint endpoint([&](ApplicationEndpoint::Command c) { received.push_back(c); });
    ASSERT_TRUE(endpoint.listen().ok());
    // The mask keeps the group and other bits, so only the owner may have access: 0600 gives 0 and
    // passes, 0644 gives 044 and fails.
    EXPECT_EQ(testing_support::permissionsOf(ApplicationEndpoint::socketPath()) & 0077u, 0u);

    // Opens a new connection for each line and reads until the server closes it or two seconds
    // pass without data. A failed connection returns its own text, so it can't be mistaken for the
    // empty answer expected for the overlong line.
    const auto ask = [](const QByteArray& line) {
        QLocalSocket socket;
        socket.connectToServer(ApplicationEndpoint::socketPath());
        if (!socket.waitForConnected(2000))
            return QByteArray("no connection");
        socket.write(line);
        QByteArray answer;
        while (socket.waitForReadyRead(2000))
            answer += socket.readAll();
        return answer + socket.readAll();
    };
    // The client blocks, so it runs beside the main queue that serves it.
    auto answers = std::async(std::launch::async, [&] {
        return QList<QByteArray> { ask("activateApp\n"), ask("quit\n"), ask("reopen\n"), ask(QByteArray(200, 'x')) };
    });
    // Polls with a zero timeout so that the main loop keeps turning. Calling get() straight away
    // would block the thread that has to answer the client.
    ASSERT_TRUE(waitUntil([&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answers.get(), (QList<QByteArray> { "true\n", "error\n", "true\n", "" }));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(
        received, (std::vector { ApplicationEndpoint::Command::activateApp, ApplicationEndpoint::Command::reopen }));
}

TEST_F(DelegateFixture, ActivateAppFromAnotherProcessShowsTheHiddenMainWindow)
{
    AppDelegate delegate(fakes());
    delegate.didFinishLaunching();
    // Joins the two halves under test: a command read from the socket goes straight to the
    // delegate's perform().
    ApplicationEndpoint endpoint([&](ApplicationEndpoint::Command c) { delegate.perform(c); });
    ASSERT_TRUE(endpoint.listen().ok());
    auto* main = delegate.mainWindowController();
    main->hide();

    auto child = std::async(std::launch::async,
        [] { return child_test::run(QStringLiteral("ApplicationEndpointChild.DISABLED_SendsActivateApp")); });
    ASSERT_TRUE(waitUntil([&] { return child.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30)));
    EXPECT_TRUE(child_test::passed(child.get(), QStringLiteral("ApplicationEndpointChild.DISABLED_SendsActivateApp")));
    ASSERT_TRUE(waitUntil([&] { return main->isVisible(); }));
    EXPECT_GE(presenter.activations(), 1);

    // The check-for-updates command asks the feed once, interactively; another delegate does nothing.
    FixtureServer feed;
    // Changed after the launch, so the test relies on the check reading the address when it runs.
    home.setEnv("ORVANE_APPCAST_URL", feed.url(QStringLiteral("/appcast.xml")));
    // A channel without items offers no newer version, which leads to the "up to date" alert.
    feed.route(QStringLiteral("/appcast.xml"),
        FixtureServer::Reply::http(200, "application/rss+xml", "<rss><channel></channel></rss>"));
    QObject other;
    // Both calls return true, so the result can't tell them apart. The single request counted
    // below shows that only the call with the real delegate reached the feed.
    EXPECT_TRUE(CheckForUpdatesScriptCommand::performDefaultImplementation(&other));
    EXPECT_TRUE(CheckForUpdatesScriptCommand::performDefaultImplementation(&delegate));
    ASSERT_TRUE(waitUntil([&] { return !presenter.alerts().empty(); }));
    EXPECT_EQ(feed.requestCount(QStringLiteral("/appcast.xml")), 1);
    EXPECT_EQ(presenter.alerts().back().messageText, QStringLiteral("You\u2019re up to date!"));
}

// GoogleTest skips names that begin with DISABLED_ in ordinary runs. The test above asks for this
// one by name, since it needs a parent that is already listening on the socket.
TEST(ApplicationEndpointChild, DISABLED_SendsActivateApp)
{
    EXPECT_TRUE(ApplicationEndpoint::send(ApplicationEndpoint::Command::activateApp));
}
