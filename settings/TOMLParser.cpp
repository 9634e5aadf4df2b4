/*
 * Turns TOML text into a tree of tables in one recursive-descent pass over Unicode code points. A
 * statement loop reads headers and key-value lines, the value readers recurse into arrays and
 * inline tables, and a shared insert step places what is kept under its dotted key path. All the
 * readers advance one cursor that never moves back, and the first false any of them returns ends
 * the whole parse.
 */
#include "settings/TOMLParser.h"

#include <QChar>

namespace {

QString fromScalars(const std::u32string& scalars)
{
    return QString::fromUcs4(scalars.data(), static_cast<qsizetype>(scalars.size()));
}

// Beyond ASCII, letters of other scripts count too, so a key such as größe needs no quotes.
bool isBareKeyScalar(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    return QChar::isLetter(c) || QChar::category(c) == QChar::Number_Letter;
}

// Gives -1 for anything but a hex digit. The 0 that peek returns at the end of the text is no
// digit either, so a cut-off escape is refused.
int hexValue(char32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

} // namespace

TOMLParser::TOMLParser(const QString& text)
{
    // One element per code point, so a character outside the basic plane is a single cursor step,
    // not a surrogate pair.
    const QList<uint> scalars = text.toUcs4();
    m_text.assign(scalars.begin(), scalars.end());
    // A byte order mark is an encoding detail, not a bare key.
    if (!m_text.empty() && m_text.front() == 0xFEFF)
        m_pos = 1;
}

// Tables built before an error are dropped with the parser, so a caller never sees part of a
// document.
std::optional<TOMLValue::Table> TOMLParser::parse(const QString& text)
{
    TOMLParser parser(text);
    if (!parser.document())
        return std::nullopt;
    return std::move(parser.m_root);
}

// Leaves the cursor where it is; callers step over the token themselves.
bool TOMLParser::startsWith(const char32_t* token) const
{
    for (size_t i = 0; token[i]; ++i) {
        if (peek(i) != token[i] || m_pos + i >= m_text.size())
            return false;
    }
    return true;
}

void TOMLParser::skipComment()
{
    if (peek() != '#' || atEnd())
        return;
    while (!atEnd() && !isLineBreak(m_text[m_pos]))
        ++m_pos;
}

// Takes a comment as blank but stops at the line break that ends it, so the cursor stays on its
// line.
void TOMLParser::skipBlanks()
{
    for (;;) {
        while (!atEnd() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t'))
            ++m_pos;
        if (atEnd() || m_text[m_pos] != '#')
            return;
        skipComment();
    }
}

// A carriage return and line feed pair needs no special case: it passes as two breaks.
void TOMLParser::skipBlankLines()
{
    for (;;) {
        skipBlanks();
        if (atEnd() || !isLineBreak(m_text[m_pos]))
            return;
        ++m_pos;
    }
}

bool TOMLParser::document()
{
    for (;;) {
        skipBlankLines();
        if (atEnd())
            return true;
        if (m_text[m_pos] == '[') {
            ++m_pos;
            const bool arrayOfTables = !atEnd() && m_text[m_pos] == '[';
            if (arrayOfTables)
                ++m_pos;
            QStringList keys;
            skipBlanks();
            if (!dottedKey(keys))
                return false;
            skipBlanks();
            if (!startsWith(arrayOfTables ? U"]]" : U"]"))
                return false;
            m_pos += arrayOfTables ? 2 : 1;
            if (arrayOfTables) {
                // Its contents are read and checked, never stored.
                m_path.reset();
            } else {
                // Inserted at once, so a header with no keys under it still leaves an empty table
                // behind.
                if (keys.size() > maxDepth || !insert(m_root, keys, TOMLValue::table(), InsertMode::tableHeader))
                    return false;
                m_path = keys;
            }
        } else {
            QStringList keys;
            if (!dottedKey(keys))
                return false;
            skipBlanks();
            if (peek() != '=' || atEnd())
                return false;
            ++m_pos;
            // Keys are relative to the last header: after [a.b], the line c.d = 1 gives a, b, c,
            // d, and its value sits at depth 3.
            const QStringList full = m_path ? *m_path + keys : keys;
            TOMLValue parsed;
            if (full.size() > maxDepth || !value(parsed, static_cast<int>(full.size()) - 1))
                return false;
            if (m_path && !insert(m_root, full, std::move(parsed), InsertMode::value))
                return false;
        }
        // One statement per line.
        while (!atEnd() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t'))
            ++m_pos;
        skipComment();
        // Something other than a comment follows the statement: a = 1 b = 2 fails here at the b.
        if (!atEnd() && !isLineBreak(m_text[m_pos]))
            return false;
    }
}

// Success means at least one key, which insert relies on when it takes the last one. After a dot
// another key must follow, so a trailing dot fails.
bool TOMLParser::dottedKey(QStringList& keys)
{
    for (;;) {
        skipBlanks();
        QString key;
        if (!simpleKey(key))
            return false;
        keys.append(key);
        skipBlanks();
        if (atEnd() || m_text[m_pos] != '.')
            return true;
        ++m_pos;
    }
}

// A quoted key may be empty or hold dots: "a.b".c yields the two keys a.b and c. A bare key needs
// at least one character.
bool TOMLParser::simpleKey(QString& key)
{
    if (atEnd())
        return false;
    if (m_text[m_pos] == '"')
        return basicString(key);
    if (m_text[m_pos] == '\'')
        return literalString(key);
    const size_t start = m_pos;
    while (!atEnd() && isBareKeyScalar(m_text[m_pos]))
        ++m_pos;
    if (m_pos == start)
        return false;
    key = fromScalars(m_text.substr(start, m_pos - start));
    return true;
}

// The depth check comes before any recursion, so every nested array or inline table passes through
// it and the stack use stays bounded.
bool TOMLParser::value(TOMLValue& out, int depth)
{
    skipBlanks();
    if (atEnd() || depth >= maxDepth)
        return false;
    const char32_t c = m_text[m_pos];
    if (c == '"' || c == '\'') {
        QString text;
        if (!(c == '"' ? basicString(text) : literalString(text)))
            return false;
        out = TOMLValue::string(text);
        return true;
    }
    if (c == '[' || c == '{')
        return c == '[' ? array(out, depth) : inlineTable(out, depth);
    // Numbers, booleans and dates are not interpreted: the raw run up to a separator is kept, so
    // in [1, true] the tokens are 1 and true.
    const size_t start = m_pos;
    while (!atEnd()) {
        const char32_t s = m_text[m_pos];
        if (s == ' ' || s == '\t' || s == ',' || s == ']' || s == '}' || s == '#' || isLineBreak(s))
            break;
        ++m_pos;
    }
    if (m_pos == start)
        return false;
    out = TOMLValue::other(fromScalars(m_text.substr(start, m_pos - start)));
    return true;
}

bool TOMLParser::array(TOMLValue& out, int depth)
{
    ++m_pos;
    TOMLValue::Array elements;
    for (;;) {
        skipBlankLines();
        // Checked at the top of each round, so both an empty array and a comma before the closing
        // bracket are accepted.
        if (peek() == ']' && !atEnd()) {
            ++m_pos;
            out = TOMLValue::array(std::move(elements));
            return true;
        }
        if (!value(elements.emplace_back(), depth + 1))
            return false;
        skipBlankLines();
        if (atEnd())
            return false;
        if (m_text[m_pos] == ']') {
            ++m_pos;
            out = TOMLValue::array(std::move(elements));
            return true;
        }
        if (m_text[m_pos] != ',')
            return false;
        ++m_pos;
    }
}

bool TOMLParser::inlineTable(TOMLValue& out, int depth)
{
    ++m_pos;
    TOMLValue::Table table;
    for (;;) {
        skipBlankLines();
        if (peek() == '}' && !atEnd()) {
            ++m_pos;
            out = TOMLValue::table(std::move(table));
            return true;
        }
        QStringList keys;
        if (!dottedKey(keys))
            return false;
        skipBlanks();
        if (peek() != '=' || atEnd())
            return false;
        ++m_pos;
        // Each dotted key adds a level: for x = {b.c = 1}, x is at depth 0 and the 1 at depth 2.
        const int memberDepth = depth + static_cast<int>(keys.size());
        TOMLValue member;
        // Read before the insert, so a key path that is too deep is refused before tables are made
        // for it.
        if (!value(member, memberDepth))
            return false;
        if (!insert(table, keys, std::move(member), InsertMode::value))
            return false;
        skipBlankLines();
        if (atEnd())
            return false;
        if (m_text[m_pos] == '}') {
            ++m_pos;
            out = TOMLValue::table(std::move(table));
            return true;
        }
        if (m_text[m_pos] != ',')
            return false;
        ++m_pos;
    }
}

// Appends the decoded character to the text and leaves the cursor after the escape; an unknown
// letter fails the parse.
bool TOMLParser::escape(std::u32string& out, bool multiLine)
{
    // At the backslash.
    ++m_pos;
    if (atEnd())
        return false;
    const char32_t c = m_text[m_pos++];
    switch (c) {
    case 'b': out += U'\b'; return true;
    case 't': out += U'\t'; return true;
    case 'n': out += U'\n'; return true;
    case 'f': out += U'\f'; return true;
    case 'r': out += U'\r'; return true;
    case '"': out += U'"'; return true;
    case '\\': out += U'\\'; return true;
    case 'u':
    case 'U': {
        const int digits = c == 'u' ? 4 : 8;
        char32_t scalar = 0;
        for (int i = 0; i < digits; ++i) {
            const int digit = hexValue(peek());
            if (atEnd() || digit < 0)
                return false;
            scalar = scalar * 16 + static_cast<char32_t>(digit);
            ++m_pos;
        }
        // Surrogates and numbers above the Unicode range are not characters by themselves.
        if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
            return false;
        out += scalar;
        return true;
    }
    case ' ':
    case '\t':
    case '\n':
    case '\r':
        if (!multiLine)
            return false;
        // A backslash before white space joins lines: all blanks and breaks up to the next visible
        // character vanish, so the text continues there.
        while (!atEnd() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || isLineBreak(m_text[m_pos])))
            ++m_pos;
        return true;
    default:
        return false;
    }
}

bool TOMLParser::basicString(QString& out)
{
    std::u32string text;
    if (startsWith(U"\"\"\"")) {
        m_pos += 3;
        if (peek() == '\n' && !atEnd())
            ++m_pos;
        for (;;) {
            if (atEnd())
                return false;
            if (startsWith(U"\"\"\"")) {
                m_pos += 3;
                out = fromScalars(text);
                return true;
            }
            if (m_text[m_pos] == '\\') {
                if (!escape(text, true))
                    return false;
            } else {
                text += m_text[m_pos++];
            }
        }
    }
    // An empty string lands here as well: its two quotes are not three, so the second one closes
    // it at once.
    ++m_pos;
    for (;;) {
        if (atEnd() || isLineBreak(m_text[m_pos]))
            return false;
        const char32_t c = m_text[m_pos];
        if (c == '"') {
            ++m_pos;
            out = fromScalars(text);
            return true;
        }
        if (c == '\\') {
            if (!escape(text, false))
                return false;
        } else {
            text += c;
            ++m_pos;
        }
    }
}

// Backslashes have no meaning here, so the text is one unbroken slice of the input and needs no
// buffer.
bool TOMLParser::literalString(QString& out)
{
    const bool multiLine = startsWith(U"'''");
    m_pos += multiLine ? 3 : 1;
    if (multiLine && peek() == '\n' && !atEnd())
        ++m_pos;
    const size_t start = m_pos;
    for (;;) {
        if (atEnd())
            return false;
        if (multiLine ? startsWith(U"'''") : m_text[m_pos] == '\'') {
            out = fromScalars(m_text.substr(start, m_pos - start));
            m_pos += multiLine ? 3 : 1;
            return true;
        }
        if (!multiLine && isLineBreak(m_text[m_pos]))
            return false;
        ++m_pos;
    }
}

// Walks to the table that holds the last key, then sets that slot. The key list must not be empty.
bool TOMLParser::insert(TOMLValue::Table& table, const QStringList& keys, TOMLValue value, InsertMode mode)
{
    // Only an existing non-table on the way can fail, so check the whole way before changing anything: tables
    // made for missing keys then exist only when the insert succeeds.
    const TOMLValue::Table* walk = &table;
    for (qsizetype i = 0; i + 1 < keys.size() && walk; ++i) {
        const auto found = walk->find(keys[i]);
        if (found == walk->end())
            break;
        walk = found->second.tableEntries();
        // With a = 1 already stored, a.b = 2 stops here and the table stays as it was.
        if (!walk)
            return false;
    }
    TOMLValue::Table* current = &table;
    for (qsizetype i = 0; i + 1 < keys.size(); ++i)
        current = (*current)[keys[i]].tableEntries();   // a missing key becomes an empty table
    TOMLValue& slot = (*current)[keys.back()];
    if (mode == InsertMode::value) {
        // A repeated key takes the later value.
        slot = std::move(value);
    } else if (!slot.tableEntries()) {
        // Only a slot that is not yet a table is reset, so a repeated header keeps the entries
        // read earlier and adds to them.
        slot = TOMLValue::table();
    }
    return true;
}
