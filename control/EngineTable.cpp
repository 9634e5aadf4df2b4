/*
 * Keeps a fixed table of six engines and looks records up in it by type. The label and the plist
 * path both build on find, so a type outside the table yields nothing rather than a half-made
 * name. The table has static storage, so a pointer from find stays valid for the life of the
 * process.
 */
#include "control/EngineTable.h"

#include "records/EngineModel.h"

namespace {

constexpr std::array<EngineInfo, 6> table { {
    { QLatin1String("mysql"), QLatin1String("MySQL"), QLatin1String("3306"), QLatin1String("mysql.pid"),
        QLatin1String("mysqld") },
    { QLatin1String("mariadb"), QLatin1String("MariaDB"), QLatin1String("3306"), QLatin1String("mariadb.pid"),
        QLatin1String("mariadbd") },
    { QLatin1String("postgresql"), QLatin1String("PostgreSQL"), QLatin1String("5432"), QLatin1String("postmaster.pid"),
        QLatin1String("postgresql") },
    { QLatin1String("redis"), QLatin1String("Redis"), QLatin1String("6379"), QLatin1String("redis.pid"),
        QLatin1String("redis-server") },
    { QLatin1String("mongodb"), QLatin1String("MongoDB"), QLatin1String("27017"), QLatin1String("mongod.pid"),
        QLatin1String("mongodb") },
    { QLatin1String("elasticsearch"), QLatin1String("Elasticsearch"), QLatin1String("9200"),
        QLatin1String("elasticsearch.pid"), QLatin1String("elasticsearch") },
} };

} // namespace

const std::array<EngineInfo, 6>& EngineTable::engines()
{
    return table;
}

const EngineInfo* EngineTable::find(const QString& type)
{
    // The keys are stored in lower case, so "PostgreSQL" has to be lowered to match.
    const QString key = type.toLower();
    for (const auto& engine : table) {
        if (key == engine.key)
            return &engine;
    }
    return nullptr;
}

std::optional<QString> EngineTable::agentLabel(const EngineModel& record)
{
    const EngineInfo* engine = find(record.type);
    if (!engine)
        return std::nullopt;
    // The stem can differ from the key: a record of type "MariaDB" with id 7 matches the key
    // mariadb but gets com.vostral.Orvane.mariadbd-7.
    return QString(labelPrefix) + engine->labelStem + QLatin1Char('-') + record.id;
}

std::optional<QString> EngineTable::agentPlistPath(const EngineModel& record)
{
    const auto label = agentLabel(record);
    if (!label)
        return std::nullopt;
    return record.dbPath + QLatin1Char('/') + *label + QStringLiteral(".plist");
}
