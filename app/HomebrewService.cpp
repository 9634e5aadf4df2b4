/*
 * Lists the services Homebrew manages by running brew and turning its table into records.
 * brewPath() finds the program and caches it, run() passes it to an installed runner or to
 * SystemService, and parseListing() builds the rows, which refreshOutline() delivers on the main
 * queue. The cached path and the runner are shared by the process behind guards.
 */
#include "app/HomebrewService.h"

#include "control/SystemService.h"
#include "platform/core/Guarded.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"

#include <QFileInfo>
#include <QVariantMap>

namespace {

Guarded<std::optional<QString>>& cachedBrewPath()
{
    static Guarded<std::optional<QString>> path;
    return path;
}

Guarded<HomebrewService::Runner>& runnerStore()
{
    static Guarded<HomebrewService::Runner> runner;
    return runner;
}

// Links are followed, so a link to a file counts, while a dangling link or a folder does not.
bool fileExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

} // namespace

QString HomebrewService::brewPath()
{
    return cachedBrewPath().withLocked([](std::optional<QString>& cached) {
        // The search happens inside withLocked(), so concurrent first calls share one result. The
        // bare fallback is cached too: a Homebrew installed later is noticed only after
        // resetBrewPath() or a restart.
        if (!cached) {
            cached = QStringLiteral("brew");
            for (const QString& candidate : Paths::brewCandidates()) {
                if (fileExists(candidate)) {
                    cached = candidate;
                    break;
                }
            }
        }
        return *cached;
    });
}

void HomebrewService::resetBrewPath()
{
    cachedBrewPath().withLocked([](std::optional<QString>& cached) { cached.reset(); });
}

void HomebrewService::setRunner(Runner runner)
{
    runnerStore().withLocked([&](Runner& current) { current = std::move(runner); });
}

std::optional<QString> HomebrewService::run(const QStringList& arguments)
{
    const Runner runner = runnerStore().copy();
    if (runner)
        return runner(brewPath(), arguments);
    return SystemService::runCommand(brewPath(), arguments);
}

HomebrewService::EngineList HomebrewService::parseListing(const QString& output)
{
    EngineList rows;
    QStringList lines = output.split(QLatin1Char('\n'));
    if (!lines.isEmpty())
        lines.removeFirst();
    for (const QString& line : lines) {
        // Skipping empty parts swallows the padding between columns. "redis   none" gives ID and
        // name "redis" with status "none"; further columns are ignored.
        const QStringList pieces = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (pieces.size() < 2)
            continue;
        rows.push_back(EngineModel::fromDictionary({
            { QStringLiteral("ID"), pieces[0] },
            { QStringLiteral("Name"), pieces[0] },
            { QStringLiteral("Type"), QString::fromLatin1(typeName) },
            { QStringLiteral("Status"), pieces[1] },
        }));
    }
    return rows;
}

HomebrewService::EngineList HomebrewService::listServices()
{
    // Even the bare name is tested as a path: without Homebrew nothing is run at all.
    if (!fileExists(brewPath()))
        return {};
    const std::optional<QString> output = run({ QStringLiteral("services"), QStringLiteral("list") });
    // A run without output becomes an empty text, whose single empty line is dropped as the
    // header, leaving no rows.
    return parseListing(output.value_or(QString()));
}

void HomebrewService::refreshOutline(std::function<void(EngineList rows)> receiver)
{
    EngineList rows = listServices();
    // Without mutable the captured rows would be const and the move would copy them. The receiver
    // is called unchecked, so it must not be empty.
    dispatch::main([receiver = std::move(receiver), rows = std::move(rows)]() mutable { receiver(std::move(rows)); });
}

QStringList HomebrewService::startArguments(const QString& name)
{
    return { QStringLiteral("services"), QStringLiteral("start"), name };
}

QStringList HomebrewService::stopArguments(const QString& name)
{
    return { QStringLiteral("services"), QStringLiteral("stop"), name };
}
