/*
 * Checks which engine catalog is in force as the stored preference changes, and how a refresh over
 * HTTP replaces it. The current catalog comes from the user defaults when a dictionary is stored
 * there and from the built-in text when none is. A refresh fetches from the address in the
 * environment, which a local fixture server provides, and reports through a callback whether the
 * stored value was replaced. The defaults are process-wide, so the fixture clears them around each
 * of its tests.
 */
#include "records/EngineVersionCatalog.h"

#include "platform/prefs/UserDefaults.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

using testing_support::waitUntil;

namespace {

// A valid catalog that differs visibly from the built-in one: it has no MongoDB, of which the
// built-in text lists ten versions, so a lookup tells which of the two is in force.
const QVariantMap kRedisOnly {
    { QStringLiteral("Drivers"), QStringList { QStringLiteral("Redis") } },
    { QStringLiteral("Versions"),
        QVariantMap { { QStringLiteral("Redis"),
            QVariantList { QVariantMap { { QStringLiteral("Source"), QStringLiteral("https://h/r.zip") },
                { QStringLiteral("Version"), QStringLiteral("7.2.0") },
                { QStringLiteral("MinimumSystemVersion"), QStringLiteral("10.13") },
                { QStringLiteral("Archs"), QStringLiteral("ARM") } } } } } },
};

class StoredCatalog : public ::testing::Test {
protected:
    void SetUp() override { UserDefaults::resetForTesting(); }
    void TearDown() override { UserDefaults::resetForTesting(); }
    TempHome m_home;
};

} // namespace

TEST_F(StoredCatalog, TheStoredDictionaryWinsAndABrokenOneGivesNothing)
{
    auto& defaults = UserDefaults::standard();
    EXPECT_EQ(EngineVersionCatalog::current()->versionsFor(QStringLiteral("MongoDB")).size(), 10); // nothing stored

    // A value of another type counts as nothing stored, so the built-in catalog still answers with
    // its ten versions.
    defaults.setValue(EngineVersionCatalog::defaultsKey, QStringLiteral("not a dictionary"));
    EXPECT_EQ(EngineVersionCatalog::current()->versionsFor(QStringLiteral("MongoDB")).size(), 10);

    defaults.setValue(EngineVersionCatalog::defaultsKey, kRedisOnly);
    auto stored = EngineVersionCatalog::current();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->versionsFor(QStringLiteral("MongoDB")).isEmpty());
    EXPECT_EQ(stored->versionsFor(QStringLiteral("Redis")).first().version, QStringLiteral("7.2.0"));

    QVariantMap broken = kRedisOnly;
    // This is still a dictionary, only an incomplete one. It therefore counts as stored and its
    // failure to decode is final, unlike the plain string above.
    broken.remove(QStringLiteral("Drivers"));
    defaults.setValue(EngineVersionCatalog::defaultsKey, broken);
    EXPECT_FALSE(EngineVersionCatalog::current().has_value()); // the built-in text is not tried then
}

TEST_F(StoredCatalog, ARefreshReplacesItOnlyWithACatalogThatDecodes)
{
    FixtureServer server;
    m_home.setEnv("ORVANE_CATALOG_URL", server.url(QStringLiteral("/osx/engines")));
    // The known starting value: each failing reply must leave exactly this in place.
    UserDefaults::standard().setValue(EngineVersionCatalog::defaultsKey, kRedisOnly);

    const struct {
        const char* name;
        FixtureServer::Reply reply;
        bool replaced;
    } cases[] = {
        { "missing Archs",
            FixtureServer::Reply::http(200, "application/json",
                R"({"Drivers":[],"Versions":{"Redis":[{"Source":"s","Version":"1","MinimumSystemVersion":"1"}]}})"),
            false },
        { "array", FixtureServer::Reply::http(200, "application/json", "[]"), false },
        { "not found", FixtureServer::Reply::http(404, "application/json", "{}"), false },
        { "good",
            FixtureServer::Reply::http(
                200, "application/json", R"({"Drivers":["MySQL"],"Versions":{"MySQL":[]},"Extra":1})"),
            true },
    };
    // The order matters. The successful row overwrites the stored catalog, and the rows before it
    // expect to find Redis still there, so it has to stay last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route(QStringLiteral("/osx/engines"), c.reply);
        std::optional<bool> replaced;
        // The callback writes to a local of this loop turn, so the wait below has to see it run
        // before the turn ends.
        EngineVersionCatalog::refresh([&](bool r) { replaced = r; });
        ASSERT_TRUE(waitUntil([&] { return replaced.has_value(); }));
        EXPECT_EQ(*replaced, c.replaced);
        const auto current = EngineVersionCatalog::current();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->drivers,
            c.replaced ? QStringList { QStringLiteral("MySQL") } : QStringList { QStringLiteral("Redis") });
    }
    // The stored value is the dictionary as received, unknown members included.
    EXPECT_EQ(UserDefaults::standard()
                  .value(EngineVersionCatalog::defaultsKey)
                  .toMap()
                  .value(QStringLiteral("Extra"))
                  .toInt(),
        1);
    // The request carries its time in the query, so the address is parsed and the parameter read
    // back as a number.
    const QString t = QUrlQuery(QUrl(server.requests().last())).queryItemValue(QStringLiteral("t"));
    bool ok = false;
    EXPECT_GT(t.toDouble(&ok), 7.0e8); // seconds since 2001, well past 2023
    EXPECT_TRUE(ok) << t.toStdString();
}

TEST(CatalogRequest, TimeIsSecondsSinceTheReferenceDateInShortestForm)
{
    // For example, 2024 began 8400 days after the start of 2001, and 8400 times 86400 seconds is
    // 725760000. Whole seconds carry no decimal point, fractions keep just the digits they need,
    // and earlier dates are negative.
    const struct {
        const char* utc;
        const char* text;
    } cases[] = {
        { "2001-01-01T00:00:00.000Z", "0" },
        { "2024-01-01T00:00:00.500Z", "725760000.5" },
        { "2024-01-01T00:00:00.125Z", "725760000.125" },
        { "2000-12-31T23:59:59.000Z", "-1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            EngineVersionCatalog::referenceTimeText(QDateTime::fromString(QLatin1String(c.utc), Qt::ISODateWithMs)),
            QLatin1String(c.text));
}
