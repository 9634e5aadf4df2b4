/*
 * Reads and writes single catalog entries. decode() accepts only complete entries, while encode()
 * builds the text by hand to keep the member order, which a QJsonObject would sort by key.
 */
#include "records/DEVersionModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

QByteArray jsonText(const QString& s)
{
    // Qt's writer handles quoting and escaping here; a one-element array wraps the string, and
    // dropping its first and last byte removes the brackets.
    const QByteArray array = QJsonDocument(QJsonArray { s }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

std::optional<DEVersionModel> DEVersionModel::decode(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    DEVersionModel m;
    const std::pair<const char*, QString*> required[] = { { "Source", &m.source }, { "Version", &m.version },
        { "MinimumSystemVersion", &m.minimumSystemVersion }, { "Archs", &m.archs } };
    for (const auto& [key, field] : required) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isString())
            return std::nullopt;
        *field = v.toString();
    }
    const QJsonValue checksum = o.value(QLatin1String("Checksum"));
    if (checksum.isString())
        m.checksum = checksum.toString();
    else if (!checksum.isUndefined() && !checksum.isNull())
        return std::nullopt;
    // A null Checksum ends up like a missing one, so encode() then leaves the member out.
    return m;
}

QByteArray DEVersionModel::encode() const
{
    QByteArray out = "{\"Source\":" + jsonText(source) + ",\"Version\":" + jsonText(version)
        + ",\"MinimumSystemVersion\":" + jsonText(minimumSystemVersion) + ",\"Archs\":" + jsonText(archs);
    if (checksum)
        out += ",\"Checksum\":" + jsonText(*checksum);
    return out + "}";
}

QJsonObject DEVersionModel::toJSONObject() const
{
    return QJsonDocument::fromJson(encode()).object();
}

bool DEVersionModel::isSafeFolderName(const QString& version)
{
    static const QRegularExpression allowed(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    // The pattern alone would let "." and ".." through, which name the folder itself and its
    // parent. Empty text fails on the "+", and "8.0/x" on the slash.
    return version != QLatin1String(".") && version != QLatin1String("..") && allowed.match(version).hasMatch();
}
