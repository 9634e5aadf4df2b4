#pragma once

#include "settings/TOMLValue.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

// A small, lenient TOML reader for the agents' config.toml files: strict about strings, keys and structure,
// tolerant of redefinitions, and keeping every scalar that is not a string as its raw text. It answers with the
// whole document or with nothing; it reports no reason.
class TOMLParser {
public:
    // A value, or a table opened by a header, nested this deep or deeper fails the parse (a member of the root
    // table is at depth 0), so neither parsing nor converting a hostile file can exhaust the stack.
    static constexpr int maxDepth = 128;

    static std::optional<TOMLValue::Table> parse(const QString& text);

private:
    enum class InsertMode { value, tableHeader };

    explicit TOMLParser(const QString& text);

    bool document();
    bool atEnd() const { return m_pos >= m_text.size(); }
    char32_t peek(size_t ahead = 0) const { return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : 0; }
    bool startsWith(const char32_t* token) const;
    static bool isLineBreak(char32_t c) { return c == '\n' || c == '\r'; }
    void skipBlanks();
    void skipBlankLines();
    void skipComment();
    bool dottedKey(QStringList& keys);
    bool simpleKey(QString& key);
    bool value(TOMLValue& out, int depth);
    bool array(TOMLValue& out, int depth);
    bool inlineTable(TOMLValue& out, int depth);
    bool basicString(QString& out);
    bool literalString(QString& out);
    bool escape(std::u32string& out, bool multiLine);
    static bool insert(TOMLValue::Table& table, const QStringList& keys, TOMLValue value, InsertMode mode);

    std::u32string m_text;
    size_t m_pos = 0;
    TOMLValue::Table m_root;
    std::optional<QStringList> m_path = QStringList{};   // nothing inside an array-of-tables section
};
