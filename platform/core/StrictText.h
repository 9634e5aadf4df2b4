#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Readings of outside text that accept exactly what they say and nothing more: files and tool output that must
// be valid UTF-8, and whole numbers written as an optional sign and decimal digits (no blanks, no other form).
class StrictText {
public:
    static std::optional<QString> utf8(const QByteArray& bytes);
    static QString utf8OrEmpty(const QByteArray& bytes) { return utf8(bytes).value_or(QString()); }
    static std::optional<qint64> wholeNumber(const QString& text);
    static std::optional<std::int32_t> int32(const QString& text);
};
