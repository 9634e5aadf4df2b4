/*
 * Tests the menu bar helper: which mode its arguments select, what each mode does, how the login
 * item follows the settings and the server list, and how marked servers start at login. The tests
 * write settings and records into a temporary home, run HelperLaunch or HelperLoginItem, and then
 * look at the hooks called, the calls the fake facility recorded and the servers themselves. A
 * login launch goes on after launch() returns, so its end is seen by the flag that the quit hook
 * sets. The login item facility is shared by the whole process, so the fixture installs a fake for
 * each test and takes it out afterwards.
 */
#include "app/MenuBarHelperControl.h"
#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "menubar/HelperLaunch.h"
#include "menubar/HelperLoginItem.h"
#include "menubar/LaunchMode.h"
#include "platform/desktop/LoginItem.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefs/UserDefaults.h"
#include "records/FileService.h"
#include "records/NotificationService.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

using testing_support::EngineFixture;
using testing_support::readFile;
using testing_support::waitUntil;

namespace {

const QString helperId = QStringLiteral("com.vostral.OrvaneMenuHelper");

// An argument counts only when it matches as a whole and in the same case, so "--menu-bar=1" and
// "--Menu-Bar" both leave the mode at login. With both flags present the order makes no
// difference.
TEST(LaunchModeTest, ArgumentsAnywhereExactlyAndSyncWins)
{
    const struct {
        QStringList arguments;
        LaunchMode mode;
    } cases[] = {
        {{}, LaunchMode::login},
        {{QStringLiteral("--menu-bar")}, LaunchMode::menuBar},
        {{QStringLiteral("-x"), QStringLiteral("--menu-bar")}, LaunchMode::menuBar},
        {{QStringLiteral("--sync-login-item")}, LaunchMode::syncLoginItem},
        {{QStringLiteral("--menu-bar"), QStringLiteral("--sync-login-item")}, LaunchMode::syncLoginItem},
        {{QStringLiteral("--sync-login-item"), QStringLiteral("--menu-bar")}, LaunchMode::syncLoginItem},
        {{QStringLiteral("--menu-bar=1"), QStringLiteral("--Menu-Bar")}, LaunchMode::login},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launchModeFor(c.arguments), c.mode) << c.arguments.join(QLatin1Char(' ')).toStdString();
}

// A login-item facility that records what it was asked and can be told to fail.
struct FakeFacility {
    // The state the facility reports. A change that fails leaves it as it was.
    bool registered = false;
    bool failing = false;
    QStringList calls;
    // The functions returned hold a pointer to this object, so it must stay in place while they
    // are installed. Assigning new values to it is fine, and they see them at once.
    HelperLoginItem::Facility facility()
    {
        return {[this] { return registered; },
                [this](bool want) -> Result<void> {
                    // Recorded before the failure is decided, so a failed attempt shows in calls
                    // as well.
                    calls << (want ? QStringLiteral("register") : QStringLiteral("remove"));
                    if (failing)
                        return SystemError{QStringLiteral("register"), EACCES, QStringLiteral("Permission denied")};
                    registered = want;
                    return {};
                }};
    }
};

// Installs the fake before each test body. The empty facility set at the end brings back the real
// one, which writes autostart entries.
class HelperLaunchTest : public ::testing::Test {
protected:
    HelperLaunchTest() { HelperLoginItem::setFacility(m_fake.facility()); }
    ~HelperLaunchTest() override { HelperLoginItem::setFacility({}); }

    void setShared(bool onLogin, bool inMenuBar)
    {
        MenuBarHelperControl::shared().setValue(QStringLiteral("OpenOrvaneOnLogin"), onLogin);
        MenuBarHelperControl::shared().setValue(QStringLiteral("OpenOrvaneInMenuBar"), inMenuBar);
    }
    // The binaries are laid out once for each test and shared by its servers, while every call
    // saves a further record. The order of the calls is the order of the list. The caller gets a
    // copy, apart from the record that was saved.
    std::shared_ptr<EngineModel> listedRedis(bool autoStartup)
    {
        if (m_redis.isEmpty())
            m_redis = m_engines.layOut(QStringLiteral("Redis"));
        auto record = m_engines.record(QStringLiteral("Redis"), m_redis);
        record->autoStartup = autoStartup;
        EXPECT_TRUE(FileService::saveEngine(record));
        return record->copy();
    }
    QVariant registeredKey() { return MenuBarHelperControl::shared().value(QStringLiteral("LoginItemRegistered")); }

    TempHome m_home;
    FakeFacility m_fake;
    EngineFixture m_engines;
    QString m_redis;
};

// Wanted while the product opens at login or a listed server starts at login; the facility is asked only on a
// mismatch, and the key records what the facility reports afterwards.
TEST_F(HelperLaunchTest, SyncAsksTheFacilityOnlyOnAMismatchAndRecordsWhatItReports)
{
    // The calls column is what the facility should be asked, and registeredAfter what the key
    // should hold. In the last row the item is wanted but registering fails, so there is one
    // "register" call and the key still says false.
    const struct {
        const char* what;
        bool onLogin;
        bool markedServer;
        bool registeredBefore;
        bool failing;
        QStringList calls;
        bool registeredAfter;
    } cases[] = {
        {"nothing wanted, registered", false, false, true, false, {QStringLiteral("remove")}, false},
        {"nothing wanted, not registered", false, false, false, false, {}, false},
        {"open at login", true, false, false, false, {QStringLiteral("register")}, true},
        {"a marked server", false, true, false, false, {QStringLiteral("register")}, true},
        {"already in step", true, true, true, false, {}, true},
        {"registration fails", true, false, false, true, {QStringLiteral("register")}, false},
    };
    for (const auto& c : cases) {
        // A new home for each case, or the marked server saved by one case would still be listed
        // in the next and make the item wanted there.
        TempHome home;
        if (c.markedServer) {
            // The binaries needn't exist, since only the autostart mark of the record matters and
            // nothing is started.
            auto record = m_engines.record(QStringLiteral("Redis"), QStringLiteral("/nowhere/redis/7.0"));
            record->autoStartup = true;
            ASSERT_TRUE(FileService::saveEngine(record));
        }
        MenuBarHelperControl::shared().setValue(QStringLiteral("OpenOrvaneOnLogin"), c.onLogin);
        // Changed in place, so the functions the fixture installed from m_fake go on working and
        // see this case's values.
        m_fake = FakeFacility{c.registeredBefore, c.failing, {}};
        HelperLoginItem::sync();
        EXPECT_EQ(m_fake.calls, c.calls) << c.what;
        EXPECT_EQ(registeredKey(), QVariant(c.registeredAfter)) << c.what;
    }
}

// The real facility: an autostart entry naming this program, removed again when nothing is wanted; an entry left
// by a copy of the product elsewhere does not count and is replaced.
TEST_F(HelperLaunchTest, AutostartEntryNamesThisProgram)
{
    // Takes out the fake, so that sync() below works on the real autostart entry.
    HelperLoginItem::setFacility({});
    const QString entry = LoginItem::entryPath(helperId);
    setShared(true, false);
    HelperLoginItem::sync();
    ASSERT_TRUE(QFile::exists(entry));
    // Compared as a whole line, so an entry with other arguments or a longer path doesn't match.
    const QByteArray exec = "Exec=" + LoginItem::execLine(QCoreApplication::applicationFilePath(), {}).toUtf8();
    EXPECT_TRUE(readFile(entry).split('\n').contains(exec)) << readFile(entry).constData();
    EXPECT_EQ(registeredKey(), QVariant(true));

    // Overwrites the entry under the same id with a program elsewhere. The file exists, but it
    // must not count as registered, or sync() would see nothing to do and leave the old path in
    // it.
    ASSERT_TRUE(LoginItem::registerItem(helperId, QStringLiteral("Orvane"), QStringLiteral("/old place/OrvaneMenuHelper")).ok());
    HelperLoginItem::sync();
    EXPECT_TRUE(readFile(entry).split('\n').contains(exec));

    setShared(false, false);
    HelperLoginItem::sync();
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_EQ(registeredKey(), QVariant(false));
}

// What a launch at login does, by the two settings: open the main application and quit; start the marked
// servers and quit; or start them and stay with the status item.
TEST_F(HelperLaunchTest, LoginModeFollowsTheTwoSettings)
{
    const struct {
        const char* what;
        bool onLogin;
        bool inMenuBar;
        bool opensMainApp;
        bool statusItem;
        bool quits;
    } cases[] = {
        {"open at login, in a window", true, false, true, false, true},
        {"not at login", false, false, false, false, true},
        {"not at login, menu bar on", false, true, false, false, true},
        {"open at login, in the menu bar", true, true, false, true, false},
    };
    for (const auto& c : cases) {
        setShared(c.onLogin, c.inMenuBar);
        QStringList opened;
        bool menuBar = false;
        bool quit = false;
        HelperLaunch::Hooks hooks;
        hooks.quit = [&] { quit = true; };
        hooks.menuBarStartUp = [&] { menuBar = true; };
        // The main application is worked out from this path: three levels up from the helper, past
        // MacOS and Contents, is Apps/Orvane.app, the bundle expected in opened below.
        hooks.helperBundle = m_home.file(QStringLiteral("Apps/Orvane.app/Contents/MacOS/OrvaneMenuHelper.app"));
        hooks.openApplication = [&](const QString& bundle) -> Result<pid_t> {
            opened << bundle;
            // Records the request and then fails, so no application is started; the first case
            // also shows that the helper quits when opening fails.
            return SystemError{QStringLiteral("open"), ENOENT, QStringLiteral("No such file or directory")};
        };
        HelperLaunch::launch(LaunchMode::login, hooks);
        // A case that should quit gets up to 10 seconds. The one that should stay is watched for 1
        // second, so that a wrong quit has time to show. The result is checked below, not here.
        waitUntil([&] { return quit; }, std::chrono::seconds(c.quits ? 10 : 1));
        EXPECT_EQ(quit, c.quits) << c.what;
        EXPECT_EQ(menuBar, c.statusItem) << c.what;
        EXPECT_EQ(opened, c.opensMainApp ? QStringList{m_home.file(QStringLiteral("Apps/Orvane.app"))} : QStringList{})
            << c.what;
    }
    // The other two modes don't depend on the settings: the menu bar one is off here, yet
    // LaunchMode::menuBar still brings up the status item. Both are checked without waiting, so
    // they have to act before launch() returns.
    for (LaunchMode mode : {LaunchMode::syncLoginItem, LaunchMode::menuBar}) {
        setShared(true, false);
        bool quit = false, menuBar = false;
        HelperLaunch::launch(mode, {[&] { quit = true; }, [&] { menuBar = true; }, {}, {}});
        EXPECT_EQ(quit, mode == LaunchMode::syncLoginItem);
        EXPECT_EQ(menuBar, mode == LaunchMode::menuBar);
    }
}

// A sync request from the main application reaches a running helper: the login item follows the list.
TEST_F(HelperLaunchTest, SyncRequestsAreObserved)
{
    setShared(false, false);
    bool quit = false;
    HelperLaunch::launch(LaunchMode::menuBar, {[&] { quit = true; }, [] {}, {}, {}});
    // The starting point: neither setting is on and no server is listed, so the item isn't wanted
    // yet.
    EXPECT_FALSE(m_fake.registered);
    auto record = m_engines.record(QStringLiteral("Redis"), QStringLiteral("/nowhere/redis/7.0"));
    record->autoStartup = true;
    // Saved before the request is posted, because the request carries no data and the helper has
    // to find the marked server in the list.
    ASSERT_TRUE(FileService::saveEngine(record));
    DistributedNotificationCenter::defaultCenter().post(QString::fromLatin1(MenuBarHelperControl::syncLoginItemNotification), {});
    // The request is delivered some time after post() returns, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return m_fake.registered; }));
    EXPECT_EQ(registeredKey(), QVariant(true));
}

// At login the marked servers start one after another under their operation locks: one whose lock another
// program holds is skipped, the others start, each announced as starting and then with its live status.
TEST_F(HelperLaunchTest, MarkedServersStartInOrderAndABusyOneIsSkipped)
{
    if (const auto why = EngineFixture::whyNotRunnable(QStringLiteral("Redis")))
        GTEST_SKIP() << why->toStdString();
    m_home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000"));
    // These four calls set the order of the list. The busy and the unmarked server sit between the
    // two that should start, so the test also shows that the helper goes on past them.
    const auto first = listedRedis(true);
    const auto busy = listedRedis(true);
    const auto unmarked = listedRedis(false);
    const auto last = listedRedis(true);

    // Held the way another program holds it while it starts or stops the server.
    const int held = SystemService::openOperationLock(*busy, false);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the opened file and not to the process, so this descriptor shuts out
    // the helper's own attempt even though both run in the same process. LOCK_NB makes a lock
    // already taken fail here instead of hanging the test.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    // One entry for each announcement, as the server's id, a space and its status.
    QStringList heard;
    DistributedNotificationCenter center;
    const auto token = center.addObserver(QString(NotificationService::engineStatusChanged), [&](const Notification& n) {
        heard << n.userInfo.value(QStringLiteral("id")).toString() + QLatin1Char(' ')
                + n.userInfo.value(QStringLiteral("status")).toString();
    });
    int updates = 0;
    const auto updateToken = NotificationCenter::defaultCenter().addObserver(QStringLiteral("UpdateEngine"),
                                                                             [&](const Notification&) { ++updates; });
    // With both settings off the helper starts the marked servers and then quits, so the quit hook
    // tells that it has been through the whole list.
    setShared(false, false);
    bool quit = false;
    HelperLaunch::launch(LaunchMode::login, {[&] { quit = true; }, [] {}, {}, {}});
    EXPECT_TRUE(waitUntil([&] { return quit; }, std::chrono::seconds(90)));
    ::close(held);
    // Both observers go before the servers are stopped below, so that nothing announced by the
    // stops gets into heard or updates. They also write to locals of this test and must not
    // outlast it.
    center.removeObserver(token);
    NotificationCenter::defaultCenter().removeObserver(updateToken);

    for (const auto& record : {first, last}) {
        // Asks the server itself over its port instead of trusting the announced status.
        EXPECT_TRUE(EngineFixture::isGreetingOf(QStringLiteral("Redis"), EngineFixture::greeting(QStringLiteral("Redis"), record->port.toInt())))
            << EngineDiagnostics::lastFailure(*record).value_or(QString()).toStdString();
        EXPECT_EQ(SystemService::guardedStop(*record), EngineError::ok);
    }
    // Neither may answer: the lock of the one was held during the whole launch, and the other
    // isn't marked.
    for (const auto& record : {busy, unmarked})
        EXPECT_FALSE(EngineFixture::isGreetingOf(QStringLiteral("Redis"), EngineFixture::greeting(QStringLiteral("Redis"), record->port.toInt())));
    // The first server has to be announced as started before the last one is announced as
    // starting, which shows that they aren't started side by side.
    const QStringList expectedOrder{first->id + QStringLiteral(" starting"), first->id + QStringLiteral(" started"),
                                    last->id + QStringLiteral(" starting"), last->id + QStringLiteral(" started")};
    QStringList relevant;
    for (const QString& h : heard) {
        if (!h.startsWith(busy->id) && !h.startsWith(unmarked->id))
            relevant << h;
    }
    // Only the first four entries are compared, so further announcements after them don't fail the
    // test.
    EXPECT_TRUE(relevant.mid(0, 4) == expectedOrder) << relevant.join(QLatin1String(", ")).toStdString();
    EXPECT_FALSE(heard.join(QLatin1Char(',')).contains(busy->id)) << heard.join(QLatin1String(", ")).toStdString();
    EXPECT_EQ(updates, 3);   // one per marked server, the skipped one included
}

} // namespace
