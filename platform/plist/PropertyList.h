#pragma once

#include "platform/core/Result.h"

#include <QByteArray>
#include <QVariant>

// Property lists as Qt values: dictionaries are QVariantMap, arrays QVariantList, text QString, Booleans bool,
// integers qint64, reals double, dates QDateTime, data QByteArray. Reads XML and binary; writes XML 1.0.
class PropertyList {
public:
    static Result<QVariant> parse(const QByteArray& data);
    static Result<QVariant> readFile(const QString& path);
    // XML text of a value; a value of a type outside the list above is written as empty text.
    static QByteArray toXml(const QVariant& value);
    static QByteArray toBinary(const QVariant& value);
    // Whether the value, all the way down, is made of the types above only (a JSON null, say, is not).
    static bool isPropertyListValue(const QVariant& value);
};
