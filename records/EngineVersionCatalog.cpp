#include "records/EngineVersionCatalog.h"

#include "control/NetworkService.h"
#include "platform/paths/Paths.h"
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
    const QVariantMap parameters { { QStringLiteral("t"), referenceTimeText(QDateTime::currentDateTimeUtc()) } };
    NetworkService::shared().get(
        Paths::catalogURL(), parameters, [completion](const NetworkService::Result<QVariant>& result) {
            bool replaced = false;
            if (result.isSuccess() && result.value && result.value->typeId() == QMetaType::QVariantMap
                && DEEngineVersionModel::decode(result.value->toMap())) {
                UserDefaults::standard().setValue(defaultsKey, result.value->toMap());
                replaced = true;
            }
            if (completion)
                completion(replaced);
        });
}

QString EngineVersionCatalog::referenceTimeText(const QDateTime& now)
{
    const double seconds
        = static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0 - static_cast<double>(kReferenceDateUnixSeconds);
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    return QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
}
