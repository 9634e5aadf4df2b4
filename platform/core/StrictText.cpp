/*
 * Turns outside bytes and text into values, answering nothing as soon as a part does not fit.
 */
#include "platform/core/StrictText.h"

#include <QStringDecoder>

#include <limits>

std::optional<QString> StrictText::utf8(const QByteArray& bytes)
{
    // Stateless: a sequence cut at the end is an error, not a remainder kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<qint64> StrictText::wholeNumber(const QString& text)
{
    const bool negative = text.startsWith(QLatin1Char('-'));
    const bool hasSign = negative || text.startsWith(QLatin1Char('+'));
    const QStringView digits = QStringView(text).mid(hasSign ? 1 : 0);
    // Catches the empty text as well as a lone sign.
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a
        // 7 still fits, giving the largest qint64, while an 8 lowers the limit to
        // 922337203685477579 and is refused. The magnitude thus stays within the maximum, and
        // negating it cannot overflow.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::optional<std::int32_t> StrictText::int32(const QString& text)
{
    const auto value = wholeNumber(text);
    // The 64-bit value is compared first, so 2147483648 is refused and not wrapped by the cast.
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}
