/*
 * Builds engine lists for the store tests and puts them on disk under the application support
 * folder. writeList() turns ids into records through record() and hands them to storeList(), while
 * ids() reduces a list back to its ids for comparison in order.
 */
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace store_test {

inline QString dataFolder()
{
    return Paths::applicationSupport() + QStringLiteral("/Data");
}
inline QString dataFile(const QString& name)
{
    return dataFolder() + QLatin1Char('/') + name;
}
inline QString enginesFolder()
{
    return Paths::applicationSupport() + QStringLiteral("/Engines");
}

inline std::shared_ptr<EngineModel> record(const QString& id, const QString& type = QStringLiteral("Redis"),
                                           const QString& version = QStringLiteral("7.0.15"))
{
    // The id doubles as the name; fields not set here keep EngineModel's defaults.
    auto r = std::make_shared<EngineModel>();
    r->id = id;
    r->type = type;
    r->name = id;
    r->version = version;
    return r;
}

inline QStringList ids(const FileService::EngineList& list)
{
    QStringList out;
    for (const auto& r : list)
        out << r->id;
    return out;
}

// Whatever the main queue held before this call has run when it returns.
inline void drainMainQueue()
{
    // The queued block shares ownership of the flag, so it still writes to live memory if it runs
    // after this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    dispatch::main([done] { *done = true; });
    testing_support::waitUntil([&] { return done->load(); });
}

// Writes the list through the product's own writer (which keeps the previous list as the backup).
inline void storeList(const FileService::EngineList& list)
{
    QDir().mkpath(dataFolder());
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(FileService::writeEngines(list, dataFolder()));
}

inline void writeList(const QStringList& recordIds)
{
    // Ids "a" and "b" give two Redis 7.0.15 records, in that order.
    FileService::EngineList list;
    for (const QString& id : recordIds)
        list.push_back(record(id));
    storeList(list);
}

} // namespace store_test
