/*
 * Pins down what the engine table answers for known and unknown server types, and the numbers
 * behind EngineError. One table of cases drives the lookup, the defaults, the agent label and the
 * plist path with the same type, so the four are held to one view of which types can be
 * controlled. The second test ties the listed EngineError cases to their numbers and names.
 */
#include "control/EngineTable.h"

#include "control/EngineError.h"
#include "control/SystemService.h"
#include "records/EngineModel.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(EngineTable, lookupDefaultsLabelsAndAgentFiles)
{
    struct Case {
        QString type;
        const char* pidFile; // nullptr: unknown to server control
        const char* displayName;
        const char* port;
        const char* label;
    };
    // The lookup ignores case but nothing else: POSTGRESQL is found, while Postgres and a redis
    // with a leading space are not. An unknown type still gets a display name, the type as given,
    // and the port 10124, but neither a label nor a plist path.
    const std::vector<Case> cases = {
        { QStringLiteral("MySQL"), "mysql.pid", "MySQL", "3306", "com.vostral.Orvane.mysqld-ID-1" },
        { QStringLiteral("MariaDB"), "mariadb.pid", "MariaDB", "3306", "com.vostral.Orvane.mariadbd-ID-1" },
        { QStringLiteral("PostgreSQL"), "postmaster.pid", "PostgreSQL", "5432", "com.vostral.Orvane.postgresql-ID-1" },
        { QStringLiteral("postgresql"), "postmaster.pid", "PostgreSQL", "5432", "com.vostral.Orvane.postgresql-ID-1" },
        { QStringLiteral("POSTGRESQL"), "postmaster.pid", "PostgreSQL", "5432", "com.vostral.Orvane.postgresql-ID-1" },
        { QStringLiteral("Redis"), "redis.pid", "Redis", "6379", "com.vostral.Orvane.redis-server-ID-1" },
        { QStringLiteral("MongoDB"), "mongod.pid", "MongoDB", "27017", "com.vostral.Orvane.mongodb-ID-1" },
        { QStringLiteral("Elasticsearch"), "elasticsearch.pid", "Elasticsearch", "9200",
            "com.vostral.Orvane.elasticsearch-ID-1" },
        { QStringLiteral("Homebrew"), nullptr, "Homebrew", "10124", nullptr },
        { QStringLiteral("Postgres"), nullptr, "Postgres", "10124", nullptr },
        { QStringLiteral(" redis"), nullptr, " redis", "10124", nullptr },
        { QString(), nullptr, "", "10124", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        const EngineInfo* engine = EngineTable::find(c.type);
        // Ends the test if only one side is null, so a known type can't skip the checks below
        // unnoticed.
        ASSERT_EQ(engine != nullptr, c.pidFile != nullptr);
        if (engine) {
            EXPECT_EQ(engine->pidFile, QLatin1String(c.pidFile));
            // The key is the type in lower case, so the three spellings of PostgreSQL share one.
            EXPECT_EQ(engine->key, c.type.toLower());
        }
        const auto [displayName, port] = SystemService::engineDefaults(c.type);
        EXPECT_EQ(displayName, QString::fromUtf8(c.displayName));
        EXPECT_EQ(port, QString::fromUtf8(c.port));

        EngineModel record;
        record.type = c.type;
        // The id ends the label, so MySQL with ID-1 gives com.vostral.Orvane.mysqld-ID-1. The
        // plist of that name lies directly in the data folder, whose space is kept as it is.
        record.id = QStringLiteral("ID-1");
        record.dbPath = QStringLiteral("/data/server one");
        const auto label = EngineTable::agentLabel(record);
        const auto plist = EngineTable::agentPlistPath(record);
        if (c.label) {
            EXPECT_EQ(label, std::optional<QString>(QString::fromUtf8(c.label)));
            EXPECT_EQ(plist,
                std::optional<QString>(
                    QStringLiteral("/data/server one/") + QString::fromUtf8(c.label) + QStringLiteral(".plist")));
        } else {
            EXPECT_FALSE(label.has_value());
            EXPECT_FALSE(plist.has_value());
        }
    }
}

TEST(EngineError, casesKeepTheirNumbers)
{
    // Results are compared and passed on by number; a reordering would change their meaning.
    const std::vector<std::pair<EngineError, const char*>> cases = {
        { EngineError::noBinaries, "noBinaries" },
        { EngineError::portInUse, "portInUse" },
        { EngineError::invalidPort, "invalidPort" },
        { EngineError::failed, "failed" },
        { EngineError::cancelled, "cancelled" },
        { EngineError::operationInProgress, "operationInProgress" },
        { EngineError::readinessTimedOut, "readinessTimedOut" },
        { EngineError::ok, "ok" },
    };
    // The index is the expected number, so the order of the list matters: noBinaries is 0 and ok
    // is 7. A zero therefore doesn't mean success.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(cases[i].first), i);
        EXPECT_STREQ(engineErrorName(cases[i].first), cases[i].second);
    }
}

} // namespace
