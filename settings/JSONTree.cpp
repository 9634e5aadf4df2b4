#include "settings/JSONTree.h"

#include "settings/Utf8.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "the string scan reads the first byte from the low end");

namespace {

// Large buffers are touched once from end to end right after they are made, so most of the time spent on them
// would go to faulting in 4 KiB pages one by one: ask for huge pages where the system gives them on request.
constexpr size_t hugePageSize = 2 * 1024 * 1024;

void preferHugePages(void* data, size_t size)
{
#ifdef MADV_HUGEPAGE
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + hugePageSize - 1) & ~(hugePageSize - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(hugePageSize - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);   // only a hint: failure is fine
#else
    (void)data;
    (void)size;
#endif
}

// Where a parse arena gets its blocks: from the heap, with the hint above for the large ones.
class ArenaBlocks final : public std::pmr::memory_resource {
    void* do_allocate(size_t bytes, size_t alignment) override
    {
        void* block = ::operator new(bytes, std::align_val_t(alignment));
        if (bytes >= 2 * hugePageSize)
            preferHugePages(block, bytes);
        return block;
    }
    void do_deallocate(void* block, size_t, size_t alignment) override
    {
        ::operator delete(block, std::align_val_t(alignment));
    }
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

ArenaBlocks arenaBlocks;

} // namespace

// What a parsed tree points into: the bytes it was read from, and an arena for its containers and for the texts
// that had escapes. Shared by reference count, so a parsed value moved into another tree keeps it alive.
struct JSONTree::Storage {
    explicit Storage(const QByteArray& bytes)
        // A plain array shares the caller's bytes; one over borrowed memory is copied, since that memory may go.
        : input(bytes.capacity() >= bytes.size() ? bytes : QByteArray(bytes.constData(), bytes.size())),
          // A tree takes about twice its text's size, so one block is usually enough.
          arena(static_cast<size_t>(std::max<qsizetype>(2 * bytes.size(), 4096)), &arenaBlocks)
    {
    }
    std::atomic<long> references{1};
    // Set when the root is changed: from then on the tree may hold memory of its own.
    bool changed = false;
    QByteArray input;
    std::pmr::monotonic_buffer_resource arena;
};

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Nonzero when a byte of the word is a quote, a backslash or a control character. The lowest marked byte is
// always a real one (a borrow only starts at a matching byte), so it gives the end of a plain run.
std::uint64_t stringStops(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    const std::uint64_t stops = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)
                                | ((word - ones * 0x20) & ~word);
    return stops & highs;
}

// The first byte at or after p that ends a plain run of string text (a quote, a backslash, a control character
// or the end), and whether a byte of 0x80 or above came before it.
const char* plainRunEnd(const char* p, const char* end, bool& sawHighByte)
{
    unsigned high = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl);
        const auto stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control)));
        const auto highs = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (stops != 0) {
            const int at = std::countr_zero(stops);
            sawHighByte = sawHighByte || high != 0 || (highs & ((1u << at) - 1)) != 0;
            return p + at;
        }
        high |= highs;
        p += 16;
    }
#endif
    std::uint64_t highBits = 0;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t stops = stringStops(word);
        if (stops != 0) {
            const int at = std::countr_zero(stops) / 8;
            highBits |= at == 0 ? 0 : word & (~std::uint64_t(0) >> (64 - 8 * at));
            p += at;
            sawHighByte = sawHighByte || high != 0 || (highBits & 0x8080808080808080ULL) != 0;
            return p;
        }
        highBits |= word;
        p += 8;
    }
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20)
            break;
        highBits |= c;
        ++p;
    }
    sawHighByte = sawHighByte || high != 0 || (highBits & 0x8080808080808080ULL) != 0;
    return p;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// Reads one JSON text strictly (RFC 8259 with a depth limit, lone surrogates and malformed UTF-8 refused).
// The position only moves forward; the first fault ends the parse. Values are built only where asked: a
// value read with no place to go is checked just as strictly and then forgotten.
class JSONParser {
public:
    // One buffer per depth from the start: a nested container must not move the buffer its parent is filling.
    JSONParser(const char* begin, const char* end, JSONTree::Storage* storage)
        : m_p(begin), m_end(end), m_arena(&storage->arena), m_objectScratch(JSONTree::maxDepth),
          m_arrayScratch(JSONTree::maxDepth)
    {
    }

    bool skipByteOrderMarkAndWhitespace()
    {
        if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0)
            m_p += 3;
        skipWhitespace();
        return m_p < m_end;
    }

    bool parseDocument(JSONTree& out)
    {
        skipByteOrderMarkAndWhitespace();
        return parseValue(&out, 0) && atEnd();
    }

    // The root's members are read one by one: only the value of one with the key is built, the last one kept.
    bool parseDocumentMember(std::string_view key, std::optional<JSONTree>& found)
    {
        if (!skipByteOrderMarkAndWhitespace())
            return false;
        if (*m_p != '{')
            return parseValue(nullptr, 0) && atEnd();
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return atEnd();
        }
        for (;;) {
            if (m_p == m_end || *m_p != '"')
                return false;
            JSONTree::Text name;
            if (!parseString(&name))
                return false;
            if (!parseColon())
                return false;
            if (name.view() == key) {
                found.emplace();
                if (!parseValue(&*found, 1))
                    return false;
            } else if (!parseValue(nullptr, 1)) {
                return false;
            }
            const int next = parseSeparator('}');
            if (next < 0)
                return false;
            if (next == 0)
                return atEnd();
        }
    }

private:
    bool atEnd()
    {
        skipWhitespace();
        return m_p == m_end;
    }

    void skipWhitespace()
    {
        // Indentation comes in long runs of spaces: step over them many at a time.
        while (m_p < m_end && isWhitespace(*m_p)) {
            ++m_p;
#if defined(__SSE2__)
            const __m128i space = _mm_set1_epi8(' ');
            while (m_end - m_p >= 16) {
                const auto spaces = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p)), space)));
                if (spaces != 0xFFFF) {
                    m_p += std::countr_one(spaces);
                    break;
                }
                m_p += 16;
            }
#endif
            while (m_end - m_p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, m_p, 8);
                if (word != 0x2020202020202020ULL)
                    break;
                m_p += 8;
            }
        }
    }

    bool parseColon()
    {
        skipWhitespace();
        if (m_p == m_end || *m_p != ':')
            return false;
        ++m_p;
        skipWhitespace();
        return true;
    }

    // After a value in a container: 1 for a comma (the whitespace after it skipped), 0 for the closing bracket,
    // -1 for anything else.
    int parseSeparator(char closing)
    {
        skipWhitespace();
        if (m_p == m_end)
            return -1;
        if (*m_p == closing) {
            ++m_p;
            return 0;
        }
        if (*m_p != ',')
            return -1;
        ++m_p;
        skipWhitespace();
        return 1;
    }

    bool literal(const char* word, size_t length)
    {
        if (static_cast<size_t>(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0)
            return false;
        m_p += length;
        return true;
    }

    bool parseValue(JSONTree* out, int depth)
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
            return parseString(out ? &out->m_value.emplace<JSONTree::String>().utf8 : nullptr);
        case 't':
            if (out)
                out->m_value = true;
            return literal("true", 4);
        case 'f':
            if (out)
                out->m_value = false;
            return literal("false", 5);
        case 'n':
            if (out)
                out->m_value = JSONTree::Null{};
            return literal("null", 4);
        default:
            return parseNumber(out);
        }
    }

    bool parseObject(JSONTree* out, int depth)
    {
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            if (out)
                out->m_value.emplace<JSONTree::Object>(m_arena);
            return true;
        }
        // Members gather in a buffer kept for this depth, so the tree's own vector is allocated once at its
        // final size instead of growing step by step.
        auto& members = m_objectScratch[static_cast<size_t>(depth)];
        members.clear();
        for (;;) {
            if (m_p == m_end || *m_p != '"')
                return false;
            JSONTree::Member* member = out ? &members.emplace_back() : nullptr;
            if (!parseString(member ? &member->key : nullptr) || !parseColon()
                || !parseValue(member ? &member->value : nullptr, depth + 1))
                return false;
            const int next = parseSeparator('}');
            if (next < 0)
                return false;
            if (next == 0)
                break;
        }
        if (out) {
            out->m_value.emplace<JSONTree::Object>(std::make_move_iterator(members.begin()),
                                                   std::make_move_iterator(members.end()), m_arena);
            members.clear();
        }
        return true;
    }

    bool parseArray(JSONTree* out, int depth)
    {
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            if (out)
                out->m_value.emplace<JSONTree::Array>(m_arena);
            return true;
        }
        auto& elements = m_arrayScratch[static_cast<size_t>(depth)];
        elements.clear();
        for (;;) {
            if (!parseValue(out ? &elements.emplace_back() : nullptr, depth + 1))
                return false;
            const int next = parseSeparator(']');
            if (next < 0)
                return false;
            if (next == 0)
                break;
        }
        if (out) {
            out->m_value.emplace<JSONTree::Array>(std::make_move_iterator(elements.begin()),
                                                  std::make_move_iterator(elements.end()), m_arena);
            elements.clear();
        }
        return true;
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

    // A string without escapes is a slice of the input; one with escapes is decoded into the arena. Raw runs
    // are checked as UTF-8 one by one: an escape always produces whole scalars, so a sequence cut by an escape
    // is malformed either way.
    bool parseString(JSONTree::Text* out)
    {
        ++m_p;
        const char* start = m_p;
        bool decoding = false;
        for (;;) {
            const char* run = m_p;
            bool sawHighByte = false;
            m_p = plainRunEnd(m_p, m_end, sawHighByte);
            if (sawHighByte && !utf8::isValid(run, static_cast<size_t>(m_p - run)))
                return false;
            if (m_p == m_end)
                return false;
            const char c = *m_p++;
            if (c == '"') {
                if (!out)
                    return true;
                if (!decoding) {
                    *out = JSONTree::Text::borrowed(start, static_cast<size_t>(m_p - 1 - start), true);
                    return true;
                }
                m_decoded.append(run, static_cast<size_t>(m_p - 1 - run));
                auto* copy = static_cast<char*>(m_arena->allocate(std::max<size_t>(m_decoded.size(), 1), 1));
                std::memcpy(copy, m_decoded.data(), m_decoded.size());
                *out = JSONTree::Text::borrowed(copy, m_decoded.size(), false);
                return true;
            }
            if (c != '\\')
                return false;   // a raw control character
            if (out) {
                if (!decoding) {
                    decoding = true;
                    m_decoded.assign(start, run);
                }
                m_decoded.append(run, static_cast<size_t>(m_p - 1 - run));
            }
            if (!parseEscape(out ? &m_decoded : nullptr))
                return false;
        }
    }

    bool parseEscape(std::string* out)
    {
        if (m_p == m_end)
            return false;
        char decoded;
        switch (*m_p++) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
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
            if (out)
                utf8::append(*out, unit);
            return true;
        }
        default:
            return false;
        }
        if (out)
            *out += decoded;
        return true;
    }

    bool parseNumber(JSONTree* out)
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
        if (out)
            out->m_value = JSONTree::Number{JSONTree::Text::borrowed(start, static_cast<size_t>(m_p - start), true)};
        return true;
    }

    const char* m_p;
    const char* m_end;
    std::pmr::memory_resource* m_arena;
    std::vector<std::vector<JSONTree::Member>> m_objectScratch;
    std::vector<std::vector<JSONTree>> m_arrayScratch;
    std::string m_decoded;
};

namespace {

// The escaped form of each byte in a printed string: 0 for a byte written as it is, else the escape's length.
struct EscapeTable {
    unsigned char length[256] = {};
    char text[256][6] = {};
    constexpr EscapeTable()
    {
        constexpr char digits[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) {
            length[c] = 6;
            const char escaped[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
            for (int i = 0; i < 6; ++i)
                text[c][i] = escaped[i];
        }
        const struct {
            unsigned char byte;
            char letter;
        } shortForms[] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}, {'"', '"'}, {'\\', '\\'}};
        for (const auto& form : shortForms) {
            length[form.byte] = 2;
            text[form.byte][0] = '\\';
            text[form.byte][1] = form.letter;
        }
    }
};
constexpr EscapeTable escapes;

// The number of bytes the quoted form of a text takes.
size_t quotedSize(const JSONTree::Text& t)
{
    const std::string_view text = t.view();
    size_t size = text.size() + 2;
    if (t.knownPlain())
        return size;
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        bool sawHighByte = false;
        p = plainRunEnd(p, end, sawHighByte);
        if (p == end)
            return size;
        size += escapes.length[static_cast<unsigned char>(*p++)] - 1;
    }
}

} // namespace

// Prints a tree in the one fixed layout settings files are written back with: the size is measured first, so
// the output is one buffer allocated once, filled by block copies.
class JSONPrinter {
public:
    JSONPrinter(const QString& indent, int level) : m_unit(indent.toUtf8().toStdString()), m_level(level) {}

    QByteArray print(const JSONTree& tree)
    {
        int deepest = m_level;
        const size_t size = measure(tree, m_level, deepest);
        m_indentation.reserve(m_unit.size() * static_cast<size_t>(deepest));
        for (int i = 0; i < deepest; ++i)
            m_indentation += m_unit;
        QByteArray out(static_cast<qsizetype>(size), Qt::Uninitialized);
        if (size >= 2 * hugePageSize)
            preferHugePages(out.data(), size);
        m_out = out.data();
        write(tree, m_level);
        Q_ASSERT(m_out == out.data() + out.size());
        return out;
    }

    static QByteArray quoted(const JSONTree::Text& text)
    {
        QByteArray out(static_cast<qsizetype>(quotedSize(text)), Qt::Uninitialized);
        char* p = out.data();
        writeQuoted(p, text);
        return out;
    }

private:
    size_t measure(const JSONTree& tree, int level, int& deepest) const
    {
        switch (tree.kind()) {
        case JSONTree::Kind::object: {
            const auto& members = std::get<JSONTree::Object>(tree.m_value);
            if (members.empty())
                return 2;
            deepest = std::max(deepest, level + 1);
            // "{" newline, per member the indentation, key, ": " and value, ",\n" between, newline, indentation, "}"
            size_t size = 4 + m_unit.size() * static_cast<size_t>(level) + (members.size() - 1) * 2
                          + members.size() * (m_unit.size() * static_cast<size_t>(level + 1) + 2);
            for (const auto& member : members)
                size += quotedSize(member.key) + measure(member.value, level + 1, deepest);
            return size;
        }
        case JSONTree::Kind::array: {
            const auto& elements = std::get<JSONTree::Array>(tree.m_value);
            if (elements.empty())
                return 2;
            deepest = std::max(deepest, level + 1);
            size_t size = 4 + m_unit.size() * static_cast<size_t>(level) + (elements.size() - 1) * 2
                          + elements.size() * m_unit.size() * static_cast<size_t>(level + 1);
            for (const auto& element : elements)
                size += measure(element, level + 1, deepest);
            return size;
        }
        case JSONTree::Kind::string:
            return quotedSize(std::get<JSONTree::String>(tree.m_value).utf8);
        case JSONTree::Kind::number:
            return std::get<JSONTree::Number>(tree.m_value).text.view().size();
        case JSONTree::Kind::boolean:
            return std::get<bool>(tree.m_value) ? 4 : 5;
        case JSONTree::Kind::null:
            return 4;
        }
        return 0;
    }

    void write(const JSONTree& tree, int level)
    {
        switch (tree.kind()) {
        case JSONTree::Kind::object: {
            const auto& members = std::get<JSONTree::Object>(tree.m_value);
            if (members.empty())
                return put("{}");
            put("{\n");
            for (size_t i = 0; i < members.size(); ++i) {
                if (i > 0)
                    put(",\n");
                indent(level + 1);
                writeQuoted(m_out, members[i].key);
                put(": ");
                write(members[i].value, level + 1);
            }
            put("\n");
            indent(level);
            return put("}");
        }
        case JSONTree::Kind::array: {
            const auto& elements = std::get<JSONTree::Array>(tree.m_value);
            if (elements.empty())
                return put("[]");
            put("[\n");
            for (size_t i = 0; i < elements.size(); ++i) {
                if (i > 0)
                    put(",\n");
                indent(level + 1);
                write(elements[i], level + 1);
            }
            put("\n");
            indent(level);
            return put("]");
        }
        case JSONTree::Kind::string:
            return writeQuoted(m_out, std::get<JSONTree::String>(tree.m_value).utf8);
        case JSONTree::Kind::number:
            return put(std::get<JSONTree::Number>(tree.m_value).text.view());
        case JSONTree::Kind::boolean:
            return put(std::get<bool>(tree.m_value) ? "true" : "false");
        case JSONTree::Kind::null:
            return put("null");
        }
    }

    static void writeQuoted(char*& out, const JSONTree::Text& t)
    {
        const std::string_view text = t.view();
        *out++ = '"';
        if (t.knownPlain()) {
            std::memcpy(out, text.data(), text.size());
            out += text.size();
            *out++ = '"';
            return;
        }
        const char* p = text.data();
        const char* end = p + text.size();
        for (;;) {
            const char* run = p;
            bool sawHighByte = false;
            p = plainRunEnd(p, end, sawHighByte);
            std::memcpy(out, run, static_cast<size_t>(p - run));
            out += p - run;
            if (p == end)
                break;
            const auto c = static_cast<unsigned char>(*p++);
            std::memcpy(out, escapes.text[c], escapes.length[c]);
            out += escapes.length[c];
        }
        *out++ = '"';
    }

    void put(std::string_view text)
    {
        std::memcpy(m_out, text.data(), text.size());
        m_out += text.size();
    }

    void indent(int level) { put(std::string_view(m_indentation).substr(0, m_unit.size() * static_cast<size_t>(level))); }

    std::string m_unit;
    int m_level;
    std::string m_indentation;   // the unit as many times as the deepest line needs
    char* m_out = nullptr;
};

void JSONTree::release(Storage* storage)
{
    if (storage && storage->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete storage;
}

JSONTree& JSONTree::operator=(const JSONTree& other)
{
    if (this != &other) {
        JSONTree copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JSONTree& JSONTree::operator=(JSONTree&& other) noexcept
{
    if (this == &other)
        return *this;
    // Containers always move with their own allocator (a move into an existing container of another arena
    // would copy elements into memory that may be released), and the old value goes while what it may live in
    // still exists. Taken out first, the incoming value may even be part of the old one.
    Value incoming(std::move(other.m_value));
    Storage* incomingStorage = std::exchange(other.m_storage, nullptr);
    m_value.emplace<Null>();
    release(std::exchange(m_storage, incomingStorage));
    m_value = std::move(incoming);
    return *this;
}

JSONTree::~JSONTree()
{
    if (m_storage && !m_storage->changed) {
        // Everything below an unchanged parsed root lives in its arena or its bytes, and owns nothing else: the
        // value is left without running its destructors, and the arena goes with the storage.
        new (&m_value) Value(Null{});
    } else {
        m_value.emplace<Null>();
    }
    release(m_storage);
}

JSONTree JSONTree::object(Object members) { return JSONTree(Value(std::move(members))); }
JSONTree JSONTree::array(Array elements) { return JSONTree(Value(std::move(elements))); }
JSONTree JSONTree::string(const QString& text) { return JSONTree(Value(String{Text(text.toUtf8().toStdString())})); }
JSONTree JSONTree::number(const QString& sourceText)
{
    return JSONTree(Value(Number{Text(sourceText.toUtf8().toStdString())}));
}
JSONTree JSONTree::boolean(bool value) { return JSONTree(Value(value)); }
JSONTree JSONTree::null() { return JSONTree(Value(Null{})); }

namespace {
QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
} // namespace

std::optional<QString> JSONTree::stringValue() const
{
    if (const auto* s = std::get_if<String>(&m_value))
        return toQString(s->utf8.view());
    return std::nullopt;
}

std::optional<QString> JSONTree::numberText() const
{
    if (const auto* n = std::get_if<Number>(&m_value))
        return toQString(n->text.view());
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
    auto* storage = new Storage(bytes);
    JSONTree tree;
    tree.m_storage = storage;
    JSONParser parser(storage->input.constData(), storage->input.constData() + storage->input.size(), storage);
    if (!parser.parseDocument(tree))
        return std::nullopt;
    return tree;
}

JSONTree::MemberLookup JSONTree::parseMember(const QByteArray& bytes, const QString& key)
{
    auto* storage = new Storage(bytes);
    JSONTree keeper;   // holds the storage until the found value has its own reference
    keeper.m_storage = storage;
    JSONParser parser(storage->input.constData(), storage->input.constData() + storage->input.size(), storage);
    MemberLookup lookup;
    const std::string name = key.toUtf8().toStdString();
    if (!parser.parseDocumentMember(name, lookup.value)) {
        lookup.value.reset();
        return lookup;
    }
    lookup.accepted = true;
    if (lookup.value) {
        storage->references.fetch_add(1, std::memory_order_relaxed);
        lookup.value->m_storage = storage;
    }
    return lookup;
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

QByteArray JSONTree::render(const QString& indent, int level) const { return JSONPrinter(indent, level).print(*this); }

QString JSONTree::quote(const QString& text)
{
    return QString::fromUtf8(JSONPrinter::quoted(Text(text.toUtf8().toStdString())));
}

const JSONTree* JSONTree::findLast(std::string_view key) const
{
    const auto* members = objectMembers();
    if (!members)
        return nullptr;
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
        if (it->key.view() == key)
            return &it->value;
    }
    return nullptr;
}

std::optional<JSONTree> JSONTree::member(const QString& key) const
{
    if (const JSONTree* found = findLast(key.toUtf8().toStdString()))
        return *found;
    return std::nullopt;
}

void JSONTree::setMember(const QString& key, JSONTree value)
{
    auto* members = std::get_if<Object>(&m_value);
    if (!members)
        return;
    if (m_storage)
        m_storage->changed = true;
    const std::string k = key.toUtf8().toStdString();
    auto last = std::find_if(members->rbegin(), members->rend(), [&](const Member& m) { return m.key.view() == k; });
    if (last == members->rend()) {
        members->emplace_back(Text(k), std::move(value));
        return;
    }
    last->value = std::move(value);
    const auto lastPosition = std::prev(last.base());
    members->erase(std::remove_if(members->begin(), lastPosition, [&](const Member& m) { return m.key.view() == k; }),
                   lastPosition);
}

void JSONTree::removeMember(const QString& key)
{
    auto* members = std::get_if<Object>(&m_value);
    if (!members)
        return;
    if (m_storage)
        m_storage->changed = true;
    const std::string k = key.toUtf8().toStdString();
    std::erase_if(*members, [&](const Member& m) { return m.key.view() == k; });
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
        texts.append(toQString(s->utf8.view()));
    }
    return texts;
}

bool JSONTree::operator==(const JSONTree& other) const { return m_value == other.m_value; }
