/*
 * Works out which engine versions this Mac can run and picks one for a request. resolveVersion
 * chooses from availableVersions, which takes MongoDB and Elasticsearch from the release service
 * and other types from versionsCatalog, then drops what the system or processor can't run. The
 * catalog comes from memory, a download, the user defaults or the built-in text, in that order.
 * The memory copy and the machine name set for tests are shared by the whole process behind locks.
 */
#include "mcp/MCPServerActions.h"

#include "control/NetworkService.h"
#include "control/SystemService.h"
#include "platform/core/Guarded.h"
#include "platform/dispatch/Clock.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "records/BuiltInCatalog.h"
#include "records/EngineReleaseService.h"
#include "records/EngineVersionCatalog.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUrlQuery>

#include <sys/utsname.h>

namespace {

// Holds downloaded catalogs only. The fallbacks from the user defaults and the built-in text are
// never put here, so the next call tries the download again.
struct CachedCatalog {
    std::chrono::nanoseconds fetchedAt {}; // uptime: setting the wall clock back must not keep a catalog fresh
    DEEngineVersionModel catalog;
};

Guarded<std::optional<CachedCatalog>>& catalogCache()
{
    static Guarded<std::optional<CachedCatalog>> cache;
    return cache;
}

Guarded<std::optional<QString>>& machineOverride()
{
    static Guarded<std::optional<QString>> machine;
    return machine;
}

// Only what a property list can hold may go into the user defaults: JSON's null cannot.
bool isPropertyListValue(const QVariant& value)
{
    // Maps and lists pass when every member does, at any depth, and so do empty ones. A single
    // null fails the whole value: {"a": [1, null]} is refused because of its inner list.
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        return std::all_of(map.cbegin(), map.cend(), [](const QVariant& member) { return isPropertyListValue(member); });
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        return std::all_of(list.cbegin(), list.cend(), [](const QVariant& member) { return isPropertyListValue(member); });
    }
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QByteArray:
    case QMetaType::QDateTime:
        return true;
    default:
        return false;
    }
}

std::optional<QUrl> catalogRequestURL()
{
    QUrl url(Paths::catalogURL());
    // A relative address is valid to QUrl but has no scheme, so both tests are needed.
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    // Starting from the URL's own query keeps parameters it already has; an empty query would
    // replace them in setQuery.
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("t"), EngineVersionCatalog::referenceTimeText(QDateTime::currentDateTimeUtc()));
    url.setQuery(query);
    return url;
}

// The catalog's JSON object, or nothing for every other answer.
std::optional<QJsonObject> downloadCatalog(const QUrl& url)
{
    using Answer = std::optional<QJsonObject>;
    const std::optional<Answer> answer = MCPServerActions::waitForResult<Answer>(
        MCPServerActions::catalogWaitSeconds, [url](std::function<void(Answer)> report) {
            NetworkService::shared().dataTask(url,
                std::chrono::duration_cast<std::chrono::milliseconds>(MCPServerActions::catalogRequestTimeout),
                [report](int status, const std::optional<QByteArray>& body) {
                    if (status != 200 || !body) {
                        report(std::nullopt);
                        return;
                    }
                    QJsonParseError error {};
                    const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
                    // An array is valid JSON too, but the catalog has to be an object.
                    report(error.error == QJsonParseError::NoError && document.isObject() ? Answer(document.object())
                                                                                           : std::nullopt);
                });
        });
    // Folds a wait that ran out and an unusable answer into the same empty result.
    return answer.value_or(std::nullopt);
}

} // namespace

std::optional<DEEngineVersionModel> MCPServerActions::versionsCatalog()
{
    const auto now = Clock::current().uptime();
    // The catalog is copied out under the lock, so the lock isn't held during a download. A copy
    // whose age equals the lifetime is already stale.
    const auto fresh = catalogCache().withLocked([&](const std::optional<CachedCatalog>& cached) {
        return cached && now - cached->fetchedAt < catalogLifetime ? std::optional(cached->catalog) : std::nullopt;
    });
    if (fresh)
        return fresh;

    if (const auto url = catalogRequestURL()) {
        if (const auto object = downloadCatalog(*url)) {
            // Decoding comes before any storing, so an answer that can't be decoded never replaces
            // the last good catalog.
            if (auto catalog = DEEngineVersionModel::decode(*object)) {
                const QVariantMap dictionary = object->toVariantMap();
                // A catalog with a null in it isn't saved, but it is still cached and returned.
                if (isPropertyListValue(dictionary))
                    UserDefaults::standard().setValue(EngineVersionCatalog::defaultsKey, dictionary);
                catalogCache().withLocked([&](std::optional<CachedCatalog>& cached) {
                    // The uptime is read again because the download may have taken a while since
                    // now was read.
                    cached = CachedCatalog { Clock::current().uptime(), *catalog };
                });
                return catalog;
            }
        }
    }

    const QVariant stored = UserDefaults::standard().value(EngineVersionCatalog::defaultsKey);
    // A missing key gives a variant of another type, which leads on to the built-in text.
    if (stored.typeId() == QMetaType::QVariantMap) {
        if (auto catalog = DEEngineVersionModel::decode(stored.toMap()))
            return catalog;
    }
    return DEEngineVersionModel::parse(BuiltInCatalog::text());
}

QList<DEVersionModel> MCPServerActions::availableVersions(const QString& type)
{
    QList<DEVersionModel> source;
    if (type == QLatin1String("MongoDB") || type == QLatin1String("Elasticsearch")) {
        using Feed = std::optional<QList<DEVersionModel>>;
        const std::optional<Feed> feed
            = waitForResult<Feed>(releaseFeedWaitSeconds, [type](std::function<void(Feed)> report) {
                  fetchReleasesOnMain(type, [report](const Feed& versions) { report(versions); });
              });
        // The outer value says that an answer came in time, the inner one that the fetch gave a
        // list. An empty list counts as an answer and doesn't bring in the bundled versions.
        if (feed && *feed)
            source = **feed;
        else
            source = EngineReleaseService::bundledVersions(type);
    } else if (const auto catalog = versionsCatalog()) {
        source = catalog->versionsFor(type);
    }

    const bool intel = machine() == QLatin1String("x86_64");
    QList<DEVersionModel> runnable;
    for (const DEVersionModel& version : source) {
        if (!SystemService::isOSAtLeast(version.minimumSystemVersion))
            continue;
        // Intel Macs can't run ARM builds, so those go. On ARM Macs Intel builds stay in the list,
        // and resolveVersion merely prefers native ones.
        if (intel && !version.archs.toLower().contains(QLatin1String("intel")))
            continue;
        runnable.append(version);
    }
    return runnable;
}

bool MCPServerActions::runsNatively(const DEVersionModel& version)
{
    // The processor word follows the same reading of the machine name as the binaries' architecture does.
    const QString processor = machine() == QLatin1String("x86_64") ? QStringLiteral("intel") : QStringLiteral("arm");
    // Any machine name but x86_64 counts as ARM here, even the empty one that machine returns when
    // uname fails.
    return version.archs.toLower().contains(processor);
}

DEVersionModel MCPServerActions::resolveVersion(const std::optional<QString>& requested, const QString& type)
{
    const QList<DEVersionModel> versions = availableVersions(type);
    if (versions.isEmpty())
        throw MCPToolError(QStringLiteral("No ") + type + QStringLiteral(" version runs on this Mac."));

    // Takes the first native build in list order, else the first of all. The list must not be
    // empty, which both uses below have checked.
    const auto firstNative = [](const QList<DEVersionModel>& candidates) {
        const auto native = std::find_if(candidates.cbegin(), candidates.cend(), runsNatively);
        return native != candidates.cend() ? *native : candidates.first();
    };
    const QString request = requested ? requested->trimmed() : QString();
    if (request.isEmpty())
        return firstNative(versions);

    // An exact match wins before any prefix is tried, even if it isn't native.
    for (const DEVersionModel& version : versions) {
        if (QString::compare(version.version, request, Qt::CaseInsensitive) == 0)
            return version;
    }
    QList<DEVersionModel> candidates;
    for (const DEVersionModel& version : versions) {
        // The separator keeps the match to whole parts: "8" finds "8.0.36" but not "80.1".
        if (version.version.startsWith(request + u'.') || version.version.startsWith(request + u'_'))
            candidates.append(version);
    }
    if (candidates.isEmpty()) {
        QStringList listed;
        for (const DEVersionModel& version : versions)
            listed.append(version.version);
        throw MCPToolError(type + u' ' + request + QStringLiteral(" isn't available on this Mac. Available: ")
            + listed.join(QStringLiteral(", ")) + u'.');
    }
    return firstNative(candidates);
}

void MCPServerActions::fetchReleasesOnMain(
    const QString& type, std::function<void(const std::optional<QList<DEVersionModel>>&)> completion)
{
    // The completion is moved into the queued work, so it stays valid after the caller returns.
    dispatch::main([type, completion = std::move(completion)] {
        EngineReleaseService::shared().fetchVersions(type, completion);
    });
}

QString MCPServerActions::machine()
{
    if (auto stood = machineOverride().copy())
        return *stood;
    utsname name {};
    if (::uname(&name) != 0)
        return {};
    return QString::fromLatin1(name.machine);
}

void MCPServerActions::setMachineForTesting(const std::optional<QString>& machine)
{
    // Passing nothing brings back the name that uname reports.
    machineOverride().withLocked([&](std::optional<QString>& stored) { stored = machine; });
}

void MCPServerActions::resetCatalogCacheForTesting()
{
    // Clears the memory copy alone; a catalog in the user defaults stays and can still be used
    // when the download fails.
    catalogCache().withLocked([](std::optional<CachedCatalog>& cached) { cached.reset(); });
}
