/*
 * Checks how the output of "brew services list" becomes records, how the brew program is chosen
 * and which arguments it gets. The chosen path and the runner are shared by all callers, so a test
 * sets the variable with the candidates first and then resets the path to have it looked up again.
 * Parsing is tested on plain text, the choice with a recording runner, and the last test starts a
 * real script.
 */
#include "app/HomebrewService.h"
#include "tests/app/ListTestSupport.h"

using namespace list_test;

namespace {

struct HomebrewServiceTest : ListFixture { };

} // namespace

TEST_F(HomebrewServiceTest, ListingLinesBecomeRowsOfNameAndStatus)
{
    struct Case {
        const char* name;
        const char* output;
        std::vector<std::pair<QString, QString>> rows;
    };
    // The first line is dropped as the header, and the others are split at spaces only.
    // "bad\tline" is therefore a single piece without a status and is skipped, while "ok started"
    // becomes a row.
    const Case cases[] = {
        { "header only", "Name Status User File", {} },
        { "nothing printed", "", {} },
        { "several spaces between columns",
            "Name    Status  User\npostgresql@14   started   me  ~/x.plist\nredis  none",
            { { "postgresql@14", "started" }, { "redis", "none" } } },
        { "a name without a status is skipped", "Name Status\nlonely\n\nmysql error me", { { "mysql", "error" } } },
        { "tab-separated columns are one piece", "Name Status\nbad\tline\nok started", { { "ok", "started" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = HomebrewService::parseListing(QString::fromLatin1(c.output));
        // Must stop the test on a mismatch, since the loop indexes both lists by the same number.
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]->id, c.rows[i].first);
            EXPECT_EQ(rows[i]->name, c.rows[i].first);
            EXPECT_EQ(rows[i]->status, c.rows[i].second);
            EXPECT_EQ(rows[i]->type, QStringLiteral("Homebrew"));
            EXPECT_TRUE(rows[i]->port.isEmpty());
        }
    }
}

TEST_F(HomebrewServiceTest, TheFirstCandidateThatExistsIsUsedOnceAndNoneMeansNoRun)
{
    const QString first = home.file(QStringLiteral("opt/brew"));
    const QString second = home.file(QStringLiteral("local/brew"));
    QDir().mkpath(home.file(QStringLiteral("opt")));
    QDir().mkpath(home.file(QStringLiteral("local")));
    home.setEnv("ORVANE_BREW", first + QLatin1Char(':') + second);
    std::vector<std::pair<QString, QStringList>> runs;
    // Replaces the real process with a function that records each call, so the test can also show
    // that no call was made.
    HomebrewService::setRunner([&](const QString& program, const QStringList& arguments) {
        runs.emplace_back(program, arguments);
        return std::optional<QString>(QStringLiteral("Name Status\nnginx started"));
    });

    HomebrewService::resetBrewPath();
    // Neither candidate exists yet, so the bare name is returned and listing gives no rows without
    // running anything.
    EXPECT_EQ(HomebrewService::brewPath(), QStringLiteral("brew"));
    EXPECT_TRUE(HomebrewService::listServices().empty());
    EXPECT_TRUE(runs.empty());

    writeScript(second, "");
    HomebrewService::resetBrewPath();
    EXPECT_EQ(HomebrewService::brewPath(), second);
    // The first candidate now exists too, but the path found earlier stays until the next reset.
    writeScript(first, "");
    EXPECT_EQ(HomebrewService::brewPath(), second); // fixed once
    HomebrewService::resetBrewPath();
    EXPECT_EQ(HomebrewService::brewPath(), first);

    const auto rows = HomebrewService::listServices();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, first);
    EXPECT_EQ(runs[0].second, (QStringList { QStringLiteral("services"), QStringLiteral("list") }));
    FileService::EngineList filled;
    HomebrewService::listServicesForStart(filled);
    EXPECT_EQ(filled.size(), 1u);
    EXPECT_EQ(HomebrewService::startArguments(QStringLiteral("nginx")),
        (QStringList { QStringLiteral("services"), QStringLiteral("start"), QStringLiteral("nginx") }));
    EXPECT_EQ(HomebrewService::stopArguments(QStringLiteral("nginx")),
        (QStringList { QStringLiteral("services"), QStringLiteral("stop"), QStringLiteral("nginx") }));
}

TEST_F(HomebrewServiceTest, ARealBrewProgramIsRunWithAnArgumentVector)
{
    const QString brew = home.file(QStringLiteral("brew"));
    // Prints its first two arguments as name and status, so the row "services" with status "list"
    // shows that they arrived as separate arguments in the right order.
    writeScript(brew, "printf 'Name Status\\n%s %s\\n' \"$1\" \"$2\"\n");
    home.setEnv("ORVANE_BREW", brew);
    HomebrewService::resetBrewPath();
    const auto rows = HomebrewService::listServices();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->name, QStringLiteral("services"));
    EXPECT_EQ(rows[0]->status, QStringLiteral("list"));
}
