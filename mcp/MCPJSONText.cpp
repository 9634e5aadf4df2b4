#include "mcp/MCPJSONText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Objects and arrays go through the document writer, which keeps object keys in sorted order; a bare value is
// written as the one member of an array and cut out of it.
QByteArray write(const QJsonValue& value, QJsonDocument::JsonFormat format)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(format);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(format);
    QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

} // namespace

QByteArray MCPJSONText::compact(const QJsonValue& value)
{
    return write(value, QJsonDocument::Compact);
}

QString MCPJSONText::pretty(const QJsonValue& value)
{
    QByteArray text = write(value, QJsonDocument::Indented);
    if (text.endsWith('\n'))
        text.chop(1);
    return QString::fromUtf8(text);
}
