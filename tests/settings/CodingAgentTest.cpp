/*
 * Checks the table that describes the supported coding agents: their identifiers, the command
 * lines for their own tools, the settings files edited directly, and how an existing entry is
 * judged. Locations are computed from a home folder and an environment passed in, so most of them
 * are compared without touching the disk. The entry tests write real files into a temporary home
 * and expect missing, outdated or current. Reading is stricter for JSON than for TOML, where a
 * file that does not parse is still searched for the server's header.
 */
#include "settings/CodingAgent.h"

#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

using testing_support::fixture;
using testing_support::readFile;
using testing_support::writeFile;
using Case = CodingAgent::Case;

// Used just to compute paths, so no files are created below it. For agents whose file ending
// depends on what exists, such as opencode, the default ending is therefore expected.
const QString home = QStringLiteral("/h");

// Builds an environment that holds nothing but the given pairs. An empty value leaves the variable
// present but empty, which the tests on empty folders need.
QProcessEnvironment environment(std::initializer_list<std::pair<const char*, const char*>> variables)
{
    QProcessEnvironment env;
    for (const auto& [key, value] : variables)
        env.insert(QString::fromLatin1(key), QString::fromLatin1(value));
    return env;
}

TEST(CodingAgent, TableOfIdentifiersAndNames)
{
    QStringList identifiers;
    for (const CodingAgent& agent : CodingAgent::allCases())
        identifiers.append(agent.rawValue());
    // Joining the identifiers checks their spelling, number and order in one comparison.
    EXPECT_EQ(identifiers.join(QLatin1Char(' ')),
              QStringLiteral("claude codex grok antigravity cursor vscode cline kilo opencode devin kiro copilot droid augment"));
    for (const CodingAgent& agent : CodingAgent::allCases())
        EXPECT_EQ(CodingAgent::fromRawValue(agent.rawValue()), agent);
    EXPECT_EQ(CodingAgent::fromRawValue(QStringLiteral("copilot")), CodingAgent(Case::copilot));
    // The lookup is case-sensitive and has no default: "Claude" and a null string both give
    // nothing.
    EXPECT_FALSE(CodingAgent::fromRawValue(QStringLiteral("Claude")));
    EXPECT_FALSE(CodingAgent::fromRawValue(QString()));

    EXPECT_EQ(CodingAgent(Case::vscode).displayName(), QStringLiteral("VS Code (GitHub Copilot)"));
    EXPECT_EQ(CodingAgent(Case::copilot).displayName(), QStringLiteral("GitHub Copilot CLI"));
    // The four rows here and the ten below add up to the fourteen agents of the table, in its
    // order and without overlap. A new agent has to be put in one of the two lists.
    EXPECT_EQ(CodingAgent::setupRows(),
              (QList<CodingAgent>{Case::claude, Case::codex, Case::grok, Case::antigravity}));
    EXPECT_EQ(CodingAgent::otherAgents(), (QList<CodingAgent>{Case::cursor, Case::vscode, Case::cline, Case::kilo,
                                                              Case::opencode, Case::devin, Case::kiro, Case::copilot,
                                                              Case::droid, Case::augment}));
}

TEST(CodingAgent, CommandLineArguments)
{
    const QString c = QStringLiteral("/b/orvane-mcp");
    const QString n = QStringLiteral("orvane");
    // Everything after "--" belongs to the server's command, so an argument such as "--x" below is
    // not taken as an option of the agent's tool.
    EXPECT_EQ(CodingAgent(Case::claude).cliAddArguments(n, c, {}),
              QStringList({"mcp", "add", "--scope", "user", "--transport", "stdio", "orvane", "--", c}));
    EXPECT_EQ(CodingAgent(Case::claude).cliAddArguments(n, c, {"a 1", "--x"}),
              QStringList({"mcp", "add", "--scope", "user", "--transport", "stdio", "orvane", "--", c, "a 1", "--x"}));
    EXPECT_EQ(CodingAgent(Case::codex).cliAddArguments(n, c, {}), QStringList({"mcp", "add", "orvane", "--", c}));
    EXPECT_EQ(CodingAgent(Case::grok).cliAddArguments(n, c, {"a"}), QStringList({"mcp", "add", "orvane", "--", c, "a"}));
    // An empty list means that the agent has no add command to run; Cursor is set up through its
    // settings file instead.
    EXPECT_EQ(CodingAgent(Case::cursor).cliAddArguments(n, c, {}), QStringList());
    // Claude's removal names the same user scope as its add command, so both work on the same
    // entry. Codex takes no scope in either.
    EXPECT_EQ(CodingAgent(Case::claude).cliRemoveArguments(n), QStringList({"mcp", "remove", "--scope", "user", "orvane"}));
    EXPECT_EQ(CodingAgent(Case::codex).cliRemoveArguments(n), QStringList({"mcp", "remove", "orvane"}));
    EXPECT_EQ(CodingAgent(Case::kiro).cliRemoveArguments(n), QStringList());
}

TEST(CodingAgent, SettingsFileLocations)
{
    using Style = AgentSettingsFile::Style;
    // An expected nullopt marks an agent whose entry is written by its own tool and not by editing
    // a file. XDG_CONFIG_HOME counts for VS Code and Kilo when it is absolute; the relative "cfg"
    // is ignored for opencode, and Devin stays under the home folder even with an absolute value.
    const struct {
        Case agent;
        QProcessEnvironment env;
        std::optional<AgentSettingsFile> expected;
    } cases[] = {
        {Case::claude, {}, std::nullopt},
        {Case::codex, {}, std::nullopt},
        {Case::grok, {}, std::nullopt},
        {Case::antigravity, {}, AgentSettingsFile("/h/.gemini/config/mcp_config.json", "mcpServers", Style::plain)},
        {Case::cursor, {}, AgentSettingsFile("/h/.cursor/mcp.json", "mcpServers", Style::plain)},
        {Case::vscode, {}, AgentSettingsFile("/h/.config/Code/User/mcp.json", "servers", Style::stdio)},
        {Case::vscode, environment({{"XDG_CONFIG_HOME", "/x"}}),
         AgentSettingsFile("/x/Code/User/mcp.json", "servers", Style::stdio)},
        {Case::cline, {}, AgentSettingsFile("/h/.cline/data/settings/cline_mcp_settings.json", "mcpServers", Style::plain)},
        {Case::kilo, {}, AgentSettingsFile("/h/.config/kilo/kilo.json", "mcp", Style::commandArray)},
        {Case::kilo, environment({{"XDG_CONFIG_HOME", "/x"}}), AgentSettingsFile("/x/kilo/kilo.json", "mcp", Style::commandArray)},
        {Case::opencode, environment({{"XDG_CONFIG_HOME", "cfg"}}),
         AgentSettingsFile("/h/.config/opencode/opencode.json", "mcp", Style::commandArray)},
        {Case::devin, environment({{"XDG_CONFIG_HOME", "/x"}}),
         AgentSettingsFile("/h/.config/devin/mcp_config.json", "mcpServers", Style::plain)},
        {Case::kiro, {}, AgentSettingsFile("/h/.kiro/settings/mcp.json", "mcpServers", Style::plain)},
        {Case::copilot, {}, AgentSettingsFile("/h/.copilot/mcp-config.json", "mcpServers", Style::local)},
        // The CLI itself never reads under XDG_CONFIG_HOME, absolute or not.
        {Case::copilot, environment({{"XDG_CONFIG_HOME", "/x"}}),
         AgentSettingsFile("/h/.copilot/mcp-config.json", "mcpServers", Style::local)},
        {Case::copilot, environment({{"XDG_CONFIG_HOME", "cfg"}}),
         AgentSettingsFile("/h/.copilot/mcp-config.json", "mcpServers", Style::local)},
        {Case::copilot, environment({{"COPILOT_HOME", "/c"}, {"XDG_CONFIG_HOME", "/x"}}),
         AgentSettingsFile("/c/mcp-config.json", "mcpServers", Style::local)},
        {Case::copilot, environment({{"COPILOT_HOME", "c"}}),
         AgentSettingsFile("/h/.copilot/mcp-config.json", "mcpServers", Style::local)},
        {Case::droid, {}, AgentSettingsFile("/h/.factory/mcp.json", "mcpServers", Style::stdio)},
        {Case::augment, {}, AgentSettingsFile("/h/.augment/settings.json", "mcpServers", Style::stdio)},
    };
    for (const auto& c : cases) {
        // The agents repeat with different environments, so a failure shows the agent here and the
        // path that was chosen in the message below.
        SCOPED_TRACE(CodingAgent(c.agent).rawValue().toStdString());
        // Both inputs are passed in, which keeps the expected paths independent of the machine the
        // test runs on.
        const auto file = CodingAgent(c.agent).settingsFile(home, c.env);
        EXPECT_EQ(file, c.expected) << (file ? file->file().toStdString() : "none");
    }
}

TEST(CodingAgent, ConfigurationFileEndingFollowsWhatExists)
{
    TempHome temp;
    const QString folder = temp.file(QStringLiteral("cfg/opencode"));
    const auto env = environment({});
    QProcessEnvironment withConfig = env;
    withConfig.insert(QStringLiteral("XDG_CONFIG_HOME"), temp.file(QStringLiteral("cfg")));
    // Asks again at each call, because the answer changes as the files below are created. The
    // result is dereferenced unchecked, which relies on opencode having a settings file.
    const auto chosen = [&] { return CodingAgent(Case::opencode).settingsFile(temp.path(), withConfig)->file(); };

    // With neither file there, the plain .json name is chosen for a new file.
    EXPECT_EQ(chosen(), folder + QStringLiteral("/opencode.json"));
    writeFile(folder + QStringLiteral("/opencode.jsonc"), "{}");
    // A lone .jsonc file is used, so that no second configuration appears beside the one the user
    // has.
    EXPECT_EQ(chosen(), folder + QStringLiteral("/opencode.jsonc"));
    writeFile(folder + QStringLiteral("/opencode.json"), "{}");
    // When both exist, .json takes precedence over .jsonc.
    EXPECT_EQ(chosen(), folder + QStringLiteral("/opencode.json"));
}

TEST(CodingAgent, EntryStatusOfTheToolOwnedFiles)
{
    const QString command = QStringLiteral("/opt/orvane-mcp");
    // Claude's args of [1] are not a list of texts and count as no arguments, so the entry is
    // current, while ["x"] is outdated. Codex's [1, "a"] is read as the texts "1" and "a". The
    // Grok file with a date does not parse, so its header alone makes the entry current although
    // the command is "/old".
    const struct {
        const char* what;
        Case agent;
        // Null in the first row, where no file is written at all.
        const char* file;   // under the home folder
        const char* contents;
        // The command the entry should run. The rows that leave it out all expect missing, so
        // there is no command to compare in them.
        std::optional<QString> command;
        QStringList args;
        CodingAgentEntry expected;
    } cases[] = {
        {"no .claude.json", Case::claude, nullptr, nullptr, command, {}, CodingAgentEntry::missing},
        {"claude current", Case::claude, ".claude.json",
         R"({"numStartups": 4, "mcpServers": {"orvane": {"type": "stdio", "command": "/opt/orvane-mcp", "args": [], "env": {}}}})",
         command, {}, CodingAgentEntry::current},
        {"claude without args", Case::claude, ".claude.json", R"({"mcpServers": {"orvane": {"command": "/opt/orvane-mcp"}}})",
         command, {}, CodingAgentEntry::current},
        {"claude other command", Case::claude, ".claude.json", R"({"mcpServers": {"orvane": {"command": "/old"}}})",
         command, {}, CodingAgentEntry::outdated},
        {"claude entry as a string", Case::claude, ".claude.json", R"({"mcpServers": {"orvane": "/opt/orvane-mcp"}})",
         std::nullopt, {}, CodingAgentEntry::missing},
        {"claude with a comment", Case::claude, ".claude.json",
         "{\n// x\n\"mcpServers\": {\"orvane\": {\"command\": \"/opt/orvane-mcp\"}}}", command, {}, CodingAgentEntry::missing},
        {"claude args holding a number", Case::claude, ".claude.json",
         R"({"mcpServers": {"orvane": {"command": "/opt/orvane-mcp", "args": [1]}}})", command, {}, CodingAgentEntry::current},
        {"claude extra argument", Case::claude, ".claude.json",
         R"({"mcpServers": {"orvane": {"command": "/opt/orvane-mcp", "args": ["x"]}}})", command, {}, CodingAgentEntry::outdated},
        {"codex table", Case::codex, ".codex/config.toml", "[mcp_servers.orvane]\ncommand = \"/opt/orvane-mcp\"\nargs = []\n",
         command, {}, CodingAgentEntry::current},
        {"codex inline table", Case::codex, ".codex/config.toml",
         "[mcp_servers]\norvane = { command = \"/opt/orvane-mcp\" }\n", command, {}, CodingAgentEntry::current},
        {"codex other path", Case::codex, ".codex/config.toml", "[mcp_servers.orvane]\ncommand = \"/old\"\n", command, {},
         CodingAgentEntry::outdated},
        {"codex args with one text", Case::codex, ".codex/config.toml",
         "[mcp_servers.orvane]\ncommand = \"/opt/orvane-mcp\"\nargs = [\"a\"]\n", command, {}, CodingAgentEntry::outdated},
        {"codex bare words count as text", Case::codex, ".codex/config.toml",
         "[mcp_servers.orvane]\ncommand = \"/opt/orvane-mcp\"\nargs = [1, \"a\"]\n", command, {"1", "a"}, CodingAgentEntry::current},
        {"codex entry not a table", Case::codex, ".codex/config.toml", "mcp_servers.orvane = \"x\"\n", std::nullopt, {},
         CodingAgentEntry::missing},
        {"codex with a byte order mark", Case::codex, ".codex/config.toml",
         "\xEF\xBB\xBF[mcp_servers.orvane]\ncommand = \"/opt/orvane-mcp\"\n", command, {}, CodingAgentEntry::current},
        {"codex not UTF-8", Case::codex, ".codex/config.toml", "[mcp_servers.orvane]\ncommand = \"\xFF\"\n", std::nullopt, {},
         CodingAgentEntry::missing},
        {"unparsable file with the header", Case::grok, ".grok/config.toml",
         "d = 1979-05-27 07:32:00\n[mcp_servers.orvane]\ncommand = \"/old\"\n", command, {}, CodingAgentEntry::current},
        {"unparsable file without the header", Case::grok, ".grok/config.toml", "d = 1979-05-27 07:32:00\n", std::nullopt,
         {}, CodingAgentEntry::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each row keeps one row's file from being found by the next.
        TempHome temp;
        if (c.file)
            writeFile(temp.file(QStringLiteral("home/") + QString::fromLatin1(c.file)), c.contents);
        // No home or environment is passed, so the process's own are used. TempHome has to exist
        // by then, with the file in its "home" folder.
        EXPECT_EQ(CodingAgent(c.agent).entryStatus(QStringLiteral("orvane"), c.command, c.args), c.expected);
    }
}

TEST(CodingAgent, EntryStatusFollowsTheToolsEnvironment)
{
    TempHome temp;
    const QString h = temp.file(QStringLiteral("home"));
    const QByteArray entry = "[mcp_servers.orvane]\ncommand = \"/opt/orvane-mcp\"\n";
    const QString name = QStringLiteral("orvane");
    const QString command = QStringLiteral("/opt/orvane-mcp");
    // Passes the home and the environment explicitly, so each check below differs in just the
    // variable it is about.
    const auto status = [&](Case agent, const QProcessEnvironment& env) {
        return CodingAgent(agent).entryStatus(name, command, {}, h, env);
    };

    // CODEX_HOME replaces ~/.codex entirely; a relative value is taken from the home folder, where Codex runs.
    writeFile(h + QStringLiteral("/.codex/config.toml"), entry);
    // The entry in ~/.codex is valid at this point. Missing therefore shows that there is no
    // falling back to it when CODEX_HOME names a folder without a file.
    EXPECT_EQ(status(Case::codex, environment({{"CODEX_HOME", "/nonexistent-codex-home"}})), CodingAgentEntry::missing);
    writeFile(h + QStringLiteral("/rel/codex/config.toml"), entry);
    EXPECT_EQ(status(Case::codex, environment({{"CODEX_HOME", "rel/codex"}})), CodingAgentEntry::current);
    writeFile(temp.file(QStringLiteral("abs/config.toml")), entry);
    QProcessEnvironment absolute;
    absolute.insert(QStringLiteral("CODEX_HOME"), temp.file(QStringLiteral("abs")));
    EXPECT_EQ(status(Case::codex, absolute), CodingAgentEntry::current);
    // Codex treats an empty CODEX_HOME as unset.
    EXPECT_EQ(status(Case::codex, environment({{"CODEX_HOME", ""}})), CodingAgentEntry::current);
    // Asked again after the current results above, which shows that an earlier answer is not kept
    // for another environment.
    EXPECT_EQ(status(Case::codex, environment({{"CODEX_HOME", "/nonexistent-codex-home"}})), CodingAgentEntry::missing);

    // Claude Code keeps .claude.json in CLAUDE_CONFIG_DIR when that is set.
    const QByteArray claude = R"({"mcpServers": {"orvane": {"command": "/opt/orvane-mcp"}}})";
    writeFile(temp.file(QStringLiteral("claude-config/.claude.json")), claude);
    QProcessEnvironment claudeDir;
    claudeDir.insert(QStringLiteral("CLAUDE_CONFIG_DIR"), temp.file(QStringLiteral("claude-config")));
    EXPECT_EQ(status(Case::claude, claudeDir), CodingAgentEntry::current);
    // Relies on the order of the steps: the home folder gets its own .claude.json further down,
    // and until then an empty environment finds nothing.
    EXPECT_EQ(status(Case::claude, {}), CodingAgentEntry::missing);
    // A relative CLAUDE_CONFIG_DIR is taken from the home folder, as Claude Code resolves it; an empty one is unset.
    writeFile(h + QStringLiteral("/rel-claude/.claude.json"), claude);
    EXPECT_EQ(status(Case::claude, environment({{"CLAUDE_CONFIG_DIR", "rel-claude"}})), CodingAgentEntry::current);
    writeFile(h + QStringLiteral("/.claude.json"), claude);
    // The file written just above makes this current, so the empty value has led back to the home
    // folder.
    EXPECT_EQ(status(Case::claude, environment({{"CLAUDE_CONFIG_DIR", ""}})), CodingAgentEntry::current);

    // Refused file kinds count as missing.
    QDir().mkpath(h + QStringLiteral("/.grok/config.toml"));
    EXPECT_EQ(status(Case::grok, {}), CodingAgentEntry::missing);
    QFile big(h + QStringLiteral("/.codex/config.toml"));
    // ReadWrite does not truncate, so the valid entry stays at the start of the file and the size
    // is what changes.
    ASSERT_TRUE(big.open(QIODevice::ReadWrite));
    // One byte more than the largest size that is read, which pins the limit itself as still
    // allowed or the first refused value as this one.
    ASSERT_TRUE(big.resize(AgentSettingsFile::maxFileSize + 1));
    big.close();
    EXPECT_EQ(status(Case::codex, {}), CodingAgentEntry::missing);
}

TEST(CodingAgent, HeaderScanForFilesThatDoNotParse)
{
    // Spaces around the parts, quoted names, a trailing comment, a byte order mark and CRLF line
    // ends are accepted. A subtable such as orvane.env does not count as the server's own header,
    // nor do an array of tables, a commented line or a missing bracket.
    const struct {
        const char* text;
        bool found;
    } cases[] = {
        {"[mcp_servers.orvane]", true},
        {"x = 1\n  [ mcp_servers . \"orvane\" ]  # ours\n", true},
        {"[mcp_servers.'orvane']", true},
        {"\xEF\xBB\xBF[mcp_servers.orvane]", true},
        {"a\r\n[mcp_servers.orvane]\r\n", true},
        {"[mcp_servers.orvane.env]", false},
        {"[[mcp_servers.orvane]]", false},
        {"# [mcp_servers.orvane]", false},
        {"[mcp_servers.other]", false},
        {"[mcp_servers]", false},
        {"[mcp_servers.orvane", false},
    };
    for (const auto& c : cases) {
        QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(CodingAgent::tomlHasServerHeader(text, QStringLiteral("orvane")), c.found) << c.text;
    }
}

} // namespace
