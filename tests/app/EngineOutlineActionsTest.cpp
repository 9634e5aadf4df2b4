/*
 * Drives the server list through its row buttons, menus and commands, and checks the row texts,
 * alerts and calls that come out. Most tests replace the work behind the list through
 * EngineOutline::hooks() before load() builds the outline, since loading already uses some of it.
 * Start and stop hooks mostly count in flowCalls, which press() waits on before it pumps events so
 * that the result can be shown. Alerts are then read from the fixture's presenter, which keeps
 * them all in order.
 */
#include "app/ClientLauncher.h"
#include "app/InstallsInProgress.h"
#include "app/ui/EngineMenuItem.h"
#include "app/ui/MySQLServiceConfigWindow.h"
#include "app/ui/RedisServiceConfigWindow.h"
#include "control/StatusText.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "tests/app/ListTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QTest>

#include <atomic>
#include <mutex>

using namespace list_test;
using testing_support::pumpFor;
using testing_support::waitUntil;

namespace {

struct ActionsTest : ListFixture {
    std::unique_ptr<EngineOutline> outline;
    // Atomic because the start hooks run off the test's thread: one that waits at a semaphore must
    // not keep the test from going on to signal it.
    std::atomic<int> flowCalls { 0 };

    // The outline goes first, while the rest of the fixture still stands. The script runner and
    // the flows are cleared because their lambdas refer to locals of the test that just ended.
    void TearDown() override
    {
        outline.reset();
        ClientLauncher::setScriptRunner({});
        FileService::installFlows({});
        ListFixture::TearDown();
    }
    // Builds the outline anew, so servers and hooks needed while loading must be in place before.
    // The reference is good until the next load() or TearDown().
    EngineOutline& load()
    {
        outline = std::make_unique<EngineOutline>();
        loadAndSettle(*outline);
        return *outline;
    }
    // Presses the row's start/stop button and waits until the flow ran and its end was shown.
    void press(const QString& name, int expectedCalls)
    {
        EngineOutlineCell* row = cell(*outline, name);
        // A failed ASSERT leaves only press(); the calling test goes on.
        ASSERT_TRUE(row);
        row->startStopButton()->click();
        // expectedCalls is the total for the whole test, not the number for this press, as
        // flowCalls is not reset. With the old total the wait would end at once.
        ASSERT_TRUE(waitUntil([&] { return flowCalls.load() >= expectedCalls; }));
        // The hook counts before it returns, so reaching the count doesn't mean that the result is
        // on screen yet. Pumping gives the row and a possible alert time to follow.
        pumpFor(std::chrono::milliseconds(80));
    }
    // Gives title and text of the newest alert, or nullopt if there was none. Old alerts stay, so
    // a test that expects silence after an earlier alert must compare the number of alerts
    // instead.
    std::optional<std::pair<QString, QString>> lastAlert()
    {
        const auto alerts = presenter.alerts();
        if (alerts.empty())
            return std::nullopt;
        return std::pair { alerts.back().messageText, alerts.back().informativeText };
    }
};

} // namespace

// Sends one result after another through the same row. click() does nothing on a disabled button,
// so each press that reaches the hook also proves that the row became idle again after the result
// before it.
TEST_F(ActionsTest, StartResultsBecomeTheirAlertsAndTheRowIsBusyMeanwhile)
{
    auto server
        = addServer(QStringLiteral("MySQL"), QStringLiteral("db"), QStringLiteral("8.0.33"), QStringLiteral("3306"));
    const QString dbPath = server->dbPath;
    std::atomic<int> answer { int(EngineError::ok) };
    auto gate = std::make_shared<Semaphore>();
    std::atomic<bool> gated { false };
    // The hook holds its own share of the gate, so a start that still waits there keeps the
    // semaphore alive.
    EngineOutline::hooks().guardedStart = [&, gate](const EngineModel&) {
        if (gated)
            gate->wait();
        ++flowCalls;
        return EngineError(answer.load());
    };
    load();

    // While the start runs, the row shows the busy title (U+2026) and its texts.
    gated = true;
    EngineOutlineCell* row = cell(*outline, QStringLiteral("db"));
    row->startStopButton()->click();
    // No events were pumped since the click, so the busy state must be set within the click itself
    // and can't depend on the start having got anywhere.
    EXPECT_EQ(row->startStopButton()->text(), QStringLiteral("Starting\u2026"));
    EXPECT_FALSE(row->startStopButton()->isEnabled());
    EXPECT_EQ(row->detailField()->text(), QStringLiteral("Starting database\u2026"));
    gate->signal();
    ASSERT_TRUE(waitUntil([&] { return flowCalls.load() == 1; }));
    pumpFor(std::chrono::milliseconds(80));
    // Nothing signals the gate again, so with gated still true the starts below would stop there
    // and press() would wait in vain.
    gated = false;

    const QString inFolder
        = QStringLiteral("MySQL 8.0.33 could not start, check its log in ") + dbPath + QLatin1Char('.');
    // An alert of nullopt means that the result must stay silent.
    struct Case {
        EngineError result;
        std::optional<std::pair<QString, QString>> alert;
    };
    // The texts are built from the record above: portInUse names its port 3306, readinessTimedOut
    // has its name, db, in the title, and the log texts point to its dbPath.
    const Case cases[] = {
        { EngineError::noBinaries, std::pair { QStringLiteral("Error"), inFolder } },
        { EngineError::failed, std::pair { QStringLiteral("Error"), inFolder } },
        { EngineError::portInUse,
            std::pair { QStringLiteral("Port in use"), QStringLiteral("The database could not bind to port 3306.") } },
        { EngineError::invalidPort,
            std::pair { QStringLiteral("Error"), QStringLiteral("Use a port from 1 to 65535.") } },
        { EngineError::readinessTimedOut,
            std::pair { QStringLiteral("db is still starting"),
                QStringLiteral(
                    "It runs, but doesn't accept connections yet, as during a long recovery. Orvane keeps it "
                    "running and shows it as started once it does. Check its log in ")
                    + dbPath + QStringLiteral(" if that takes long.") } },
        { EngineError::cancelled, std::nullopt },
        { EngineError::operationInProgress, std::nullopt },
        { EngineError::ok, std::nullopt },
    };
    // The gated start was call 1, so the first case waits for 2, the last of the eight for 9, and
    // the press after the loop for 10.
    int calls = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(engineErrorName(c.result));
        const size_t before = presenter.alerts().size();
        answer = int(c.result);
        press(QStringLiteral("db"), ++calls);
        if (c.alert) {
            // The count is checked before the text because noBinaries and failed expect the same
            // alert: lastAlert() alone would accept the one left over from the case before.
            ASSERT_EQ(presenter.alerts().size(), before + 1);
            EXPECT_EQ(lastAlert(), c.alert);
        } else {
            EXPECT_EQ(presenter.alerts().size(), before);
        }
    }

    // The data folder moved away: the log is in the Trash.
    QDir(dbPath).removeRecursively();
    // The same result named dbPath in the loop, so only the missing folder can make the difference
    // here.
    answer = int(EngineError::failed);
    press(QStringLiteral("db"), ++calls);
    EXPECT_EQ(lastAlert()->second, QStringLiteral("MySQL 8.0.33 could not start, check its log in the Trash."));
}

// Both starts return failed, which otherwise gives an alert. What silences it is the pending edit
// in mode 0 and the record's absence from the stored list in mode 1.
TEST_F(ActionsTest, AStartThatEndsWhileAChangeIsPendingOrAfterADeletionTellsNothing)
{
    addServer(QStringLiteral("Redis"), QStringLiteral("r"), QStringLiteral("7.0"), QStringLiteral("6379"));
    std::mutex mutex;
    std::optional<HeldLock> pending;
    std::atomic<int> mode { 0 };
    EngineOutline::hooks().guardedStart = [&](const EngineModel& record) {
        if (mode == 0) {
            std::lock_guard lock(mutex);
            // Taken inside the start, so the change becomes pending after the click was accepted
            // but before its result is handled. The optional lives in the test's scope, which
            // keeps the lock held after the hook returns.
            pending.emplace(record, true, SystemService::pendingByteEdit);
        } else {
            (void)FileService::updateEngines([](FileService::EngineList& list) { list.clear(); });
        }
        ++flowCalls;
        return EngineError::failed;
    };
    load();
    press(QStringLiteral("r"), 1);
    EXPECT_TRUE(presenter.alerts().empty());
    {
        // Ends the pending edit, so that the second press meets only the deletion. The mutex is
        // needed because the hook filled the optional on another thread.
        std::lock_guard lock(mutex);
        pending.reset();
    }
    outline->reloadData();
    mode = 1;
    press(QStringLiteral("r"), 2);
    EXPECT_TRUE(presenter.alerts().empty());
}

TEST_F(ActionsTest, StopResultsAndTheBusyTitle)
{
    addServer(QStringLiteral("Redis"), QStringLiteral("r"), QStringLiteral("7.0"), QStringLiteral("6379"));
    // With the server reported as running the button reads Stop, and a click goes to guardedStop
    // rather than guardedStart.
    EngineOutline::hooks().liveStatus = [](const EngineModel&) { return QStringLiteral("started"); };
    std::atomic<int> answer { int(EngineError::failed) };
    EngineOutline::hooks().guardedStop = [&](const EngineModel&) {
        ++flowCalls;
        return EngineError(answer.load());
    };
    load();
    EngineOutlineCell* row = cell(*outline, QStringLiteral("r"));
    ASSERT_EQ(row->startStopButton()->text(), QStringLiteral("Stop"));
    row->startStopButton()->click();
    EXPECT_EQ(row->startStopButton()->text(), QStringLiteral("Stopping\u2026"));
    EXPECT_EQ(row->detailField()->text(), QStringLiteral("Terminating..."));
    ASSERT_TRUE(waitUntil([&] { return flowCalls.load() == 1; }));
    pumpFor(std::chrono::milliseconds(80));
    EXPECT_EQ(lastAlert(), (std::pair { QStringLiteral("Error"), QStringLiteral("r could not stop.") }));
    // These two results add no alert, so the number of alerts is compared; lastAlert() would still
    // give the one from the failed stop.
    for (EngineError quiet : { EngineError::ok, EngineError::operationInProgress }) {
        const size_t before = presenter.alerts().size();
        answer = int(quiet);
        // The target is one more than the calls so far: 2 for ok, then 3 for operationInProgress.
        press(QStringLiteral("r"), flowCalls.load() + 1);
        EXPECT_EQ(presenter.alerts().size(), before);
    }
}

// If starts ran one after another, quick would queue behind slow, which waits at a gate that is
// signalled only after the check. quickRan would then stay false until the five seconds are over.
TEST_F(ActionsTest, AnotherRowStartsWhileOneRowsStartIsBlocked)
{
    addServer(QStringLiteral("Redis"), QStringLiteral("slow"), QStringLiteral("7.0"), QStringLiteral("6379"));
    addServer(QStringLiteral("Redis"), QStringLiteral("quick"), QStringLiteral("7.0"), QStringLiteral("6380"));
    auto gate = std::make_shared<Semaphore>();
    std::atomic<bool> quickRan { false };
    EngineOutline::hooks().guardedStart = [gate, &quickRan](const EngineModel& record) {
        if (record.name == QLatin1String("slow"))
            gate->wait();
        else
            quickRan = true;
        return EngineError::ok;
    };
    load();
    cell(*outline, QStringLiteral("slow"))->startStopButton()->click();
    // Gives the slow start time to reach the gate before the other row is clicked.
    pumpFor(std::chrono::milliseconds(50));
    cell(*outline, QStringLiteral("quick"))->startStopButton()->click();
    EXPECT_TRUE(waitUntil([&] { return quickRan.load(); }, std::chrono::seconds(5)));
    // Lets the blocked start end and its result arrive before TearDown() destroys the outline.
    gate->signal();
    pumpFor(std::chrono::milliseconds(80));
}

TEST_F(ActionsTest, MissingBinariesAreInstalledWithProgressFirstAndOnlyOnce)
{
    auto server
        = addServer(QStringLiteral("Redis"), QStringLiteral("r"), QStringLiteral("7.0"), QStringLiteral("6379"), false);
    std::function<void(int)> progress;
    std::function<void(bool, const QString&)> completion;
    int installs = 0;
    // Keeps the two callbacks instead of installing, so the test decides when progress and the end
    // arrive. The hook is called within the click, which is why installs can be checked right
    // after it without a wait.
    EngineOutline::hooks().installEngineBinaries = [&](const std::shared_ptr<EngineModel>&, std::function<void(int)> p,
                                                       std::function<void(bool, const QString&)> c) {
        ++installs;
        progress = std::move(p);
        completion = std::move(c);
    };
    EngineOutline::hooks().guardedStart = [&](const EngineModel&) {
        ++flowCalls;
        return EngineError::ok;
    };
    load();
    EngineOutlineCell* row = cell(*outline, QStringLiteral("r"));
    row->startStopButton()->click();
    ASSERT_EQ(installs, 1);
    EXPECT_EQ(row->detailField()->text(), QStringLiteral("Downloading binaries..."));
    progress(42);
    EXPECT_EQ(row->detailField()->text(), QStringLiteral("Downloading binaries...42%"));
    // A reload meanwhile (a notification, say) keeps the row busy; a second try starts no second install.
    outline->loadData();
    // Fetched again, since a reload may put another cell in the row's place. The 42% must
    // therefore outlive the cell that first showed it.
    row = cell(*outline, QStringLiteral("r"));
    EXPECT_FALSE(row->startStopButton()->isEnabled());
    EXPECT_EQ(row->detailField()->text(), QStringLiteral("Downloading binaries...42%"));
    outline->setClickedRecord(listed(*outline, QStringLiteral("r")));
    // Takes a way to the server that the disabled button doesn't block. It acts on the clicked
    // record, which has to be set first.
    outline->doubleClickCell();
    EXPECT_EQ(installs, 1);

    // A failed install: the message under "Error", the row as before with its button enabled.
    completion(false, QStringLiteral("The download failed."));
    EXPECT_EQ(lastAlert(), (std::pair { QStringLiteral("Error"), QStringLiteral("The download failed.") }));
    EXPECT_TRUE(row->startStopButton()->isEnabled());
    EXPECT_EQ(row->detailField()->text(), QStringLiteral("Redis 7.0 : 6379"));
    // Only a successful completion may go on to the start.
    EXPECT_EQ(flowCalls.load(), 0);
    // The progress text is looked up by the binaries folder, not by the server, and must be gone
    // once the install has ended, even when it failed.
    EXPECT_FALSE(InstallsInProgress::text(server->binaries));

    // A successful one goes on with the start.
    row->startStopButton()->click();
    // Must hold before completion is called: without a second install it would still be the
    // callback of the failed one.
    ASSERT_EQ(installs, 2);
    completion(true, QStringLiteral("Ok"));
    EXPECT_TRUE(waitUntil([&] { return flowCalls.load() == 1; }));
    pumpFor(std::chrono::milliseconds(80));
}

// Both servers lack binaries and report as started. The stop of pg goes to the installer, while
// that of my goes straight to guardedStop and leaves installs at 1.
TEST_F(ActionsTest, StoppingWithoutBinariesInstallsFirstOnlyForPostgreSQL)
{
    addServer(
        QStringLiteral("PostgreSQL"), QStringLiteral("pg"), QStringLiteral("16.4"), QStringLiteral("5432"), false);
    addServer(QStringLiteral("MySQL"), QStringLiteral("my"), QStringLiteral("8.0"), QStringLiteral("3306"), false);
    EngineOutline::hooks().liveStatus = [](const EngineModel&) { return QStringLiteral("started"); };
    int installs = 0;
    // Never calls its completion, so the stop of pg doesn't go on and the one flow call awaited
    // below can only come from my.
    EngineOutline::hooks().installEngineBinaries = [&](const std::shared_ptr<EngineModel>&, std::function<void(int)>,
                                                       std::function<void(bool, const QString&)>) { ++installs; };
    EngineOutline::hooks().guardedStop = [&](const EngineModel&) {
        ++flowCalls;
        return EngineError::ok;
    };
    load();
    cell(*outline, QStringLiteral("pg"))->startStopButton()->click();
    EXPECT_EQ(installs, 1);
    press(QStringLiteral("my"), 1);
    EXPECT_EQ(installs, 1);
}

// The live status decides what a double click opens: the client with a connection URL for the
// started server, a terminal with the exports for the stopped one.
TEST_F(ActionsTest, DoubleClicksOpenTheClientOrATerminalOrNothing)
{
    auto started
        = addServer(QStringLiteral("Redis"), QStringLiteral("up"), QStringLiteral("7.0"), QStringLiteral("6379"));
    addServer(QStringLiteral("Redis"), QStringLiteral("down"), QStringLiteral("7.0"), QStringLiteral("6380"));
    // A folder without a record in the stored list; loading turns it into an entry of
    // unmanagedEngine().
    QDir().mkpath(*SystemService::appSupportURL(SystemService::enginesFolder) + QStringLiteral("/redis/ORPHAN-2"));
    QDir().mkpath(Paths::home() + QStringLiteral("/Downloads/Quillmark.app"));
    EngineOutline::hooks().liveStatus = [](const EngineModel& r) {
        return r.name == QLatin1String("up") ? QStringLiteral("started") : QStringLiteral("stopped");
    };
    std::vector<std::pair<QString, QStringList>> runs;
    bool fail = false;
    // Records handler and arguments in place of running a script. It records before it throws, so
    // a failed run is counted in runs as well.
    ClientLauncher::setScriptRunner([&](const QString&, const QString& handler, const QStringList& args) {
        runs.emplace_back(handler, args);
        if (fail)
            throw ScriptError(QStringLiteral("No terminal program was found (x)."));
    });
    load();

    // A real double click on the row's cell is handed to the list.
    EngineOutlineCell* up = cell(*outline, QStringLiteral("up"));
    // The double click is sent to a position inside the cell, so the list needs a size and must be
    // shown first.
    outline->resize(500, 400);
    outline->show();
    QTest::mouseDClick(up, Qt::LeftButton, {}, QPoint(40, 10));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, QStringLiteral("open_Quillmark"));
    EXPECT_EQ(runs[0].second, QStringList { QStringLiteral("redis://127.0.0.1:6379?name=up") });

    const auto down = listed(*outline, QStringLiteral("down"));
    outline->setClickedRecord(down);
    outline->doubleClickCell();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].first, QStringLiteral("open_Terminal"));
    EXPECT_EQ(runs[1].second, QStringList { ClientLauncher::terminalExports(*down) });

    fail = true;
    outline->doubleClickCell();
    // The message of the thrown ScriptError becomes the alert's text unchanged.
    EXPECT_EQ(
        lastAlert(), (std::pair { QStringLiteral("Error"), QStringLiteral("No terminal program was found (x).") }));
    fail = false;

    // Nothing for an orphaned folder or a row with a pending change.
    outline->setClickedRecord(outline->unmanagedEngine().engines.at(0));
    outline->doubleClickCell();
    {
        // Held just for this block, so that the double click meets a change that is still pending.
        HeldLock pending(*down, true, SystemService::pendingByteDelete);
        outline->setClickedRecord(down);
        outline->doubleClickCell();
    }
    // The three runs are the client for up, the terminal for down and the terminal run that threw.
    // The orphaned folder and the pending row added none.
    EXPECT_EQ(runs.size(), 3u);
}

TEST_F(ActionsTest, TheActionMenuOfAStartedServerAndTheCopyCommands)
{
    auto server
        = addServer(QStringLiteral("PostgreSQL"), QStringLiteral("pg"), QStringLiteral("16.4"), QStringLiteral("5433"));
    EngineOutline::hooks().liveStatus = [](const EngineModel&) { return QStringLiteral("started"); };
    load();
    const auto record = listed(*outline, QStringLiteral("pg"));
    QMenu* menu = outline->actionMenuFor(record);
    QStringList titles;
    for (QAction* a : menu->actions()) {
        titles << (a->isSeparator() ? QStringLiteral("-") : a->text());
        if (!a->isSeparator()) {
            auto* item = qobject_cast<EngineMenuItem*>(a);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->engine, record);
        }
    }
    EXPECT_EQ(titles,
        (QStringList { "Open in Quillmark", "Copy Connection URL", "-", "Export Environment Variables to Terminal",
            "Copy Environment Variables" }));
    // Separators count in actions(): index 1 is the URL command, 2 the separator, 4 the command
    // for the environment variables.
    menu->actions()[1]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("postgresql://postgres@127.0.0.1:5433/postgres"));
    menu->actions()[4]->trigger();
    // The copied text ends in a line break, which the argument handed to the terminal in the
    // double-click test doesn't have.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), ClientLauncher::terminalExports(*record) + QLatin1Char('\n'));
    // Deleted before the row button is tried, so that the search for menus below can't count this
    // one too.
    delete menu;

    // The row button pops the menu only for a started server.
    cell(*outline, QStringLiteral("pg"))->linkButton()->click();
    EXPECT_EQ(outline->findChildren<QMenu*>(QStringLiteral("actionMenu")).size(), 1);
    // Clears the menu that the click popped, or the last search could not come out empty.
    for (QMenu* m : outline->findChildren<QMenu*>(QStringLiteral("actionMenu")))
        delete m;
    // Changes the listed record in place, without a reload, so openEngine() has to go by the
    // record's status at the time of the call and not by what the list was loaded with.
    record->status = QStringLiteral("stopped");
    outline->openEngine(cell(*outline, QStringLiteral("pg"))->linkButton());
    EXPECT_TRUE(outline->findChildren<QMenu*>(QStringLiteral("actionMenu")).isEmpty());

    // Nothing to copy: a beep.
    record->binaries.clear();
    outline->setClickedRecord(record);
    outline->copyEnvironmentVariables();
    EXPECT_EQ(beeps, 1);
    // The URL depends on the port as the environment does on the binaries, so each command is
    // tried without the field it needs.
    record->port.clear();
    outline->copyConnectionURL();
    EXPECT_EQ(beeps, 2);
}

TEST_F(ActionsTest, HomebrewRowsAreStartedWithBrewAndRefuseTheRest)
{
    const QString brew = home.file(QStringLiteral("brew"));
    const QString log = home.file(QStringLiteral("brew-log"));
    // Notes its arguments in the log and prints the same table whatever it is asked. Its output
    // still calls nginx stopped after a start, so the started status expected below can't come
    // from a new listing.
    writeScript(brew, "echo \"$@\" >> \"$BREW_LOG\"\necho 'Name Status'\necho 'nginx stopped'\n");
    home.setEnv("ORVANE_BREW", brew);
    home.setEnv("BREW_LOG", log);
    // Comes after ORVANE_BREW is set and before the outline loads, so that the lookup finds the
    // script above.
    HomebrewService::resetBrewPath();
    outline = std::make_unique<EngineOutline>();
    outline->loadData();
    // The Homebrew rows arrive some time after loadData() returns, so the test waits for them
    // itself instead of using load().
    ASSERT_TRUE(waitUntil([&] { return !outline->brewEngine().engines.empty(); }));
    const auto nginx = outline->brewEngine().engines[0];
    EngineOutlineCell* row = outline->cellFor(nginx.get());
    row->startStopButton()->click();
    // Status, title and log are checked with no wait, so brew must have run and the row must be
    // updated by the time click() returns.
    EXPECT_EQ(nginx->status, QStringLiteral("started"));
    EXPECT_EQ(row->startStopButton()->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(row->startStopButton()->isEnabled());
    EXPECT_TRUE(testing_support::readFile(log).contains("services start nginx"));

    outline->openEngine(row->linkButton());
    EXPECT_EQ(lastAlert(),
        (std::pair { QStringLiteral("Not supported"), QStringLiteral("Can't open database viewer for this engine") }));
    outline->setClickedRecord(nginx);
    // Pairs each command with the exact text of its refusal; all four act on the nginx record set
    // as clicked above.
    const std::pair<void (EngineOutline::*)(), const char*> refusals[] = {
        { &EngineOutline::editEngine, "Can't edit Homebrew services" },
        { &EngineOutline::deleteEngine, "Can't delete Homebrew services" },
        { &EngineOutline::showDatabaseFiles, "Can't open database file this engine" },
        { &EngineOutline::showEngineFiles, "Can't open database binaries this engine" },
    };
    for (const auto& [action, text] : refusals) {
        (outline.get()->*action)();
        EXPECT_EQ(lastAlert(), (std::pair { QStringLiteral("Not supported"), QString::fromLatin1(text) }));
    }
    outline->copyConnectionURL();
    // Copying refuses with a beep, where the commands above show an alert.
    EXPECT_EQ(beeps, 1);
}

TEST_F(ActionsTest, EditOpensTheEnginesWindowAfterThePendingCheck)
{
    addServer(QStringLiteral("Redis"), QStringLiteral("r"), QStringLiteral("7.0"), QStringLiteral("6379"));
    addServer(QStringLiteral("MySQL"), QStringLiteral("m"), QStringLiteral("8.0"), QStringLiteral("3306"));
    load();
    const auto r = listed(*outline, QStringLiteral("r"));
    {
        HeldLock pending(*r, true, SystemService::pendingByteEdit);
        outline->setClickedRecord(r);
        outline->editEngine();
        EXPECT_EQ(lastAlert(),
            (std::pair { QStringLiteral("Action already pending"),
                QStringLiteral("This server already has a pending change.") }));
        EXPECT_TRUE(UiGlobal::windows().empty());
    }
    // The clicked record is still r and its lock ended with the block, so the same call that was
    // refused now opens a window.
    outline->editEngine();
    outline->editEngine(); // every edit opens a window of its own
    outline->setClickedRecord(listed(*outline, QStringLiteral("m")));
    outline->editEngine();
    // Two windows for r and one for m, in the order of opening. The test stops here on a mismatch
    // because the lines below index the list.
    ASSERT_EQ(UiGlobal::windows().size(), 3u);
    EXPECT_TRUE(qobject_cast<RedisServiceConfigWindow*>(UiGlobal::windows()[0].data()));
    EXPECT_TRUE(qobject_cast<RedisServiceConfigWindow*>(UiGlobal::windows()[1].data()));
    auto* mysql = qobject_cast<MySQLServiceConfigWindow*>(UiGlobal::windows()[2].data());
    ASSERT_TRUE(mysql);
    EXPECT_EQ(mysql->engine, listed(*outline, QStringLiteral("m")));
    EXPECT_TRUE(mysql->isVisible());
    EXPECT_GE(presenter.activations(), 1);
}

// Goes from a folder without a record to a stored server: first with no Redis binaries, which ends
// in an alert, then through the recovery form with several answers.
TEST_F(ActionsTest, RecoveryAddsTheFolderBackWithAUsablePort)
{
    const QString orphanPath
        = *SystemService::appSupportURL(SystemService::enginesFolder) + QStringLiteral("/redis/ORPHAN-3");
    QDir().mkpath(orphanPath);
    load();
    outline->setClickedRecord(outline->unmanagedEngine().engines.at(0));
    outline->editEngine();
    EXPECT_EQ(lastAlert(),
        (std::pair { QStringLiteral("No Redis installed"),
            QStringLiteral("Create a new Redis service first to install its binaries, then recover this service.") }));

    // The agent kept in the folder names the version it ran with and its port.
    QVariantMap agent { { QStringLiteral("Label"), QStringLiteral("com.vostral.Orvane.redis-ORPHAN-3") },
        { QStringLiteral("ProgramArguments"),
            QVariantList { Paths::sharedBinariesRoot() + QStringLiteral("/redis/6.2/bin/redis-server"),
                QStringLiteral("--port"), QStringLiteral("6390") } } };
    // The form's 6.2 comes from the program's path and its 6390 from the argument after --port.
    testing_support::writeFile(
        orphanPath + QStringLiteral("/com.vostral.Orvane.redis-ORPHAN-3.plist"), PropertyList::toXml(agent));
    // With a version installed the edit gets past the alert above. Neither is 6.2, which is why
    // the form warns that the version last used is missing.
    QDir().mkpath(Paths::sharedBinariesRoot() + QStringLiteral("/redis/7.0"));
    QDir().mkpath(Paths::sharedBinariesRoot() + QStringLiteral("/redis/7.2"));

    // name and port are what the user enters in the form, storedName and storedPort what must end
    // up in the list.
    struct Case {
        QString name, port;
        QString storedName, storedPort;
    };
    // An empty name falls back to the type, Redis. The port is stored as a plain number, so +06391
    // becomes 6391. Entries that give no usable port, abc, 99999 and 0, fall back to 6379 and not
    // to the 6390 that the form proposed.
    const Case cases[] = {
        { QString(), QStringLiteral("abc"), QStringLiteral("Redis"), QStringLiteral("6379") },
        { QStringLiteral("Back"), QStringLiteral("+06391"), QStringLiteral("Back"), QStringLiteral("6391") },
        { QStringLiteral("Back"), QStringLiteral("99999"), QStringLiteral("Back"), QStringLiteral("6379") },
        { QStringLiteral("Back"), QStringLiteral("0"), QStringLiteral("Back"), QStringLiteral("6379") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        (void)FileService::updateEngines([](FileService::EngineList& list) { list.clear(); });
        // The case before put the folder into the list. Emptying the list and loading again makes
        // it an orphan once more, and the clicked record must then be taken from the new load.
        outline->loadData();
        outline->setClickedRecord(outline->unmanagedEngine().engines.at(0));
        // Set beforehand, because the form is answered within editEngine(). The 7.0 chosen is not
        // the first version offered, so a recovery that ignored the choice would be noticed.
        presenter.answerRecover(DialogPresenter::RecoverAnswer { c.name, QStringLiteral("7.0"), c.port });
        outline->editEngine();
        const auto form = presenter.recoverForms().back();
        EXPECT_EQ(form.messageText, QStringLiteral("Recover Redis service"));
        EXPECT_EQ(form.informativeText,
            QStringLiteral(
                "This data folder is not in the service list. Choose the version it was created with to add it "
                "back.\n\nIt was last run with 6.2, which is not installed. Opening the data with a different "
                "major version may not work."));
        EXPECT_EQ(form.name, QStringLiteral("Redis 6.2"));
        // Newest first, although the folders were created in the opposite order.
        EXPECT_EQ(form.versions, (QStringList { QStringLiteral("7.2"), QStringLiteral("7.0") }));
        EXPECT_EQ(form.port, QStringLiteral("6390"));
        const auto list = FileService::loadEngines();
        ASSERT_EQ(list.size(), 1u);
        // The id is the name of the recovered folder, which keeps the new record tied to the data
        // already there.
        EXPECT_EQ(list[0]->id, QStringLiteral("ORPHAN-3"));
        EXPECT_EQ(list[0]->name, c.storedName);
        EXPECT_EQ(list[0]->version, QStringLiteral("7.0"));
        EXPECT_EQ(list[0]->port, c.storedPort);
    }
}

TEST_F(ActionsTest, DeletionNamesWhatGoesToTheTrashAndAsksFirst)
{
    auto inside
        = addServer(QStringLiteral("Redis"), QStringLiteral("in"), QStringLiteral("7.0"), QStringLiteral("6379"));
    // Its data lies in a folder under the home's Projects, so the confirmation has to name that
    // folder, with the home part shortened to ~.
    auto outside = EngineModel::fromDictionary({ { QStringLiteral("Type"), QStringLiteral("Redis") },
        { QStringLiteral("Name"), QStringLiteral("out") }, { QStringLiteral("Version"), QStringLiteral("7.0") },
        { QStringLiteral("DBPath"), Paths::home() + QStringLiteral("/Projects/data") } });
    ASSERT_TRUE(FileService::saveEngine(outside));
    std::vector<QString> deleted;
    // Takes the place of the deletion: it only notes the id, so no server is stopped and no folder
    // moved.
    FileService::installFlows({ [&](const std::shared_ptr<EngineModel>& r) {
                                   deleted.push_back(r->id);
                                   return EngineError::ok;
                               },
        {} });
    load();
    EXPECT_EQ(EngineOutline::deleteConfirmationText(*inside, false),
        QStringLiteral("The server will be stopped and its data moved to the Trash. Delete this server?"));
    EXPECT_EQ(EngineOutline::deleteConfirmationText(*outside, false),
        QStringLiteral(
            "The server will be stopped and its data folder, ~/Projects/data, with everything in it, moved to "
            "the Trash. Delete this server?"));
    EXPECT_EQ(EngineOutline::deleteConfirmationText(*inside, true),
        QStringLiteral(
            "Deletion will wait for the current operation to finish, then stop the server and move its data to "
            "the Trash."));

    // The list asks with the operation that runs right now; "Cancel" keeps the server.
    const auto listedInside = listed(*outline, QStringLiteral("in"));
    outline->setClickedRecord(listedInside);
    {
        // A running operation is held with false and an operation byte, where the pending changes
        // in the other tests use true and a pending byte.
        HeldLock running(*listedInside, false, SystemService::operationByteStart);
        outline->deleteEngine();
    }
    const auto ask = presenter.alerts().back();
    EXPECT_EQ(ask.messageText, QStringLiteral("Delete server"));
    EXPECT_EQ(ask.informativeText, EngineOutline::deleteConfirmationText(*inside, true));
    EXPECT_EQ(ask.buttons, (QStringList { QStringLiteral("Cancel"), QStringLiteral("Delete") }));
    // A deletion started by mistake might reach the flow only later, so without this time the
    // empty list would prove little.
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(deleted.empty());
    // Delete is the second button in the order checked above, so this answer confirms. The first
    // question had no answer set and counted as Cancel.
    presenter.answerAlert(DialogPresenter::secondButton);
    outline->deleteEngine();
    EXPECT_TRUE(waitUntil([&] { return deleted.size() == 1; }));
    EXPECT_EQ(deleted[0], inside->id);
}

TEST_F(ActionsTest, RevealShowsTheDataAndBinariesFolders)
{
    auto server
        = addServer(QStringLiteral("Redis"), QStringLiteral("r"), QStringLiteral("7.0"), QStringLiteral("6379"));
    std::vector<QString> shown;
    // Collects the paths in place of showing them in a file manager.
    EngineOutline::hooks().reveal = [&](const QString& path) { shown.push_back(path); };
    load();
    outline->showDatabaseFiles(); // nothing clicked or selected
    EXPECT_TRUE(shown.empty());
    outline->setClickedRecord(listed(*outline, QStringLiteral("r")));
    outline->showDatabaseFiles();
    outline->showEngineFiles();
    // Compares the whole list: one entry for each command, the data folder before the binaries,
    // and nothing from the call made without a record.
    EXPECT_EQ(shown, (std::vector<QString> { server->dbPath, server->binaries }));
}
