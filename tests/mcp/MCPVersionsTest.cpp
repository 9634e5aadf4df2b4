/*
 * Checks which engine versions the MCP tools offer and pick, using a local HTTP server in place of
 * the catalog site, a fake clock and a pretended machine type. Each test sets the site's reply,
 * calls MCPServerActions from a work thread through offMain, and then compares both the answer and
 * the number of requests that arrived. The catalog cache and the machine override belong to
 * MCPServerActions and outlive a single test, so the fixture resets them around each one.
 */
#include "mcp/MCPServerActions.h"
#include "platform/prefs/UserDefaults.h"
#include "records/EngineReleaseService.h"
#include "records/EngineVersionCatalog.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace {

// Each row has a purpose. On arm64, 8.4.2 exists for both processors, with the Intel build listed
// first to test the preference for native builds. 8.0.40 asks for macOS 99.5 and so must never be
// offered. 8.0.36 carries a null checksum, which matters when the catalog is stored.
const QByteArray kCatalog = R"({"Drivers":[],"Versions":{"MySQL":[
  {"Version":"9.0.1_arm64","Archs":"ARM","MinimumSystemVersion":"14.0","Source":"s"},
  {"Version":"8.4.2_x86_64","Archs":"Intel","MinimumSystemVersion":"13.0","Source":"s"},
  {"Version":"8.4.2_arm64","Archs":"ARM","MinimumSystemVersion":"13.0","Source":"s"},
  {"Version":"8.0.40","Archs":"Intel | ARM","MinimumSystemVersion":"99.5","Source":"s"},
  {"Version":"8.0.36","Archs":"Intel | ARM","MinimumSystemVersion":"12.0","Source":"s","Checksum":null}
]}})";

// The tools wait on the catalog from a work thread while the fixture server answers on the main queue.
template <typename F>
auto offMain(F&& body)
{
    // The state is polled without blocking, since a plain get() here would hold up the main thread
    // that has to answer the request. The get() at the end also rethrows whatever the body threw.
    auto future = std::async(std::launch::async, std::forward<F>(body));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30)));
    return future.get();
}

// A star marks a version that runs natively, so one list comparison checks order, filtering and
// that property together.
QStringList versionNames(const QList<DEVersionModel>& versions)
{
    QStringList names;
    for (const DEVersionModel& version : versions)
        names << version.version + (MCPServerActions::runsNatively(version) ? QStringLiteral("*") : QString());
    return names;
}

// Gives the chosen version or the error's text, so both kinds of answer fit in one table column.
// The lambda may capture by reference because offMain returns only after it has finished.
QString resolved(const std::optional<QString>& request, const QString& type)
{
    return offMain([&] {
        try {
            return MCPServerActions::resolveVersion(request, type).version;
        } catch (const MCPToolError& error) {
            return error.message();
        }
    });
}

class MCPVersionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MCPServerActions::resetCatalogCacheForTesting();
        m_home.setEnv("ORVANE_CATALOG_URL", m_server.url(QStringLiteral("/osx/engines")));
        m_clock = std::make_unique<testing_support::FakeClock>();
    }
    void TearDown() override
    {
        MCPServerActions::setMachineForTesting(std::nullopt);
        MCPServerActions::resetCatalogCacheForTesting();
    }

    void serve(int status, const QByteArray& body)
    {
        m_server.route(QStringLiteral("/osx/engines"), FixtureServer::Reply::http(status, "application/json", body));
    }
    // Counted by path alone: the real requests carry a "?t=" query. The count runs on when serve
    // changes the reply.
    int requests() const { return m_server.requestCount(QStringLiteral("/osx/engines")); }

    TempHome m_home;
    FixtureServer m_server;
    std::unique_ptr<testing_support::FakeClock> m_clock;
};

TEST_F(MCPVersionsTest, ADownloadedCatalogServesForTenMinutes)
{
    serve(200, kCatalog);
    MCPServerActions::setMachineForTesting(QStringLiteral("arm64"));
    // 8.0.40 is gone because of its minimum system version. The Intel build of 8.4.2 stays but has
    // no star, as it runs on arm64 without being native.
    EXPECT_EQ(versionNames(offMain([] { return MCPServerActions::availableVersions(QStringLiteral("MySQL")); })),
        QStringList({ "9.0.1_arm64*", "8.4.2_x86_64", "8.4.2_arm64*", "8.0.36*" }));
    EXPECT_EQ(requests(), 1);
    EXPECT_TRUE(m_server.requests().first().startsWith(QStringLiteral("/osx/engines?t=")));

    // 599 seconds after the download the cached copy still answers. The next 2 seconds make it
    // 601, past the ten minutes, and a second request goes out.
    m_clock->advance(std::chrono::seconds(599));
    offMain([] { return MCPServerActions::availableVersions(QStringLiteral("MySQL")); });
    EXPECT_EQ(requests(), 1);
    m_clock->advance(std::chrono::seconds(2));
    offMain([] { return MCPServerActions::availableVersions(QStringLiteral("MySQL")); });
    EXPECT_EQ(requests(), 2);

    // Its null checksum cannot be a property list: used, but not stored.
    EXPECT_FALSE(UserDefaults::standard().contains(EngineVersionCatalog::defaultsKey));
}

TEST_F(MCPVersionsTest, AFailedDownloadFallsBackToTheStoredThenTheBuiltInCatalog)
{
    // The body is a valid catalog on purpose: with status 500 it must be ignored all the same.
    serve(500, kCatalog);
    MCPServerActions::setMachineForTesting(QStringLiteral("arm64"));
    // The built-in catalog: "8" is the first listed 8.x that runs natively, not the highest.
    EXPECT_EQ(resolved(QStringLiteral("8"), QStringLiteral("MySQL")), QStringLiteral("8.0.33"));
    EXPECT_EQ(requests(), 1);

    // Neither the clock nor the cache is touched before this, so the new answer shows that a
    // fallback result isn't cached as if it were a download.
    serve(200, R"({"Drivers":[],"Versions":{"MySQL":[{"Version":"8.0.1","Archs":"ARM","MinimumSystemVersion":"13.0","Source":"s"}]}})");
    EXPECT_EQ(resolved(std::nullopt, QStringLiteral("MySQL")), QStringLiteral("8.0.1"));
    EXPECT_TRUE(UserDefaults::standard().contains(EngineVersionCatalog::defaultsKey));

    // Once stored, a failing site gives the stored catalog, and every call asks the site again.
    MCPServerActions::resetCatalogCacheForTesting();
    serve(500, "{}");
    EXPECT_EQ(resolved(std::nullopt, QStringLiteral("MySQL")), QStringLiteral("8.0.1"));
    // Valid JSON that isn't a catalog counts as a failed download too.
    serve(200, "[1]");
    EXPECT_EQ(resolved(std::nullopt, QStringLiteral("MySQL")), QStringLiteral("8.0.1"));
    // One request for each of the four resolved calls.
    EXPECT_EQ(requests(), 4);
}

// With "8" on arm64, the first match in catalog order is the Intel 8.4.2, but the native build
// wins. A full name beats that preference, and ignores case and outer spaces. A partial version
// matches whole components only, so "80" does not find 8.0.36. A blank request counts as none
// given.
TEST_F(MCPVersionsTest, VersionsResolveByExactNameThenByMajorPreferringNative)
{
    serve(200, kCatalog);
    const struct {
        const char* machine;
        const char* request; // nullptr: none given
        const char* answer;
    } cases[] = {
        { "arm64", nullptr, "9.0.1_arm64" },
        { "arm64", "  ", "9.0.1_arm64" },
        { "arm64", "8", "8.4.2_arm64" },
        { "arm64", "8.4", "8.4.2_arm64" },
        { "arm64", " 8.4.2_X86_64 ", "8.4.2_x86_64" },
        { "arm64", "8.0", "8.0.36" },
        { "arm64", "80",
            "MySQL 80 isn't available on this Mac. Available: 9.0.1_arm64, 8.4.2_x86_64, 8.4.2_arm64, 8.0.36." },
        { "arm64", "8.0.40", "MySQL 8.0.40 isn't available on this Mac. Available: 9.0.1_arm64, 8.4.2_x86_64, "
                             "8.4.2_arm64, 8.0.36." },
        { "x86_64", nullptr, "8.4.2_x86_64" },
        { "x86_64", "9", "MySQL 9 isn't available on this Mac. Available: 8.4.2_x86_64, 8.0.36." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + (c.request ? c.request : "none"));
        // The cache is kept between rows, so the machine has to be applied at each call and not
        // when the catalog is downloaded.
        MCPServerActions::setMachineForTesting(QString::fromLatin1(c.machine));
        const auto request = c.request ? std::optional(QString::fromLatin1(c.request)) : std::nullopt;
        EXPECT_EQ(resolved(request, QStringLiteral("MySQL")), QString::fromLatin1(c.answer));
    }
    // The served catalog lists only MySQL, and with nothing to offer the text has no "Available"
    // part.
    EXPECT_EQ(resolved(std::nullopt, QStringLiteral("Redis")), QStringLiteral("No Redis version runs on this Mac."));
}

TEST_F(MCPVersionsTest, FeedEnginesFallBackToTheBuiltInListWithoutTheCatalog)
{
    serve(200, kCatalog);
    EngineReleaseService& feeds = EngineReleaseService::shared();
    const QString saved = feeds.mongoDBReleasesURL;
    // This path has no route on the fixture server, so the feed gives nothing usable. The URL sits
    // on a shared object and is put back right after the call, before any check.
    feeds.mongoDBReleasesURL = m_server.url(QStringLiteral("/mongodb-feed"));
    MCPServerActions::setMachineForTesting(QStringLiteral("x86_64"));
    const QStringList listed
        = versionNames(offMain([] { return MCPServerActions::availableVersions(QStringLiteral("MongoDB")); }));
    feeds.mongoDBReleasesURL = saved;

    QStringList builtIn;
    for (const DEVersionModel& version : EngineReleaseService::bundledVersions(QStringLiteral("MongoDB"))) {
        // The pretended machine is Intel, so the versions expected are those with an Intel build,
        // and all of them are native.
        if (version.archs.toLower().contains(QLatin1String("intel")))
            builtIn << version.version + QStringLiteral("*");
    }
    // Keeps the comparison below from passing with two empty lists.
    EXPECT_FALSE(builtIn.isEmpty());
    EXPECT_EQ(listed, builtIn);
    EXPECT_EQ(m_server.requestCount(QStringLiteral("/mongodb-feed")), 1);
    // The catalog was available, but an engine with its own feed must not ask for it.
    EXPECT_EQ(requests(), 0);
}

} // namespace
