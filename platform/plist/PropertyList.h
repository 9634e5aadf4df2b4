#pragma once

#include "platform/core/Result.h"

#include <QByteArray>
#include <QVariant>

// Property lists as Qt values: dictionaries are QVariantMap, arrays QVariantList, text QString, Booleans bool,
// integers qint64, reals double, dates QDateTime, data QByteArray. Reads XML and binary; writes XML 1.0.
//
// Input is checked before the library sees it: a size cap, and a nesting depth found by a scan that does not
// recurse (the library builds and frees its tree recursively, so a deep enough file would overflow the stack).
class PropertyList {
public:
    static constexpr qint64 kMaxBytes = 64 * 1024 * 1024;
    static constexpr int kMaxDepth = 512;

    static Result<QVariant> parse(const QByteArray& data);
    // Only a regular file of at most maxBytes is read; it is opened without waiting (a FIFO or a device in its
    // place is refused, never read).
    static Result<QVariant> readFile(const QString& path, qint64 maxBytes = kMaxBytes);
    // Whether the data is within the size cap and nests no deeper than kMaxDepth; the error says which limit.
    static Result<void> checkLimits(const QByteArray& data);
    // XML text of a value; a value of a type outside the list above is written as empty text.
    static QByteArray toXml(const QVariant& value);
    static QByteArray toBinary(const QVariant& value);
    // Whether the value, all the way down, is made of the types above only (a JSON null, say, is not).
    static bool isPropertyListValue(const QVariant& value);
};
