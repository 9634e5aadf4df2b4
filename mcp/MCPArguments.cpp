/*
 * Reads typed values out of a tool call's JSON arguments, giving an empty optional for absence and
 * an MCPToolError naming the argument for a value of the wrong kind. The optional readers share
 * one lookup and then convert. The required string and the wait time build on those readers, so
 * they pass on their refusals unchanged.
 */
#include "mcp/MCPArguments.h"

#include "mcp/MCPToolError.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// Exclusive, and applied to JSON numbers only: 1000000000 as a number is refused, while the text
// "1000000000" is accepted.
constexpr double kWholeNumberBound = 1'000'000'000;

std::optional<QJsonValue> present(const QJsonObject& values, const QString& name)
{
    const auto member = values.constFind(name);
    if (member == values.constEnd() || member->isNull())
        return std::nullopt;
    return *member;
}

QStringView trimmedOfSpacesAndTabs(QStringView text)
{
    while (!text.isEmpty() && (text.front() == u' ' || text.front() == u'\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == u' ' || text.back() == u'\t'))
        text.chop(1);
    return text;
}

// Digits with one optional sign, within 64 bits; no other character.
std::optional<qint64> decimalInteger(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.sliced(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulated negatively so that the lowest value fits too.
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tested before multiplying, as signed overflow is undefined. After -922337203685477580,
        // digit 8 still passes and reaches the lowest value, but for digit 9 the limit truncates
        // to -922337203685477579 and the text is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so 9223372036854775808 needs its minus
        // sign to be accepted.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

} // namespace

std::optional<QString> MCPArguments::string(const QString& name) const
{
    const auto value = present(values, name);
    if (!value)
        return std::nullopt;
    if (!value->isString())
        throw MCPToolError(name + QStringLiteral(" must be a string."));
    return value->toString();
}

QString MCPArguments::requiredString(const QString& name) const
{
    const auto value = string(name);
    if (!value || trimmedOfSpacesAndTabs(*value).isEmpty())
        throw MCPToolError(name + QStringLiteral(" is required."));
    return *value;
}

std::optional<qint64> MCPArguments::integer(const QString& name) const
{
    const auto value = present(values, name);
    if (!value)
        return std::nullopt;
    if (value->isDouble()) {
        const double number = value->toDouble();
        // 3.0 passes as 3, while 2.5 rounds to 3 and is refused. The bound also keeps the cast
        // within range.
        if (std::round(number) == number && std::fabs(number) < kWholeNumberBound)
            return qint64(number);
    } else if (value->isString()) {
        const QString text = value->toString();
        if (const auto number = decimalInteger(trimmedOfSpacesAndTabs(text)))
            return number;
    }
    throw MCPToolError(name + QStringLiteral(" must be a whole number."));
}

std::optional<bool> MCPArguments::boolean(const QString& name) const
{
    const auto value = present(values, name);
    if (!value)
        return std::nullopt;
    if (value->isBool())
        return value->toBool();
    if (value->isString()) {
        const QString text = value->toString().toLower();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    throw MCPToolError(name + QStringLiteral(" must be true or false."));
}

double MCPArguments::waitSeconds() const
{
    // A fractional wait such as 2.5 is refused by integer(), not rounded.
    const auto seconds = integer(QStringLiteral("wait_seconds"));
    if (!seconds)
        return defaultWaitSeconds;
    if (*seconds < 1)
        return 0;
    return std::min(double(*seconds), maximumWaitSeconds);
}
