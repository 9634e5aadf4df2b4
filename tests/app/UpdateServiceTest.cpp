/*
 * Checks the update path at three levels: the service state behind the update button, the parsing
 * of the release feed, and whole checks against a local fixture server. In the first, delegate
 * calls change the service on the main queue, and the notification they post lets an observer
 * refresh the button. In the last, a recording delegate turns each call into a short string, so
 * the order and arguments of the exchange can be compared at once. The steps of that test build on
 * each other, because the skip stored by one check affects the next.
 */
#include "app/ui/UpdateService.h"
#include "app/ui/Updater.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefs/UserDefaults.h"
#include "records/NotificationService.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QToolButton>

#include <gtest/gtest.h>

#include <thread>

using testing_support::pumpFor;
using testing_support::waitUntil;

namespace {

// Puts the process identity back after a test changed it.
struct IdentityGuard {
    // Captured on construction, so the guard has to be declared before the first setCurrent(). The
    // destructor also runs when an ASSERT leaves the test early.
    BundleInfo::Identity saved = BundleInfo::current();
    ~IdentityGuard() { BundleInfo::setCurrent(saved); }
};

// Logs calls as text for whole-list comparison. Enum and bool values appear as numbers: "choice 0
// 1.5" is the choice with value 0 for version 1.5, and "will 0 1.5" means the update was announced
// but not shown.
struct RecordingDelegate final : UpdaterDelegate {
    QStringList calls;
    void updaterDidNotFindUpdate() override { calls << QStringLiteral("none"); }
    void userDidMakeChoice(Choice choice, const UpdateItem& item) override
    {
        calls << QStringLiteral("choice %1 %2").arg(static_cast<int>(choice)).arg(item.displayVersion);
    }
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    // The unnamed flag is not logged. The return value decides whether the updater goes on to show
    // its alert for a scheduled update.
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool) override
    {
        calls << QStringLiteral("should %1").arg(item.displayVersion);
        return showScheduled;
    }
    void standardUserDriverWillHandleShowingUpdate(bool handle, const UpdateItem& item) override
    {
        calls << QStringLiteral("will %1 %2").arg(handle).arg(item.displayVersion);
    }
    // A test sets this to false to refuse scheduled updates.
    bool showScheduled = true;
};

// Builds a feed from pairs of build number and display version; the latter also forms the title
// and link. The text is inserted without escaping, so it must not contain XML markup. An empty
// list still gives a well-formed channel.
QByteArray feedOf(std::initializer_list<std::pair<const char*, const char*>> items)
{
    QByteArray xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Orvane</title>";
    for (const auto& [build, display] : items)
        xml += QByteArray("<item><title>Orvane ") + display + "</title><version>" + build + "</version><displayVersion>"
            + display + "</displayVersion><link>https://orvane.invalid/releases/" + display + "</link></item>";
    return xml + "</channel></rss>";
}

} // namespace

TEST(UpdateServiceAnnouncement, ChangesHappenOnTheMainQueueAndDriveTheButton)
{
    TempHome home;
    // A shared object, so the version and the number of posts carry over from step to step.
    auto& service = UpdateService::shared();
    QToolButton button;
    button.show();
    int posts = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        QString(NotificationService::updateAvailabilityChanged), [&](const Notification&) {
            ++posts;
            // The button is configured only from the notification, so its state below shows that
            // the post came after the service had changed.
            service.configureUpdateButton(&button);
        });

    std::thread worker([&] {
        service.standardUserDriverWillHandleShowingUpdate(true, { QStringLiteral("200"), QStringLiteral("2.0"), {} });
    });
    // After the join the call has returned, but this thread has not run its event loop yet.
    worker.join();
    EXPECT_EQ(posts, 0); // queued, never inline
    ASSERT_TRUE(waitUntil([&] { return posts == 1; }));
    EXPECT_EQ(service.availableVersion(), QStringLiteral("2.0"));
    EXPECT_TRUE(button.isVisible());
    EXPECT_EQ(button.toolTip(), QStringLiteral("Orvane 2.0 is available, click to update"));

    // The same call from the test's own thread; the post is awaited here too.
    service.standardUserDriverWillHandleShowingUpdate(true, { QStringLiteral("200"), QStringLiteral("2.0"), {} });
    ASSERT_TRUE(waitUntil([&] { return posts == 2; })); // the same version posts again

    // Neither installing nor dismissing withdraws the offer, so the count stays at 2 and the
    // button visible. Only a skip hides it.
    for (const auto choice : { UpdaterDelegate::Choice::install, UpdaterDelegate::Choice::dismiss }) {
        service.userDidMakeChoice(choice, {});
        // Gives an unwanted post the time to arrive before the checks.
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_TRUE(button.isVisible());
    }
    EXPECT_EQ(posts, 2);
    service.userDidMakeChoice(UpdaterDelegate::Choice::skip, {});
    ASSERT_TRUE(waitUntil([&] { return posts == 3; }));
    EXPECT_FALSE(button.isVisible());
    EXPECT_EQ(button.toolTip(), QString());

    // Both calls are made before the event loop runs. Each still posts, taking the count from 3 to
    // 5, and the later one wins: no version is left.
    service.standardUserDriverWillHandleShowingUpdate(true, { QStringLiteral("300"), QStringLiteral("3.0"), {} });
    service.updaterDidNotFindUpdate();
    ASSERT_TRUE(waitUntil([&] { return posts == 5; }));
    EXPECT_FALSE(service.availableVersion().has_value());
    // The observer refers to the button and the counter by reference, so it is removed while both
    // still exist.
    NotificationCenter::defaultCenter().removeObserver(token);

    IdentityGuard identity;
    // Only the helper's identifier turns a scheduled update down; an empty identifier behaves like
    // the app's own.
    const struct {
        const char* identifier;
        bool shows;
    } cases[] = { { "com.vostral.Orvane", true }, { "com.vostral.OrvaneMenuHelper", false }, { "", true } };
    for (const auto& c : cases) {
        BundleInfo::setCurrent({ QString::fromLatin1(c.identifier), QStringLiteral("tests"), {}, {} });
        EXPECT_EQ(service.standardUserDriverShouldHandleShowingScheduledUpdate({}, true), c.shows) << c.identifier;
    }
    EXPECT_TRUE(service.supportsGentleScheduledUpdateReminders());
}

TEST(UpdaterFeed, NewestReleaseByBuildNumber)
{
    // The highest numeric build wins, wherever it stands in the feed: 150 beats 120 and 130. The
    // item with build "x" is passed over although its display version 9.9 is the largest.
    const auto item
        = Updater::newestItem(feedOf({ { "120", "1.2" }, { "150", "1.5" }, { "x", "9.9" }, { "130", "1.3" } }));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->displayVersion, QStringLiteral("1.5"));
    EXPECT_EQ(item->version, QStringLiteral("150"));
    EXPECT_EQ(item->releasePage, QStringLiteral("https://orvane.invalid/releases/1.5"));
    EXPECT_FALSE(Updater::newestItem("<rss><channel><item><version>1").has_value()); // cut short
    // A well-formed feed without items gives no result either.
    EXPECT_FALSE(Updater::newestItem(feedOf({})).has_value());
}

TEST(UpdaterChecks, AnnounceNewerReleasesOnlyAndRememberASkip)
{
    TempHome home;
    ScriptedPresenter presenter;
    FixtureServer server;
    home.setEnv("ORVANE_APPCAST_URL", server.url(QStringLiteral("/appcast.xml")));
    // The feeds below depend on this: 150 is newer, 100 is the same build and 90 is older.
    ASSERT_EQ(Updater::ownBuild(), 100); // the build bundle's number
    RecordingDelegate delegate;
    Updater updater(&delegate);

    server.route(QStringLiteral("/appcast.xml"),
        FixtureServer::Reply::http(200, "application/rss+xml", feedOf({ { "150", "1.5" } })));
    // Before start() a check must not send a request, even though the route is ready.
    updater.checkForUpdatesInBackground();
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.requests().isEmpty()); // not started yet
    updater.start();

    presenter.answerAlert(DialogPresenter::thirdButton); // skip this version
    updater.checkForUpdatesInBackground();
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 3; }));
    // Order for a scheduled check: the delegate is asked, then told that the alert will be shown,
    // then told the choice. The third button arrives as choice 0.
    EXPECT_EQ(delegate.calls,
        (QStringList { QStringLiteral("should 1.5"), QStringLiteral("will 1 1.5"), QStringLiteral("choice 0 1.5") }));
    ASSERT_EQ(presenter.alerts().size(), 1u);
    EXPECT_EQ(presenter.alerts()[0].buttons.size(), 3);

    // Skipped: a scheduled check no longer offers it; the user's own check does.
    delegate.calls.clear();
    updater.checkForUpdatesInBackground();
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 1; }));
    // For the delegate a skipped version looks like no update at all.
    EXPECT_EQ(delegate.calls.front(), QStringLiteral("none"));
    delegate.calls.clear();
    presenter.answerAlert(DialogPresenter::secondButton); // remind me later
    updater.checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 2; }));
    // There is no "should" entry, because a check started by the user does not ask the delegate
    // for permission. The second button arrives as choice 2.
    EXPECT_EQ(delegate.calls, (QStringList { QStringLiteral("will 1 1.5"), QStringLiteral("choice 2 1.5") }));

    // A scheduled update the delegate does not want shown is only announced.
    delegate.calls.clear();
    delegate.showScheduled = false;
    // Forgets the skip stored in the first step. Otherwise 1.5 would be held back again and the
    // delegate never asked.
    UserDefaults::standard().remove(QString::fromLatin1(Updater::skippedVersionKey));
    updater.checkForUpdatesInBackground();
    ASSERT_TRUE(waitUntil([&] { return delegate.calls.size() == 2; }));
    EXPECT_EQ(delegate.calls, (QStringList { QStringLiteral("should 1.5"), QStringLiteral("will 0 1.5") }));
    // Still the two alerts answered above: neither the skipped nor the refused background check
    // showed one.
    EXPECT_EQ(presenter.alerts().size(), 2u);

    // Nothing newer than this build, and a feed that cannot be had.
    delegate.calls.clear();
    // An equal build does not count as newer, so 100 against 100 offers nothing.
    server.route(QStringLiteral("/appcast.xml"),
        FixtureServer::Reply::http(200, "application/rss+xml", feedOf({ { "100", "1.0" }, { "90", "0.9" } })));
    updater.checkForUpdates();
    // A check started by the user reports its outcome in an alert even when there is nothing to
    // install.
    ASSERT_TRUE(waitUntil([&] { return presenter.alerts().size() == 3u; }));
    EXPECT_EQ(delegate.calls, QStringList { QStringLiteral("none") });
    EXPECT_EQ(presenter.alerts()[2].messageText, QStringLiteral("You\u2019re up to date!"));
    // Replaces the feed with a server error, which must be told apart from being up to date.
    server.route(QStringLiteral("/appcast.xml"), FixtureServer::Reply::http(500, "text/plain", "down"));
    updater.checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return presenter.alerts().size() == 4u; }));
    EXPECT_EQ(presenter.alerts()[3].messageText, QStringLiteral("Update Error!"));
}
