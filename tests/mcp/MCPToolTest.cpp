/*
 * Pins what the MCP tools promise to agents: how arguments are read from JSON, the published tool
 * list, and how a call turns into a result or an error text. Most tests are tables whose rows hold
 * JSON text that is parsed, run through a reader or a tool, and compared with the exact text
 * expected. The helpers object and outcome do the parsing and bring values, absence and errors to
 * one string form. The tool tests work on the real definitions, or on a tool assembled by hand
 * when a chosen result or exception is needed.
 */
#include "mcp/MCPArguments.h"
#include "mcp/MCPJSONText.h"
#include "mcp/MCPTool.h"
#include "mcp/MCPToolError.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Text that isn't a JSON object comes back as an empty object, not as a failure. A typo in a row's
// JSON therefore looks like a call without arguments.
QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// What a reader answers: its value written as JSON text, "none" when absent, or the error's text.
template <typename Read>
QString outcome(Read read)
{
    // Only MCPToolError is turned into text. Another exception type escapes and fails the test, so
    // a reader can't pass by throwing something else.
    try {
        const auto value = read();
        if (!value)
            return QStringLiteral("none");
        // Strings keep their quotes and escapes here, so an accepted empty string shows as two
        // quotes and can't be confused with "none" or with an error's text.
        return QString::fromUtf8(MCPJSONText::compact(QJsonValue(*value)));
    } catch (const MCPToolError& error) {
        return error.message();
    }
}

// JSON numbers and numbers sent as text have different limits. The number 999999999 is accepted
// and 1000000000 refused, while the text "5000000000" passes and text is refused only beyond the
// signed 64-bit range. Around text, spaces and tabs are ignored but a newline is not, which is why
// "42\n" fails and why a required string of just "\n" counts as filled in. Booleans ignore case
// but not spaces. Null reads as absent throughout.
TEST(MCPArgumentsTest, ReadersAcceptAndRefuseAsTheirTextsSay)
{
    const struct {
        const char* reader;
        const char* arguments;
        const char* expected;
    } cases[] = {
        { "integer", R"({"n":3.0})", "3" },
        { "integer", R"({"n":-12})", "-12" },
        { "integer", R"({"n":2.5})", "n must be a whole number." },
        { "integer", R"({"n":1000000000})", "n must be a whole number." },
        { "integer", R"({"n":-1000000000})", "n must be a whole number." },
        { "integer", R"({"n":999999999})", "999999999" },
        { "integer", R"({"n":true})", "n must be a whole number." },
        { "integer", R"({"n":" 42 "})", "42" },
        { "integer", R"({"n":"\t+7"})", "7" },
        { "integer", R"({"n":"-9223372036854775808"})", "-9223372036854775808" },
        { "integer", R"({"n":"9223372036854775808"})", "n must be a whole number." },
        { "integer", R"({"n":"5000000000"})", "5000000000" },
        { "integer", R"({"n":""})", "n must be a whole number." },
        { "integer", R"({"n":"+"})", "n must be a whole number." },
        { "integer", R"({"n":"4 2"})", "n must be a whole number." },
        { "integer", R"({"n":"42\n"})", "n must be a whole number." },
        { "integer", R"({"n":[1]})", "n must be a whole number." },
        { "integer", R"({"n":null})", "none" },
        { "integer", R"({})", "none" },
        { "bool", R"({"b":true})", "true" },
        { "bool", R"({"b":"TRUE"})", "true" },
        { "bool", R"({"b":"False"})", "false" },
        { "bool", R"({"b":" true"})", "b must be true or false." },
        { "bool", R"({"b":1})", "b must be true or false." },
        { "bool", R"({"b":"yes"})", "b must be true or false." },
        { "bool", R"({"b":null})", "none" },
        { "string", R"({"s":" db "})", "\" db \"" },
        { "string", R"({"s":""})", "\"\"" },
        { "string", R"({"s":5})", "s must be a string." },
        { "string", R"({"s":null})", "none" },
        { "requiredString", R"({"s":" db "})", "\" db \"" },
        { "requiredString", R"({"s":"  \t "})", "s is required." },
        { "requiredString", R"({"s":"\n"})", "\"\\n\"" },
        { "requiredString", R"({"s":null})", "s is required." },
        { "requiredString", R"({})", "s is required." },
        { "requiredString", R"({"s":false})", "s must be a string." },
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since every row shares the same EXPECT_EQ.
        SCOPED_TRACE(std::string(c.reader) + " " + c.arguments);
        const MCPArguments arguments { object(c.arguments) };
        const QString reader = QString::fromLatin1(c.reader);
        QString result;
        // The reader column must match one of these names exactly: any other spelling goes to
        // requiredString. That reader returns a plain value, so its result is wrapped in an
        // optional to suit outcome, and its absent case shows up as the "is required" error, never
        // as "none".
        if (reader == QLatin1String("integer"))
            result = outcome([&] { return arguments.integer(QStringLiteral("n")); });
        else if (reader == QLatin1String("bool"))
            result = outcome([&] { return arguments.boolean(QStringLiteral("b")); });
        else if (reader == QLatin1String("string"))
            result = outcome([&] { return arguments.string(QStringLiteral("s")); });
        else
            result = outcome([&] { return std::optional(arguments.requiredString(QStringLiteral("s"))); });
        EXPECT_EQ(result, QString::fromUtf8(c.expected));
    }
}

// Absent and null both give 50 seconds. Whole numbers outside 0 to 600 are pulled to the nearer
// end instead of refused: -5 becomes 0 and 601 becomes 600.
TEST(MCPArgumentsTest, WaitSecondsDefaultsAndBounds)
{
    const struct {
        const char* arguments;
        double seconds;
    } cases[] = {
        { "{}", 50 }, { R"({"wait_seconds":null})", 50 }, { R"({"wait_seconds":-5})", 0 },
        { R"({"wait_seconds":0})", 0 }, { R"({"wait_seconds":1})", 1 }, { R"({"wait_seconds":2.0})", 2 },
        { R"({"wait_seconds":"30"})", 30 }, { R"({"wait_seconds":601})", 600 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(MCPArguments { object(c.arguments) }.waitSeconds(), c.seconds);
    }
    // A fraction is an error even though it lies within the bounds; it is not rounded.
    EXPECT_THROW(MCPArguments { object(R"({"wait_seconds":0.5})") }.waitSeconds(), MCPToolError);
}

// Checks the list's order and shape tool by tool first, so that a mistake is reported under the
// tool's name, and then compares the whole text with the stored copy.
TEST(MCPToolTest, ListMatchesTheReviewedTable)
{
    const QJsonArray definitions = MCPTool::definitions();
    const QStringList names { "list_servers", "get_server", "list_engine_versions", "create_server", "start_server",
        "stop_server", "update_server", "delete_server", "recover_server", "move_server", "open_in_quillmark",
        "open_terminal", "show_in_finder", "read_server_log", "read_app_log", "get_app_settings",
        "update_app_settings" };
    // Must stop the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(definitions.size(), names.size());
    for (qsizetype i = 0; i < definitions.size(); ++i) {
        const QJsonObject tool = definitions[i].toObject();
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_EQ(tool.value(QStringLiteral("name")).toString(), names[i]);
        const QJsonObject schema = tool.value(QStringLiteral("inputSchema")).toObject();
        EXPECT_EQ(schema.value(QStringLiteral("type")).toString(), QStringLiteral("object"));
        EXPECT_EQ(schema.value(QStringLiteral("additionalProperties")), QJsonValue(false));
        EXPECT_TRUE(schema.value(QStringLiteral("properties")).isObject());
        // These four tools can be called with no arguments. Their schemas must leave out the
        // "required" key altogether; an empty array would fail the check below.
        const bool noRequired = QStringList { "list_servers", "read_app_log", "get_app_settings",
            "update_app_settings" }.contains(names[i]);
        EXPECT_EQ(schema.contains(QStringLiteral("required")), !noRequired);
        EXPECT_EQ(tool.value(QStringLiteral("annotations")).toObject().value(QStringLiteral("title")),
            tool.value(QStringLiteral("title")));
    }
    // Index 15 is get_app_settings. A tool without arguments still carries "properties", as an
    // empty object. Inserting a tool ahead of it shifts this index.
    EXPECT_EQ(definitions[15].toObject().value("inputSchema").toObject().value("properties"), QJsonObject());

    // The whole list, as reviewed once against the product's table; any change to what agents read shows here.
    const QByteArray golden = testing_support::readFile(testing_support::fixture(QStringLiteral("mcp/tools-list.json")));
    // The pretty text has no newline at its end but the stored file does, so one is added before
    // comparing.
    EXPECT_EQ(MCPJSONText::pretty(definitions) + u'\n', QString::fromUtf8(golden));
    // Lookup by name is case-sensitive.
    EXPECT_TRUE(MCPTool::named(QStringLiteral("get_server")));
    EXPECT_FALSE(MCPTool::named(QStringLiteral("Get_Server")));
}

// Each row expects the first unknown name in sorted order, not in the order sent: with zeta before
// alpha, alpha is named. The known arguments are listed sorted as well. The move_server row leaves
// out both position and server, yet the unknown "Server" is what gets reported, so this check
// comes ahead of the one for missing arguments.
TEST(MCPToolTest, UnknownArgumentsAreNamedBeforeAnythingRuns)
{
    const struct {
        const char* tool;
        const char* arguments;
        const char* text;
    } cases[] = {
        { "get_app_settings", R"({"x":1})", R"(get_app_settings has no argument "x". Its arguments: none.)" },
        { "get_server", R"({"zeta":1,"alpha":2,"server":"a"})",
            R"(get_server has no argument "alpha". Its arguments: server.)" },
        { "move_server", R"({"Server":"a"})", R"(move_server has no argument "Server". Its arguments: position, server.)" },
        { "read_server_log", R"({"line":5})",
            R"(read_server_log has no argument "line". Its arguments: file, lines, server.)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto tool = MCPTool::named(QString::fromLatin1(c.tool));
        // Stops here for a name that isn't found, since the result is dereferenced next.
        ASSERT_TRUE(tool);
        const MCPTool::CallResult result = tool->call(object(c.arguments));
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(result.text, QString::fromUtf8(c.text));
    }
}

TEST(MCPToolTest, ResultsAreSortedIndentedJSONAndFailuresAreErrorTexts)
{
    MCPTool tool;
    tool.name = QStringLiteral("probe");
    // The probe has to declare kind, or call would refuse it as an unknown argument before run is
    // reached.
    tool.properties = object(R"({"kind":{"type":"string"}})");
    // The return type is spelled out because the branches return a string and an object, which a
    // lambda can't deduce as one type.
    tool.run = [](const MCPArguments& arguments) -> QJsonValue {
        const QString kind = arguments.requiredString(QStringLiteral("kind"));
        if (kind == QLatin1String("tool error"))
            throw MCPToolError(QStringLiteral("db1 is a Homebrew service: Orvane can only start and stop it."));
        if (kind == QLatin1String("other error"))
            throw std::runtime_error("disk on fire");
        if (kind == QLatin1String("text"))
            return QStringLiteral("plain");
        // The non-ASCII name and the slashes in the path are there to show that the output leaves
        // both unescaped.
        return QJsonObject { { QStringLiteral("zeta"), 1 }, { QStringLiteral("alpha"), QStringLiteral("/Users/Shared/Orvane") },
            { QStringLiteral("name"), QStringLiteral("\u00e9t\u00e9") } };
    };
    const auto ok = tool.call(object(R"({"kind":"object"})"));
    EXPECT_FALSE(ok.isError);
    // Four spaces of indent, keys in order, and no newline at the end.
    EXPECT_EQ(ok.text,
        QStringLiteral("{\n    \"alpha\": \"/Users/Shared/Orvane\",\n    \"name\": \"\u00e9t\u00e9\",\n    \"zeta\": 1\n}"));

    const auto refused = tool.call(object(R"({"kind":"tool error"})"));
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, QStringLiteral("db1 is a Homebrew service: Orvane can only start and stop it."));
    // An ordinary exception doesn't leave call: its what() text becomes the error text, just as a
    // tool error's message does.
    const auto failed = tool.call(object(R"({"kind":"other error"})"));
    EXPECT_TRUE(failed.isError);
    EXPECT_EQ(failed.text, QStringLiteral("disk on fire"));
    // Here the exception comes from the argument reader inside run, and it reaches the caller by
    // the same path as one thrown by the tool itself.
    const auto missing = tool.call(object(R"({"kind":null})"));
    EXPECT_EQ(missing.text, QStringLiteral("kind is required."));
    // A string result is passed on as it is, without JSON quotes.
    const auto text = tool.call(object(R"({"kind":"text"})"));
    EXPECT_FALSE(text.isError);
    EXPECT_EQ(text.text, QStringLiteral("plain"));
}

} // namespace
