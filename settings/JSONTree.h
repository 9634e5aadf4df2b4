#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// An order-keeping JSON value for editing other programs' settings files in place: members stay in source
// order (duplicate keys included) and numbers keep their source text, so printing a tree back changes only
// whitespace and string escapes. A parsed tree keeps the bytes it was read from: its texts point into them and
// its containers live in one arena, so a large file costs few allocations. A copy owns everything it holds.
class JSONTree {
public:
    // `bool` is a keyword, so that case is spelled `boolean`.
    enum class Kind { object, array, string, number, boolean, null };

    // UTF-8 text that either points into the bytes its tree was parsed from or owns a copy. Copying always makes
    // an owned copy, so a copy never depends on the tree it came from.
    class Text {
    public:
        Text() = default;
        explicit Text(std::string_view text) { assignCopy(text); }
        // A text that lives as long as its tree's bytes; `plain` when it holds no quote, backslash or control
        // character, so that printing it needs no escapes.
        static Text borrowed(const char* data, size_t size, bool plain)
        {
            Text t;
            t.m_data = data;
            t.m_size = size | (plain ? plainBit : 0);
            return t;
        }
        Text(const Text& other) { assignCopy(other.view()); }
        Text(Text&& other) noexcept : m_data(std::exchange(other.m_data, "")), m_size(std::exchange(other.m_size, 0)) {}
        Text& operator=(const Text& other)
        {
            Text copy(other);
            swap(copy);
            return *this;
        }
        Text& operator=(Text&& other) noexcept
        {
            Text moved(std::move(other));
            swap(moved);
            return *this;
        }
        ~Text()
        {
            if (m_size & ownedBit)
                delete[] m_data;
        }

        std::string_view view() const { return {m_data, static_cast<size_t>(m_size & ~(ownedBit | plainBit))}; }
        bool knownPlain() const { return (m_size & plainBit) != 0; }
        bool operator==(const Text& other) const { return view() == other.view(); }

    private:
        static constexpr std::uint64_t ownedBit = std::uint64_t(1) << 63;
        static constexpr std::uint64_t plainBit = std::uint64_t(1) << 62;
        void assignCopy(std::string_view text)
        {
            if (text.empty())
                return;
            char* copy = new char[text.size()];
            std::char_traits<char>::copy(copy, text.data(), text.size());
            m_data = copy;
            m_size = text.size() | ownedBit;
        }
        void swap(Text& other) noexcept
        {
            std::swap(m_data, other.m_data);
            std::swap(m_size, other.m_size);
        }

        const char* m_data = "";
        std::uint64_t m_size = 0;   // the two high bits mark an owned copy and a known plain text
    };

    struct Member;
    using Object = std::pmr::vector<Member>;
    using Array = std::pmr::vector<JSONTree>;

    // Parsing a value this deep or deeper fails (the root is at depth 0), so hostile nesting cannot exhaust
    // the stack.
    static constexpr int maxDepth = 256;

    JSONTree() = default;   // null
    JSONTree(const JSONTree& other) : m_value(other.m_value) {}
    JSONTree(JSONTree&& other) noexcept
        : m_storage(std::exchange(other.m_storage, nullptr)), m_value(std::move(other.m_value))
    {
    }
    JSONTree& operator=(const JSONTree& other);
    JSONTree& operator=(JSONTree&& other) noexcept;
    ~JSONTree();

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
    // What parse(bytes)->member(key) gives, without building the rest of the tree. The whole text is still
    // checked: `accepted` is false exactly when parse() refuses the bytes.
    struct MemberLookup;
    static MemberLookup parseMember(const QByteArray& bytes, const QString& key);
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
    struct Storage;
    struct String {
        Text utf8;
        bool operator==(const String&) const = default;
    };
    struct Number {
        Text text;
        bool operator==(const Number&) const = default;
    };
    struct Null {
        bool operator==(const Null&) const = default;
    };
    using Value = std::variant<Object, Array, String, Number, bool, Null>;

    explicit JSONTree(Value value) : m_value(std::move(value)) {}
    const JSONTree* findLast(std::string_view key) const;
    static void release(Storage* storage);

    // Declared first so that it goes last: the value's containers and texts may live in it.
    Storage* m_storage = nullptr;
    Value m_value = Null{};
};

struct JSONTree::Member {
    Text key;   // UTF-8
    JSONTree value;

    Member() = default;
    Member(const QString& k, JSONTree v) : key(k.toUtf8().toStdString()), value(std::move(v)) {}
    Member(Text k, JSONTree v) : key(std::move(k)), value(std::move(v)) {}
    QString keyText() const { return QString::fromUtf8(key.view().data(), static_cast<qsizetype>(key.view().size())); }
    bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

struct JSONTree::MemberLookup {
    bool accepted = false;
    std::optional<JSONTree> value;
};
