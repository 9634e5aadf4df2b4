// toml-decode: reads TOML on standard input with the product's reader and writes the tagged JSON that the
// public toml-test suite compares ({"type": ..., "value": ...} for every scalar). Exit 1 when the text is not
// accepted. The reader keeps every scalar that is not a string as unchecked source text, so those are tagged
// by their form and their value is that text as written (not normalised): compare strings and shape only.
#include "settings/TOMLParser.h"
#include "settings/Utf8.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>

namespace {

QString typeOfScalar(const QString& text)
{
    static const QRegularExpression integer(QStringLiteral("^([+-]?(0|[1-9](_?[0-9])*)|0x[0-9A-Fa-f_]+|0o[0-7_]+|0b[01_]+)$"));
    static const QRegularExpression floating(QStringLiteral("^[+-]?((0|[1-9](_?[0-9])*)(\\.[0-9_]+)?([eE][+-]?[0-9_]+)?|inf|nan)$"));
    static const QRegularExpression dateTime(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[Tt]\\d{2}:\\d{2}(:\\d{2}(\\.\\d+)?)?([Zz]|[+-]\\d{2}:\\d{2})$"));
    static const QRegularExpression localDateTime(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[Tt]\\d{2}:\\d{2}(:\\d{2}(\\.\\d+)?)?$"));
    static const QRegularExpression localDate(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (text == QLatin1String("true") || text == QLatin1String("false"))
        return QStringLiteral("bool");
    if (integer.match(text).hasMatch())
        return QStringLiteral("integer");
    if (floating.match(text).hasMatch())
        return QStringLiteral("float");
    if (dateTime.match(text).hasMatch())
        return QStringLiteral("datetime");
    if (localDateTime.match(text).hasMatch())
        return QStringLiteral("datetime-local");
    if (localDate.match(text).hasMatch())
        return QStringLiteral("date-local");
    return QStringLiteral("time-local");
}

QJsonValue tagged(const TOMLValue& value)
{
    switch (value.kind()) {
    case TOMLValue::Kind::string:
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}, {QStringLiteral("value"), *value.text()}};
    case TOMLValue::Kind::other:
        return QJsonObject{{QStringLiteral("type"), typeOfScalar(*value.text())}, {QStringLiteral("value"), *value.text()}};
    case TOMLValue::Kind::array: {
        QJsonArray array;
        for (const TOMLValue& element : *value.arrayElements())
            array.append(tagged(element));
        return array;
    }
    case TOMLValue::Kind::table: {
        QJsonObject object;
        for (const auto& [key, member] : *value.tableEntries())
            object.insert(key, tagged(member));
        return object;
    }
    }
    return {};
}

} // namespace

int main()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return 1;
    const QByteArray bytes = in.readAll();
    if (!utf8::isValid(bytes.constData(), static_cast<size_t>(bytes.size()))) {
        std::fprintf(stderr, "toml-decode: not UTF-8\n");
        return 1;
    }
    const auto root = TOMLParser::parse(QString::fromUtf8(bytes));
    if (!root) {
        std::fprintf(stderr, "toml-decode: not accepted\n");
        return 1;
    }
    const QByteArray out = QJsonDocument(tagged(TOMLValue::table(*root)).toObject()).toJson(QJsonDocument::Indented);
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    return 0;
}
