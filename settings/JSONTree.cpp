#include "settings/JSONTree.h"

#include "settings/Utf8.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

static_assert(std::endian::native == std::endian::little, "the string scan reads the first byte from the low end");

// Reads one JSON text strictly (RFC 8259 with a depth limit, lone surrogates and malformed UTF-8 refused).
// The position only moves forward; the first fault ends the parse.
class JSONParser {
public:
    // One buffer per depth from the start: a nested container must not move the buffer its parent is filling.
    JSONParser(const char* begin, const char* end)
        : m_p(begin), m_end(end), m_objectScratch(JSONTree::maxDepth), m_arrayScratch(JSONTree::maxDepth)
    {
    }

    bool parseDocument(JSONTree& out)
    {
        if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0)
            m_p += 3;
        skipWhitespace();
        if (!parseValue(out, 0))
            return false;
        skipWhitespace();
        return m_p == m_end;
    }

private:
    static bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    void skipWhitespace()
    {
        // Indentation comes in long runs of spaces: step over them eight at a time.
        while (m_p < m_end && isWhitespace(*m_p)) {
            ++m_p;
            while (m_end - m_p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, m_p, 8);
                if (word != 0x2020202020202020ULL)
                    break;
                m_p += 8;
            }
        }
    }

    // Nonzero when a byte of the word is a quote, a backslash or a control character. The lowest marked byte
    // is always a real one (a borrow only starts at a matching byte), so it gives the end of a plain run.
    static std::uint64_t stringStops(std::uint64_t word)
    {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        const std::uint64_t quote = word ^ (ones * '"');
        const std::uint64_t backslash = word ^ (ones * '\\');
        const std::uint64_t stops = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)
                                    | ((word - ones * 0x20) & ~word);
        return stops & highs;
    }

    bool literal(const char* word, size_t length)
    {
        if (static_cast<size_t>(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0)
            return false;
        m_p += length;
        return true;
    }

    bool parseValue(JSONTree& out, int depth)
    {
        // Checked before any recursion, so the limit also bounds the stack.
        if (depth >= JSONTree::maxDepth || m_p == m_end)
            return false;
        switch (*m_p) {
        case '{':
            return parseObject(out, depth);
        case '[':
            return parseArray(out, depth);
        case '"':
            return parseString(out.m_value.emplace<JSONTree::String>().utf8);
        case 't':
            out.m_value = true;
            return literal("true", 4);
        case 'f':
            out.m_value = false;
            return literal("false", 5);
        case 'n':
            out.m_value = JSONTree::Null{};
            return literal("null", 4);
        default:
            return parseNumber(out);
        }
    }

    bool parseObject(JSONTree& out, int depth)
    {
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            out.m_value.emplace<JSONTree::Object>();
            return true;
        }
        // Members gather in a buffer kept for this depth, so the tree's own vector is allocated once at its
        // final size instead of growing step by step.
        auto& members = m_objectScratch[static_cast<size_t>(depth)];
        members.clear();
        for (;;) {
            if (m_p == m_end || *m_p != '"')
                return false;
            JSONTree::Member& member = members.emplace_back();
            if (!parseString(member.key))
                return false;
            skipWhitespace();
            if (m_p == m_end || *m_p != ':')
                return false;
            ++m_p;
            skipWhitespace();
            if (!parseValue(member.value, depth + 1))
                return false;
            skipWhitespace();
            if (m_p == m_end)
                return false;
            if (*m_p == '}') {
                ++m_p;
                out.m_value.emplace<JSONTree::Object>(std::make_move_iterator(members.begin()),
                                                      std::make_move_iterator(members.end()));
                members.clear();
                return true;
            }
            if (*m_p != ',')
                return false;
            ++m_p;
            skipWhitespace();
        }
    }

    bool parseArray(JSONTree& out, int depth)
    {
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            out.m_value.emplace<JSONTree::Array>();
            return true;
        }
        auto& elements = m_arrayScratch[static_cast<size_t>(depth)];
        elements.clear();
        for (;;) {
            if (!parseValue(elements.emplace_back(), depth + 1))
                return false;
            skipWhitespace();
            if (m_p == m_end)
                return false;
            if (*m_p == ']') {
                ++m_p;
                out.m_value.emplace<JSONTree::Array>(std::make_move_iterator(elements.begin()),
                                                     std::make_move_iterator(elements.end()));
                elements.clear();
                return true;
            }
            if (*m_p != ',')
                return false;
            ++m_p;
            skipWhitespace();
        }
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool hex4(char32_t& value)
    {
        if (m_end - m_p < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_p[i]);
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<char32_t>(digit);
        }
        m_p += 4;
        return true;
    }

    // Raw runs are checked as UTF-8 one by one: an escape always produces whole scalars, so a sequence cut by
    // an escape is malformed either way.
    bool parseString(std::string& out)
    {
        ++m_p;
        for (;;) {
            const char* run = m_p;
            std::uint64_t highBits = 0;
            while (m_end - m_p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, m_p, 8);
                const std::uint64_t stops = stringStops(word);
                // May include bytes past the stop; that only costs a needless check of the run.
                highBits |= word;
                if (stops != 0) {
                    m_p += std::countr_zero(stops) / 8;
                    break;
                }
                m_p += 8;
            }
            while (m_p < m_end) {
                const auto c = static_cast<unsigned char>(*m_p);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                highBits |= c;
                ++m_p;
            }
            if (m_p > run) {
                if ((highBits & 0x8080808080808080ULL) != 0 && !utf8::isValid(run, static_cast<size_t>(m_p - run)))
                    return false;
                out.append(run, static_cast<size_t>(m_p - run));
            }
            if (m_p == m_end)
                return false;
            const char c = *m_p++;
            if (c == '"')
                return true;
            if (c != '\\')
                return false;   // a raw control character
            if (m_p == m_end)
                return false;
            switch (*m_p++) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t unit = 0;
                if (!hex4(unit))
                    return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    char32_t low = 0;
                    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                        return false;
                    m_p += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8::append(out, unit);
                break;
            }
            default:
                return false;
            }
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool parseNumber(JSONTree& out)
    {
        const char* start = m_p;
        if (m_p < m_end && *m_p == '-')
            ++m_p;
        if (m_p == m_end)
            return false;
        if (*m_p == '0') {
            ++m_p;
        } else if (*m_p >= '1' && *m_p <= '9') {
            while (m_p < m_end && isDigit(*m_p))
                ++m_p;
        } else {
            return false;
        }
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (m_p == m_end || !isDigit(*m_p))
                return false;
            while (m_p < m_end && isDigit(*m_p))
                ++m_p;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !isDigit(*m_p))
                return false;
            while (m_p < m_end && isDigit(*m_p))
                ++m_p;
        }
        out.m_value = JSONTree::Number{std::string(start, m_p)};
        return true;
    }

    const char* m_p;
    const char* m_end;
    std::vector<JSONTree::Object> m_objectScratch;
    std::vector<JSONTree::Array> m_arrayScratch;
};

// Prints a tree in the one fixed layout settings files are written back with.
class JSONPrinter {
public:
    explicit JSONPrinter(const QString& indent) : m_unit(indent.toStdString()) {}

    void print(const JSONTree& tree, int level)
    {
        switch (tree.kind()) {
        case JSONTree::Kind::object: {
            const auto& members = std::get<JSONTree::Object>(tree.m_value);
            if (members.empty()) {
                m_out += "{}";
                return;
            }
            m_out += "{\n";
            for (size_t i = 0; i < members.size(); ++i) {
                if (i > 0)
                    m_out += ",\n";
                indent(level + 1);
                quote(members[i].key);
                m_out += ": ";
                print(members[i].value, level + 1);
            }
            m_out += '\n';
            indent(level);
            m_out += '}';
            return;
        }
        case JSONTree::Kind::array: {
            const auto& elements = std::get<JSONTree::Array>(tree.m_value);
            if (elements.empty()) {
                m_out += "[]";
                return;
            }
            m_out += "[\n";
            for (size_t i = 0; i < elements.size(); ++i) {
                if (i > 0)
                    m_out += ",\n";
                indent(level + 1);
                print(elements[i], level + 1);
            }
            m_out += '\n';
            indent(level);
            m_out += ']';
            return;
        }
        case JSONTree::Kind::string:
            quote(std::get<JSONTree::String>(tree.m_value).utf8);
            return;
        case JSONTree::Kind::number:
            m_out += std::get<JSONTree::Number>(tree.m_value).text;
            return;
        case JSONTree::Kind::boolean:
            m_out += std::get<bool>(tree.m_value) ? "true" : "false";
            return;
        case JSONTree::Kind::null:
            m_out += "null";
            return;
        }
    }

    void quote(const std::string& text)
    {
        m_out += '"';
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const char* run = p;
            while (p < end) {
                const auto c = static_cast<unsigned char>(*p);
                if (c < 0x20 || c == '"' || c == '\\')
                    break;
                ++p;
            }
            m_out.append(run, static_cast<size_t>(p - run));
            if (p == end)
                break;
            const auto c = static_cast<unsigned char>(*p++);
            switch (c) {
            case '\b': m_out += "\\b"; break;
            case '\t': m_out += "\\t"; break;
            case '\n': m_out += "\\n"; break;
            case '\f': m_out += "\\f"; break;
            case '\r': m_out += "\\r"; break;
            case '"': m_out += "\\\""; break;
            case '\\': m_out += "\\\\"; break;
            default: {
                static constexpr char digits[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
                m_out.append(escaped, sizeof escaped);
            }
            }
        }
        m_out += '"';
    }

    std::string& output() { return m_out; }

private:
    void indent(int level)
    {
        for (int i = 0; i < level; ++i)
            m_out += m_unit;
    }

    std::string m_unit;
    std::string m_out;
};

JSONTree JSONTree::object(Object members) { return JSONTree(Value(std::move(members))); }
JSONTree JSONTree::array(Array elements) { return JSONTree(Value(std::move(elements))); }
JSONTree JSONTree::string(const QString& text) { return JSONTree(Value(String{text.toStdString()})); }
JSONTree JSONTree::number(const QString& sourceText) { return JSONTree(Value(Number{sourceText.toStdString()})); }
JSONTree JSONTree::boolean(bool value) { return JSONTree(Value(value)); }
JSONTree JSONTree::null() { return JSONTree(Value(Null{})); }

std::optional<QString> JSONTree::stringValue() const
{
    if (const auto* s = std::get_if<String>(&m_value))
        return QString::fromStdString(s->utf8);
    return std::nullopt;
}

std::optional<QString> JSONTree::numberText() const
{
    if (const auto* n = std::get_if<Number>(&m_value))
        return QString::fromStdString(n->text);
    return std::nullopt;
}

std::optional<bool> JSONTree::boolValue() const
{
    if (const auto* b = std::get_if<bool>(&m_value))
        return *b;
    return std::nullopt;
}

std::optional<JSONTree> JSONTree::parse(const QByteArray& bytes)
{
    JSONTree tree;
    JSONParser parser(bytes.constData(), bytes.constData() + bytes.size());
    if (!parser.parseDocument(tree))
        return std::nullopt;
    return tree;
}

std::optional<QString> JSONTree::indentUnit(const QByteArray& bytes)
{
    const char* p = bytes.constData();
    const char* end = p + bytes.size();
    if (!utf8::isValid(p, static_cast<size_t>(bytes.size())))
        return std::nullopt;
    bool firstSkipped = false;
    while (p < end) {
        const char* lineStart = p;
        size_t breakLength = 0;
        while (p < end && (breakLength = utf8::lineBreakLength(p, end)) == 0)
            ++p;
        const char* lineEnd = p;
        p += breakLength;
        if (lineEnd == lineStart)
            continue;   // empty lines do not count
        if (!firstSkipped) {
            firstSkipped = true;
            continue;
        }
        const char* q = lineStart;
        while (q < lineEnd && (*q == ' ' || *q == '\t'))
            ++q;
        if (q > lineStart && q < lineEnd && *q == '"')
            return QString::fromLatin1(lineStart, q - lineStart);
    }
    return std::nullopt;
}

QByteArray JSONTree::render(const QString& indent, int level) const
{
    JSONPrinter printer(indent);
    printer.print(*this, level);
    return QByteArray::fromStdString(printer.output());
}

QString JSONTree::quote(const QString& text)
{
    JSONPrinter printer(QString{});
    printer.quote(text.toStdString());
    return QString::fromStdString(printer.output());
}

const JSONTree* JSONTree::findLast(const std::string& key) const
{
    const auto* members = objectMembers();
    if (!members)
        return nullptr;
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
        if (it->key == key)
            return &it->value;
    }
    return nullptr;
}

std::optional<JSONTree> JSONTree::member(const QString& key) const
{
    if (const JSONTree* found = findLast(key.toStdString()))
        return *found;
    return std::nullopt;
}

void JSONTree::setMember(const QString& key, JSONTree value)
{
    auto* members = std::get_if<Object>(&m_value);
    if (!members)
        return;
    const std::string k = key.toStdString();
    auto last = std::find_if(members->rbegin(), members->rend(), [&](const Member& m) { return m.key == k; });
    if (last == members->rend()) {
        members->emplace_back(k, std::move(value));
        return;
    }
    last->value = std::move(value);
    const auto lastPosition = std::prev(last.base());
    members->erase(std::remove_if(members->begin(), lastPosition, [&](const Member& m) { return m.key == k; }),
                   lastPosition);
}

void JSONTree::removeMember(const QString& key)
{
    auto* members = std::get_if<Object>(&m_value);
    if (!members)
        return;
    const std::string k = key.toStdString();
    std::erase_if(*members, [&](const Member& m) { return m.key == k; });
}

std::optional<QStringList> JSONTree::stringArray() const
{
    const auto* elements = arrayElements();
    if (!elements)
        return std::nullopt;
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(elements->size()));
    for (const JSONTree& element : *elements) {
        const auto* s = std::get_if<String>(&element.m_value);
        if (!s)
            return std::nullopt;
        texts.append(QString::fromStdString(s->utf8));
    }
    return texts;
}

bool JSONTree::operator==(const JSONTree& other) const { return m_value == other.m_value; }
