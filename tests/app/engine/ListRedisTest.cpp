// A real Redis started and stopped from its row of the server list, through the product's own flows.
#include "app/ui/EngineImages.h"
#include "control/StatusText.h"
#include "tests/app/ListTestSupport.h"
#include "tests/support/EngineFixture.h"

using namespace std::chrono_literals;
using testing_support::EngineFixture;
using testing_support::waitUntil;

// The list row has to mirror a real server, so each click is checked twice: by what the row shows
// and by whether Redis answers on its port.
TEST(ListRedisTest, StartAndStopARealRedisFromItsRow)
{
    // A value here is the reason Redis can't run on this machine; the test is then skipped, not
    // failed, before anything is set up.
    if (const auto reason = EngineFixture::whyNotRunnable(QStringLiteral("Redis")))
        GTEST_SKIP() << reason->toStdString();
    TempHome home;
    home.setEnv("ORVANE_BREW", home.file(QStringLiteral("no-brew")));
    home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000"));
    ScriptedPresenter presenter;
    EngineOutline::hooks() = {};
    HomebrewService::resetBrewPath();
    EngineFixture engines;
    auto record = engines.record(QStringLiteral("Redis"), engines.layOut(QStringLiteral("Redis")));
    record->name = QStringLiteral("cache");
    // The list gets a copy, so record stays the test's own and still serves for the port and the
    // logs.
    ASSERT_TRUE(FileService::updateEngines([&](FileService::EngineList& list) { list.push_back(record->copy()); }));
    const int port = record->port.toInt();

    EngineOutline outline;
    outline.loadData();
    // Looked up again at each use, so no check keeps a row from before a reload. The first wait
    // allows for a null row.
    const auto row = [&] { return list_test::ListFixture::cell(outline, QStringLiteral("cache")); };
    ASSERT_TRUE(waitUntil([&] { return row() && row()->startStopButton()->text() == QStringLiteral("Start"); }, 20s));

    row()->startStopButton()->click();
    ASSERT_TRUE(waitUntil(
        [&] {
            // Both conditions matter: Qt ignores click() on a disabled button, so the Stop click
            // below would be lost.
            return row()->startStopButton()->text() == QStringLiteral("Stop") && row()->startStopButton()->isEnabled();
        },
        60s))
        << EngineFixture::logsOf(*record);
    EXPECT_EQ(row()->statusImage(), QString::fromLatin1(EngineImages::available));
    EXPECT_TRUE(row()->linkButton()->isEnabled());
    EXPECT_TRUE(
        EngineFixture::isGreetingOf(QStringLiteral("Redis"), EngineFixture::greeting(QStringLiteral("Redis"), port)));
    EXPECT_TRUE(presenter.alerts().empty());

    row()->startStopButton()->click();
    ASSERT_TRUE(waitUntil(
        [&] {
            return row()->startStopButton()->text() == QStringLiteral("Start") && row()->startStopButton()->isEnabled();
        },
        60s));
    // An empty greeting means that nothing answers on the port any more, whatever the row says.
    EXPECT_TRUE(EngineFixture::greeting(QStringLiteral("Redis"), port).isEmpty());
    EXPECT_TRUE(presenter.alerts().empty());
    EXPECT_TRUE(engines.processesLeft().empty());
}
