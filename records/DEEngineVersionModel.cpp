/*
 * Converts the versions catalog between JSON and its in-memory form. parse() reads text and passes
 * the top object to decode(), which also serves stored dictionaries and leaves each single entry
 * to DEVersionModel. One bad entry refuses the whole catalog, so callers never see part of one.
 */
#include "records/DEEngineVersionModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

std::optional<DEEngineVersionModel> DEEngineVersionModel::parse(const QString& json)
{
    // Qt's reader wants an object or an array at the top; wrapping the text lets a bare value through as the
    // platform's reader would, to be refused below as not a dictionary.
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + json.toUtf8() + "]", &error);
    // The wrapped array must hold exactly one element: empty text gives "[]" with none, and
    // "{},{}" gives two, though both parse without error.
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1 || !doc.array().at(0).isObject())
        return std::nullopt;
    return decode(doc.array().at(0).toObject());
}

std::optional<DEEngineVersionModel> DEEngineVersionModel::decode(const QJsonObject& object)
{
    const QJsonValue drivers = object.value(QLatin1String("Drivers"));
    const QJsonValue versions = object.value(QLatin1String("Versions"));
    if (!drivers.isArray() || !versions.isObject())
        return std::nullopt;
    DEEngineVersionModel model;
    for (const QJsonValue& d : drivers.toArray()) {
        if (!d.isString())
            return std::nullopt;
        model.drivers.append(d.toString());
    }
    const QJsonObject perEngine = versions.toObject();
    for (auto it = perEngine.begin(); it != perEngine.end(); ++it) {
        if (!it.value().isArray())
            return std::nullopt;
        QList<DEVersionModel> list;
        for (const QJsonValue& entry : it.value().toArray()) {
            auto decoded = DEVersionModel::decode(entry);
            if (!decoded)
                return std::nullopt;
            list.append(*decoded);
        }
        // The map sorts engines by name, so encode() writes them in that order and not in that of
        // the source text; each engine's list keeps its order.
        model.versions.insert(it.key(), list);
    }
    return model;
}

std::optional<DEEngineVersionModel> DEEngineVersionModel::decode(const QVariantMap& dictionary)
{
    return decode(QJsonObject::fromVariantMap(dictionary));
}

QByteArray DEEngineVersionModel::encode() const
{
    QByteArray out = "{\"Drivers\":" + QJsonDocument(QJsonArray::fromStringList(drivers)).toJson(QJsonDocument::Compact)
        + ",\"Versions\":{";
    bool firstEngine = true;
    for (auto it = versions.cbegin(); it != versions.cend(); ++it) {
        // The key is written as a one-element array and stripped of its brackets, so ["MySQL"]
        // leaves "MySQL" with its quotes and escapes.
        out += (firstEngine ? "" : ",")
            + QJsonDocument(QJsonArray { it.key() }).toJson(QJsonDocument::Compact).mid(1).chopped(1) + ":[";
        firstEngine = false;
        bool first = true;
        for (const DEVersionModel& v : it.value()) {
            out += (first ? "" : ",") + v.encode();
            first = false;
        }
        out += "]";
    }
    return out + "}}";
}
