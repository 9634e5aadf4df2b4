/*
 * Runs the menu bar helper control against real child processes. The fixture builds an application
 * bundle in a temporary home and nests a fake helper in it that writes its arguments to a file. A
 * test sets preferences, a recorded build or a query, calls the control, and judges the result by
 * the process list, that file and the notifications posted. Launching and quitting take time, so
 * an expected change is polled for, while an expected absence is checked after letting events run
 * for a fixed time. The current identity, the query and running helpers outlast a test, so
 * TearDown has to reset them.
 */
#include "app/MenuBarHelperControl.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/UserDefaults.h"
#include "records/Logger.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>

using testing_support::buildPath;
using testing_support::readFile;
using testing_support::waitUntil;

namespace {

// A main bundle in the temporary home whose helper is the fake GUI program, recording its arguments.
struct HelperFixture : ::testing::Test {
    // Declared first because the initializers of bundle and argsFile below call home.file().
    TempHome home;
    QString bundle = home.file(QStringLiteral("Orvane.app"));
    QString argsFile = home.file(QStringLiteral("helper-args"));
    // Taken while the fixture is constructed, before SetUp replaces the identity, so TearDown can
    // put the earlier one back.
    BundleInfo::Identity saved = BundleInfo::current();

    void writeInfo(const QString& path, const QString& id, const QString& executable, const QString& build)
    {
        // Creates Contents on the way, so both the Info.plist and an executable copied in later
        // have a folder to go to.
        QDir().mkpath(path + QStringLiteral("/Contents/MacOS"));
        QVariantMap info{{QStringLiteral("CFBundleIdentifier"), id}, {QStringLiteral("CFBundleExecutable"), executable}};
        // A null build leaves the key out altogether; an empty but non-null string would still be
        // written.
        if (!build.isNull())
            info.insert(QStringLiteral("CFBundleVersion"), build);
        testing_support::writeFile(path + QStringLiteral("/Contents/Info.plist"), PropertyList::toXml(info));
    }
    void SetUp() override
    {
        setBuild(QStringLiteral("42"));
        const QString helper = bundle + QStringLiteral("/Contents/MacOS/OrvaneMenuHelper.app");
        writeInfo(helper, QStringLiteral("com.vostral.OrvaneMenuHelper"), QStringLiteral("OrvaneMenuHelper"), QStringLiteral("42"));
        // Needs the folder that writeInfo has just made, since QFile::copy creates none. If the
        // copy fails, the fatal assertion keeps the test body from running without a helper.
        ASSERT_TRUE(QFile::copy(buildPath(QStringLiteral("tests/fakes/fake-helper-app")), helper + QStringLiteral("/Contents/MacOS/OrvaneMenuHelper")));
        home.setEnv("ORVANE_BUNDLE", bundle);
        home.setEnv("FAKE_ARGS_FILE", argsFile);
        BundleInfo::setCurrent({QStringLiteral("com.vostral.Orvane"), QStringLiteral("Orvane"), QStringLiteral("1.0"), QStringLiteral("42")});
        MenuBarHelperControl::setAutoStartupQuery({});
    }
    void TearDown() override
    {
        // Helpers are found by bundle identifier, not by parent process, so one left running would
        // count as running in the next test too.
        for (pid_t pid : RunningApplications::running(QStringLiteral("com.vostral.OrvaneMenuHelper")))
            ::kill(pid, SIGKILL);
        waitUntil([] { return !RunningApplications::isRunning(QStringLiteral("com.vostral.OrvaneMenuHelper")); }, std::chrono::seconds(5));
        BundleInfo::setCurrent(saved);
        MenuBarHelperControl::setAutoStartupQuery({});
        // Done while the temporary home still exists, as that member is destroyed only after
        // TearDown returns.
        Logger::flush();
    }
    // Changes only the Info.plist on disk; BundleInfo::current() keeps reporting the build given
    // in SetUp.
    void setBuild(const QString& build) { writeInfo(bundle, QStringLiteral("com.vostral.Orvane"), QStringLiteral("Orvane"), build); }
    // One line stands for one launch here. Skipping empty parts keeps the final line break from
    // counting as another launch.
    QStringList launches() { return QString::fromUtf8(readFile(argsFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    bool helperRunning() { return RunningApplications::isRunning(QStringLiteral("com.vostral.OrvaneMenuHelper")); }
};

} // namespace

TEST_F(HelperFixture, FirstLaunchWithTheMenuBarOnStartsTheHelperAndRecordsTheBuild)
{
    // The on/off setting lives in the shared defaults, while the recorded build checked below is
    // in the standard ones.
    MenuBarHelperControl::shared().setValue(QStringLiteral("OpenOrvaneInMenuBar"), true);
    MenuBarHelperControl::setUpMenuBarHelper();
    // Checked without waiting: the build has to be recorded by the time the call returns, even if
    // the helper is not up yet.
    EXPECT_EQ(UserDefaults::standard().value(QStringLiteral("MenuBarAppBuild")), QVariant(QStringLiteral("42")));
    // Waits for both conditions, because the process can be visible before it has written its
    // arguments.
    ASSERT_TRUE(waitUntil([&] { return helperRunning() && !launches().isEmpty(); }));
    EXPECT_EQ(launches(), QStringList{QStringLiteral("--menu-bar")});

    // Turning the setting off quits it.
    MenuBarHelperControl::shared().setValue(QStringLiteral("OpenOrvaneInMenuBar"), false);
    MenuBarHelperControl::menuBarSettingChanged();
    EXPECT_TRUE(waitUntil([&] { return !helperRunning(); }));
}

TEST_F(HelperFixture, AnOutdatedHelperIsTerminated)
{
    struct Case {
        QVariant recorded;
        QString own;
        bool terminated;
    } cases[] = {
        {QVariant(QStringLiteral("41")), QStringLiteral("42"), true},
        {QVariant(QStringLiteral("42")), QStringLiteral("42"), false},
        {QVariant(), QStringLiteral("42"), true},  // never recorded: -1
        {QVariant(QStringLiteral("1.2")), QStringLiteral("1.2"), false},  // both count as 0
    };
    // Each round starts its own helper and kills it at the end. The arguments file is not emptied
    // between rounds, so launches are counted relative to launchesBefore.
    for (const Case& c : cases) {
        setBuild(c.own);
        MenuBarHelperControl::openMenuBarApp({QStringLiteral("--menu-bar")});
        ASSERT_TRUE(waitUntil([&] { return helperRunning(); }));
        // The old and the new helper share an identifier, so only the process id tells a
        // replacement from a survivor. The wait above makes sure front() has an element.
        const pid_t before = RunningApplications::running(QStringLiteral("com.vostral.OrvaneMenuHelper")).front();
        // Set after the launch, so that the value of this case is the one the check below finds.
        // An invalid variant stands for no record and removes the key.
        if (c.recorded.isValid())
            UserDefaults::standard().setValue(QStringLiteral("MenuBarAppBuild"), c.recorded);
        else
            UserDefaults::standard().remove(QStringLiteral("MenuBarAppBuild"));
        const qsizetype launchesBefore = launches().size();
        MenuBarHelperControl::restartMenuBarHelperIfOutdated();
        if (c.terminated) {
            // Replaced: the old one quits and, once it has, a new one runs with "--menu-bar".
            EXPECT_TRUE(waitUntil([&] {
                // The list can be empty for a moment, as the new helper starts only after the old
                // one has gone; hence the test before front().
                const auto now = RunningApplications::running(QStringLiteral("com.vostral.OrvaneMenuHelper"));
                return !now.empty() && now.front() != before && launches().size() == launchesBefore + 1;
            })) << c.recorded.toString().toStdString();
            EXPECT_EQ(launches().back(), QStringLiteral("--menu-bar"));
            // The replacement also updates the record. With 41 recorded and 42 installed it ends
            // at 42, which is the second case and would not trigger another restart.
            EXPECT_EQ(UserDefaults::standard().value(QStringLiteral("MenuBarAppBuild")), QVariant(c.own));
        } else {
            // There is no event to wait for, so a wrong restart gets 100 ms to show. Comparing the
            // whole list also rules out a second helper beside the old one.
            testing_support::pumpFor(std::chrono::milliseconds(100));
            EXPECT_EQ(RunningApplications::running(QStringLiteral("com.vostral.OrvaneMenuHelper")), std::vector<pid_t>{before});
        }
        for (pid_t pid : RunningApplications::running(QStringLiteral("com.vostral.OrvaneMenuHelper")))
            ::kill(pid, SIGKILL);
        ::kill(before, SIGKILL);
        // The next round takes any running helper as the one it launched, so this one must be gone
        // first.
        waitUntil([&] { return !helperRunning(); });
    }
}

TEST_F(HelperFixture, SyncLoginItemPostsToARunningHelperOrLaunchesOne)
{
    // Atomic, so the count holds even if the observer is called on another thread.
    std::atomic<int> posts{0};
    const auto token = DistributedNotificationCenter::defaultCenter().addObserver(
        QStringLiteral("com.vostral.Orvane.SyncLoginItem"), [&](const Notification&) { posts++; });

    // Nothing to change: nothing is posted or launched.
    MenuBarHelperControl::shared().setValue(QStringLiteral("LoginItemRegistered"), false);
    // False means not forced. The query is empty and the login item is marked as unregistered, so
    // the wanted and the recorded state agree.
    MenuBarHelperControl::syncLoginItem(false);
    testing_support::pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(launches().isEmpty());

    // A server that starts with the applications makes the login item wanted: no helper runs, so one is launched.
    MenuBarHelperControl::setAutoStartupQuery([] { return true; });
    // The query now answers true while LoginItemRegistered is still false; this difference makes
    // even an unforced call act.
    MenuBarHelperControl::syncLoginItem(false);
    EXPECT_TRUE(waitUntil([&] { return launches() == QStringList{QStringLiteral("--sync-login-item")}; }));

    // Forced, with a helper running: the request is posted instead.
    MenuBarHelperControl::openMenuBarApp({QStringLiteral("--menu-bar")});
    ASSERT_TRUE(waitUntil([&] { return helperRunning() && launches().size() == 2; }));
    // Wanted and registered now agree, so only the force argument can cause the post that follows.
    MenuBarHelperControl::shared().setValue(QStringLiteral("LoginItemRegistered"), true);
    MenuBarHelperControl::syncLoginItem(true);
    EXPECT_TRUE(waitUntil([&] { return posts.load() == 1; }));
    // Still the two earlier launches, one for the sync and one for the menu bar: the forced
    // request starts no further process.
    EXPECT_EQ(launches().size(), 2);
    // The observer holds a reference to the local counter, so it is removed before that counter
    // goes out of scope.
    DistributedNotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(HelperFixture, InsideTheHelperSyncOnlyPostsLocally)
{
    // The current identity decides whether the code counts as running inside the helper; no helper
    // process is needed for this. TearDown restores the identity.
    BundleInfo::setCurrent({QStringLiteral("com.vostral.OrvaneMenuHelper"), QStringLiteral("OrvaneMenuHelper"), QStringLiteral("1.0"), QStringLiteral("42")});
    EXPECT_TRUE(MenuBarHelperControl::isMenuBarHelper());
    int local = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(QStringLiteral("com.vostral.Orvane.SyncLoginItem"),
                                                                       [&](const Notification&) { ++local; });
    MenuBarHelperControl::syncLoginItem(true);
    // Expected at once, without pumping events: the local notification is delivered inside the
    // syncLoginItem call.
    EXPECT_EQ(local, 1);
    testing_support::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(launches().isEmpty());
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(HelperFixture, MissingHelperIsReportedToTheCompletion)
{
    // Removes only the nested helper and leaves the main bundle in place, so the failure can only
    // come from the missing helper.
    QDir(bundle + QStringLiteral("/Contents/MacOS/OrvaneMenuHelper.app")).removeRecursively();
    // Empty means the completion has not run yet. A plain bool could not tell that apart from a
    // reported failure.
    std::optional<bool> opened;
    MenuBarHelperControl::openMenuBarApp({QStringLiteral("--menu-bar")}, [&](bool ok) { opened = ok; });
    ASSERT_TRUE(waitUntil([&] { return opened.has_value(); }));
    EXPECT_FALSE(*opened);
}
