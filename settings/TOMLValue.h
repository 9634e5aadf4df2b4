#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <map>
#include <optional>
#include <variant>
#include <vector>

// A value read from a TOML file: strings decoded, every other scalar kept as its unchecked source text.
class TOMLValue {
public:
    enum class Kind { string, array, table, other };

    using Array = std::vector<TOMLValue>;
    using Table = std::map<QString, TOMLValue>;   // key order is not kept

    TOMLValue() = default;   // an empty table
    static TOMLValue string(const QString& text);
    static TOMLValue array(Array elements = {});
    static TOMLValue table(Table entries = {});
    static TOMLValue other(const QString& sourceText);

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    // The text of a string or of an other value.
    std::optional<QString> text() const;
    const Array* arrayElements() const { return std::get_if<Array>(&m_value); }
    const Table* tableEntries() const { return std::get_if<Table>(&m_value); }
    Array* arrayElements() { return std::get_if<Array>(&m_value); }
    Table* tableEntries() { return std::get_if<Table>(&m_value); }

    // Texts, lists and maps (QString, QVariantList, QVariantMap), to any depth.
    QVariant plainValue() const;
    std::optional<QVariantMap> plainTable() const;

    bool operator==(const TOMLValue& other) const { return m_value == other.m_value; }

private:
    struct String {
        QString text;
        bool operator==(const String&) const = default;
    };
    struct Other {
        QString text;
        bool operator==(const Other&) const = default;
    };
    using Value = std::variant<String, Array, Table, Other>;

    explicit TOMLValue(Value value) : m_value(std::move(value)) {}

    Value m_value = Table{};
};
