#pragma once

#include "records/DEVersionModel.h"

#include <QList>
#include <QMap>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// The whole versions catalog: the versions of each engine, keyed by the engine's display name.
class DEEngineVersionModel {
public:
    QStringList drivers;
    QMap<QString, QList<DEVersionModel>> versions;

    // The platform's reading of a catalog text: any JSON value is read, the top must be an object, and that
    // object must then decode strictly. Nothing on any failure.
    static std::optional<DEEngineVersionModel> parse(const QString& json);
    static std::optional<DEEngineVersionModel> decode(const QJsonObject& object);
    // A stored dictionary (as kept in user defaults) decoded the same way.
    static std::optional<DEEngineVersionModel> decode(const QVariantMap& dictionary);
    QByteArray encode() const;

    // The versions listed for an engine (exact display name), in catalog order.
    QList<DEVersionModel> versionsFor(const QString& engineType) const { return versions.value(engineType); }
};
