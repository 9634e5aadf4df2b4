/*
 * Wraps TOML data in one of four kinds through the factories and unfolds it into Qt values again.
 * plainValue and plainTable call each other, so nested arrays and tables convert to any depth.
 */
#include "settings/TOMLValue.h"

#include <QVariantList>

TOMLValue TOMLValue::string(const QString& text) { return TOMLValue(Value(String{text})); }
TOMLValue TOMLValue::array(Array elements) { return TOMLValue(Value(std::move(elements))); }
TOMLValue TOMLValue::table(Table entries) { return TOMLValue(Value(std::move(entries))); }
TOMLValue TOMLValue::other(const QString& sourceText) { return TOMLValue(Value(Other{sourceText})); }

std::optional<QString> TOMLValue::text() const
{
    if (const auto* s = std::get_if<String>(&m_value))
        return s->text;
    if (const auto* o = std::get_if<Other>(&m_value))
        return o->text;
    return std::nullopt;
}

QVariant TOMLValue::plainValue() const
{
    if (const auto* elements = arrayElements()) {
        QVariantList list;
        for (const TOMLValue& element : *elements)
            list.append(element.plainValue());
        return list;
    }
    // Entries were found, so plainTable() cannot return nullopt here and the dereference holds.
    if (tableEntries())
        return *plainTable();
    // Only a string or an other value gets this far, and text() has a result for both.
    return *text();
}

std::optional<QVariantMap> TOMLValue::plainTable() const
{
    const auto* entries = tableEntries();
    if (!entries)
        return std::nullopt;
    QVariantMap map;
    for (const auto& [key, value] : *entries)
        map.insert(key, value.plainValue());
    return map;
}
