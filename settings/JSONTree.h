#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <variant>
#include <vector>

// An order-keeping JSON value for editing other programs' settings files in place: members stay in source
// order (duplicate keys included) and numbers keep their source text, so printing a tree back changes only
// whitespace and string escapes.
class JSONTree {
public:
    // `bool` is a keyword, so that case is spelled `boolean`.
    enum class Kind { object, array, string, number, boolean, null };

    struct Member;
    using Object = std::vector<Member>;
    using Array = std::vector<JSONTree>;

    // Parsing a value this deep or deeper fails (the root is at depth 0), so hostile nesting cannot exhaust
    // the stack.
    static constexpr int maxDepth = 256;

    JSONTree() = default;   // null
    static JSONTree object(Object members = {});
    static JSONTree array(Array elements = {});
    static JSONTree string(const QString& text);
    static JSONTree number(const QString& sourceText);
    static JSONTree boolean(bool value);
    static JSONTree null();

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    const Object* objectMembers() const { return std::get_if<Object>(&m_value); }
    const Array* arrayElements() const { return std::get_if<Array>(&m_value); }
    std::optional<QString> stringValue() const;
    std::optional<QString> numberText() const;
    std::optional<bool> boolValue() const;

    // The tree, or nothing when the bytes are not accepted; no reason is given.
    static std::optional<JSONTree> parse(const QByteArray& bytes);
    // The leading spaces and tabs of the first line after the first that starts a quoted key, or nothing.
    static std::optional<QString> indentUnit(const QByteArray& bytes);
    // The printed tree as UTF-8: one element per line, indented by the unit times the level, no final line break.
    QByteArray render(const QString& indent, int level = 0) const;
    static QString quote(const QString& text);

    // The value of the last member with the key; nothing for a missing key or a tree that is not an object.
    std::optional<JSONTree> member(const QString& key) const;
    // The last member with the key takes the value in its own place and earlier ones go; a new key is appended.
    void setMember(const QString& key, JSONTree value);
    void removeMember(const QString& key);
    // The texts of an array of strings only.
    std::optional<QStringList> stringArray() const;

    bool operator==(const JSONTree& other) const;

private:
    friend class JSONParser;
    friend class JSONPrinter;
    struct String {
        std::string utf8;
        bool operator==(const String&) const = default;
    };
    struct Number {
        std::string text;
        bool operator==(const Number&) const = default;
    };
    struct Null {
        bool operator==(const Null&) const = default;
    };
    using Value = std::variant<Object, Array, String, Number, bool, Null>;

    explicit JSONTree(Value value) : m_value(std::move(value)) {}
    const JSONTree* findLast(const std::string& key) const;

    Value m_value = Null{};
};

struct JSONTree::Member {
    std::string key;   // UTF-8
    JSONTree value;

    Member() = default;
    Member(const QString& k, JSONTree v) : key(k.toStdString()), value(std::move(v)) {}
    Member(std::string k, JSONTree v) : key(std::move(k)), value(std::move(v)) {}
    QString keyText() const { return QString::fromStdString(key); }
    bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};
