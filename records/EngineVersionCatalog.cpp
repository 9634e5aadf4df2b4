/*
 * Serves the version catalog from a user default when a dictionary is stored there, else from the
 * built-in text, and replaces that default with what the network answers. refresh is a thin
 * wrapper over fetch, which decodes an answer before it stores it. What gets stored is the
 * received dictionary, not the decoded model, so a later current() decodes the same data again.
 */
#include "records/EngineVersionCatalog.h"

#include "control/NetworkService.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/UserDefaults.h"
#include "records/BuiltInCatalog.h"

#include <charconv>

namespace {

// 2001-01-01 00:00:00 UTC in Unix time.
constexpr qint64 kReferenceDateUnixSeconds = 978307200;

} // namespace

const QString EngineVersionCatalog::defaultsKey = QStringLiteral("EngineVersion");

std::optional<DEEngineVersionModel> EngineVersionCatalog::current()
{
    const QVariant stored = UserDefaults::standard().value(defaultsKey);
    if (stored.typeId() == QMetaType::QVariantMap)
        return DEEngineVersionModel::decode(stored.toMap());
    return DEEngineVersionModel::parse(BuiltInCatalog::text());
}

void EngineVersionCatalog::refresh(std::function<void(bool replaced)> completion)
{
    fetch([completion](const std::optional<DEEngineVersionModel>&, bool stored) {
        if (completion)
            completion(stored);
    });
}

void EngineVersionCatalog::fetch(
    std::function<void(const std::optional<DEEngineVersionModel>& received, bool stored)> completion)
{
    const QVariantMap parameters { { QStringLiteral("t"), referenceTimeText(QDateTime::currentDateTimeUtc()) } };
    NetworkService::shared().get(
        Paths::catalogURL(), parameters, [completion](const NetworkService::Result<QVariant>& result) {
            std::optional<DEEngineVersionModel> received;
            bool stored = false;
            if (result.isSuccess() && result.value && result.value->typeId() == QMetaType::QVariantMap)
                received = DEEngineVersionModel::decode(result.value->toMap());
            // received is set only for a successful dictionary answer, so it also guards the
            // dereference of result.value here.
            if (received && PropertyList::isPropertyListValue(*result.value)) {
                UserDefaults::standard().setValue(defaultsKey, result.value->toMap());
                stored = true;
            }
            if (completion)
                completion(received, stored);
        });
}

QString EngineVersionCatalog::referenceTimeText(const QDateTime& now)
{
    // Milliseconds survive as a fraction: 978307201500 ms becomes 978307201.5, less 978307200
    // gives 1.5, sent as "1.5". Times before 2001 come out negative.
    const double seconds
        = static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0 - static_cast<double>(kReferenceDateUnixSeconds);
    char buffer[64];
    // to_chars ignores the locale and writes no terminating NUL, so the length has to come from
    // the returned end pointer. The shortest form of a double fits easily in 64 characters.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    return QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
}
