/*
 * Checks TOMLParser by feeding it text and comparing the resulting tree with one built by hand, or
 * by expecting no result where the text must be rejected. A table of cases covers the grammar, a
 * second test probes the nesting limit from both sides, and a third reads a fixture and converts
 * its tables to plain Qt values. Small builder functions keep the expected trees short and
 * separate quoted strings from other scalars.
 */
#include "settings/TOMLParser.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using Table = TOMLValue::Table;

TOMLValue str(const char* text) { return TOMLValue::string(QString::fromUtf8(text)); }
// An unquoted scalar keeps its source text: 1, true and some-word become other("1"), other("true")
// and other("some-word"), with no number or boolean type.
TOMLValue other(const char* text) { return TOMLValue::other(QString::fromUtf8(text)); }
TOMLValue table(Table entries = {}) { return TOMLValue::table(std::move(entries)); }
TOMLValue array(TOMLValue::Array elements = {}) { return TOMLValue::array(std::move(elements)); }

struct TOMLCase {
    // Printed when a case fails, since all cases share one loop.
    const char* what;
    const char* text;
    std::optional<Table> expected;   // nothing: the parse fails
};

// A failed parse yields nothing at all, even when earlier lines were fine: "a = 1 b = 2" doesn't
// keep a.
TEST(TOMLParser, ReadsTheLenientGrammar)
{
    // Repeats are tolerated: after "a = 1", a second a = "two" wins, and a header [a] replaces the
    // value with an empty table. A header [a.b] fails there, because its path would have to pass
    // through the value. Arrays of tables leave nothing in the result, but their lines must still
    // parse. In a multi-line string only an LF right after the opening quotes is dropped, so a CR
    // LF there stays in the text.
    const TOMLCase cases[] = {
        {"server table", "[mcp_servers.orvane]\ncommand = \"/x\"\nargs = []\n",
         Table{{"mcp_servers", table({{"orvane", table({{"command", str("/x")}, {"args", array()}})}})}}},
        {"repeated key keeps the later value", "a = 1\na = \"two\"\n", Table{{"a", str("two")}}},
        {"reopened table merges", "[t]\nx = 1\n[u]\n[t]\ny = 2\n",
         Table{{"t", table({{"x", other("1")}, {"y", other("2")}})}, {"u", table()}}},
        {"header below a value fails", "a = 1\n[a.b]\n", std::nullopt},
        {"header over a value makes a table", "a = 1\n[a]\n", Table{{"a", table()}}},
        {"array of tables is dropped", "[[srv]]\nname = \"x\"\n[kept]\nk = 'v'\n",
         Table{{"kept", table({{"k", str("v")}})}}},
        {"array of tables still checks its lines", "[[srv]]\nname = \"x\" junk\n", std::nullopt},
        {"comment after a value", "x = 1 # note\n", Table{{"x", other("1")}}},
        {"boolean is other", "x = true", Table{{"x", other("true")}}},
        {"bare word is other", "x = some-word", Table{{"x", other("some-word")}}},
        {"two pairs on one line", "a = 1 b = 2\n", std::nullopt},
        {"missing value", "a =\nb = 1\n", std::nullopt},
        {"junk after a string", "a = \"x\" y\n", std::nullopt},
        {"multi-line inline table with trailing comma",
         "t = {\n  a = 1, # one\n  b = [\n    \"x\",\n  ],\n}\n",
         Table{{"t", table({{"a", other("1")}, {"b", array({str("x")})}})}}},
        {"unknown escape", "a = \"\\q\"", std::nullopt},
        {"unicode escapes", "a = \"\\u00e9\\U0001F600\"", Table{{"a", str("\u00e9\U0001F600")}}},
        {"surrogate escape", "a = \"\\uD800\"", std::nullopt},
        {"escape beyond U+10FFFF", "a = \"\\U00110000\"", std::nullopt},
        {"CR LF lines", "[s]\r\na = 'x'\r\n\r\nb = 2\r\n", Table{{"s", table({{"a", str("x")}, {"b", other("2")}})}}},
        {"multi-line string after CR LF keeps both", "a = \"\"\"\r\nline\"\"\"\r\n", Table{{"a", str("\r\nline")}}},
        {"multi-line string drops the first LF", "a = '''\nraw \\n'''\n", Table{{"a", str("raw \\n")}}},
        {"line-ending backslash", "a = \"\"\"one \\\n\n   two\"\"\"", Table{{"a", str("one two")}}},
        {"line-ending backslash in a one-line string", "a = \"one \\\ntwo\"", std::nullopt},
        {"quote run at the close", "a = \"\"\"x\"\"\"\"\n", std::nullopt},
        {"line break in a one-line string", "a = 'x\ny'\n", std::nullopt},
        {"unterminated string", "a = \"x", std::nullopt},
        {"accented bare key", "caf\u00e9 = 1\n", Table{{"caf\u00e9", other("1")}}},
        {"empty bare key", "= 1\n", std::nullopt},
        {"dotted key with blanks", "a . \"b c\" . d = 'x'\n",
         Table{{"a", table({{"b c", table({{"d", str("x")}})}})}}},
        {"quoted header name", "[mcp_servers.\"orvane\"]\ncommand = '/x'\n",
         Table{{"mcp_servers", table({{"orvane", table({{"command", str("/x")}})}})}}},
        {"space-separated date-time", "d = 1979-05-27 07:32:00Z\n", std::nullopt},
        {"control character in a string is kept", "a = \"x\x01y\"", Table{{"a", str("x\x01y")}}},
        {"bare CR ends a line", "a = 1\rb = 2", Table{{"a", other("1")}, {"b", other("2")}}},
        {"unclosed header", "[a\n", std::nullopt},
        {"byte order mark", "\uFEFF[mcp_servers.orvane]\ncommand = \"/x\"\n",
         Table{{"mcp_servers", table({{"orvane", table({{"command", str("/x")}})}})}}},
        {"empty text", "", Table{}},
    };
    for (const TOMLCase& c : cases) {
        const auto parsed = TOMLParser::parse(QString::fromUtf8(c.text));
        // Stops at the first case with the wrong verdict, which also makes it certain that
        // expected holds a table when parsed does.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.what;
        if (parsed) {
            // Both tables are wrapped so that TOMLValue's own comparison walks the nested values.
            EXPECT_TRUE(TOMLValue::table(*parsed) == TOMLValue::table(*c.expected)) << c.what;
        }
    }
    // Equal text of different kinds must not compare equal, or the cases above couldn't tell a
    // quoted "1" from a bare 1.
    EXPECT_FALSE(str("1") == other("1"));
}

TEST(TOMLParser, BoundsNesting)
{
    // Builds matching brackets around the innermost text: nested(3, "1") gives x = [[[1]]].
    const auto nested = [](int count, const char* innermost) {
        return QStringLiteral("x = ") + QString(count, QLatin1Char('[')) + QString::fromLatin1(innermost)
            + QString(count, QLatin1Char(']'));
    };
    const int limit = TOMLParser::maxDepth;
    // A value counts as a level of its own. As many arrays as the limit pass when the innermost is
    // empty, but a 1 inside it goes one level too deep, just as one more array does.
    EXPECT_TRUE(TOMLParser::parse(nested(limit, "")));
    EXPECT_FALSE(TOMLParser::parse(nested(limit, "1")));
    EXPECT_FALSE(TOMLParser::parse(nested(limit + 1, "")));
    // The braces are never closed, so this fails at any limit; what matters is that such depth
    // ends in a failed parse and not in an exhausted stack.
    EXPECT_FALSE(TOMLParser::parse(QStringLiteral("x = ") + QString(100000, QLatin1Char('{'))));

    // Dotted keys and headers are bounded as well. With a limit of 3 this would give k.k.k, where
    // each k sits inside the one before it, so the equal names don't collide. Here the value after
    // the key adds no level: exactly the limit passes, and one more part fails.
    QStringList parts(limit, QStringLiteral("k"));
    EXPECT_TRUE(TOMLParser::parse(parts.join(QLatin1Char('.')) + QStringLiteral(" = 1")));
    EXPECT_TRUE(TOMLParser::parse(QLatin1Char('[') + parts.join(QLatin1Char('.')) + QLatin1Char(']')));
    parts.append(QStringLiteral("k"));
    EXPECT_FALSE(TOMLParser::parse(parts.join(QLatin1Char('.')) + QStringLiteral(" = 1")));
    EXPECT_FALSE(TOMLParser::parse(QLatin1Char('[') + parts.join(QLatin1Char('.')) + QLatin1Char(']')));
}

TEST(TOMLParser, PlainValuesOfCodexFile)
{
    const QString text = QString::fromUtf8(testing_support::readFile(
        testing_support::fixture(QStringLiteral("settings/codex-literal-string-path.toml"))));
    const auto root = TOMLParser::parse(text);
    ASSERT_TRUE(root);
    const auto servers = root->at(QStringLiteral("mcp_servers")).plainTable();
    ASSERT_TRUE(servers);
    // toMap() gives an empty map when the entry is absent, so a missing server shows up as failed
    // comparisons below and not as a crash.
    const QVariantMap orvane = servers->value(QStringLiteral("orvane")).toMap();
    // The double quotes inside the path have to survive as part of the value.
    EXPECT_EQ(orvane.value(QStringLiteral("command")), QVariant(QStringLiteral("/opt/with \"quote\"/orvane-mcp")));
    // The timeout arrives as text, so a caller that needs a number has to convert it.
    EXPECT_EQ(orvane.value(QStringLiteral("startup_timeout_sec")), QVariant(QStringLiteral("20")));
    EXPECT_FALSE(orvane.contains(QStringLiteral("args")));
    // Arrays turn into a QVariantList with their order kept, and the blank inside "a 2" doesn't
    // split the element.
    EXPECT_EQ(servers->value(QStringLiteral("other")).toMap().value(QStringLiteral("args")),
              QVariant(QVariantList{QStringLiteral("a1"), QStringLiteral("a 2")}));
    // A value that isn't a table has no plain table, so the result is empty.
    EXPECT_FALSE(str("x").plainTable());
}

} // namespace
