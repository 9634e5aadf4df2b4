/*
 * Knows where each supported coding agent keeps its MCP servers and whether a given entry there is
 * current. Some agents have a JSON file that AgentSettingsFile reads and edits; for the others the
 * agent's own command line makes the change, so this code builds its arguments and only reads the
 * tool's file. entryStatus tries settingsFile first and then toolOwnedFile, whose ending decides
 * between JSON and TOML. Paths follow from a home folder and an environment passed in, and the
 * shorter overloads supply those of the running process.
 */
#include "settings/CodingAgent.h"

#include "platform/paths/Paths.h"
#include "settings/JSONTree.h"
#include "settings/SettingsFileIO.h"
#include "settings/TOMLParser.h"
#include "settings/Utf8.h"

#include <QFileInfo>
#include <QVariantList>

#include <sys/stat.h>

namespace {

struct AgentRow {
    const char* rawValue;
    const char* displayName;
};

// In the order of CodingAgent::Case.
constexpr AgentRow rows[] = {
    {"claude", "Claude Code"},
    {"codex", "Codex"},
    {"grok", "Grok Build"},
    {"antigravity", "Antigravity"},
    {"cursor", "Cursor"},
    {"vscode", "VS Code (GitHub Copilot)"},
    {"cline", "Cline"},
    {"kilo", "Kilo Code"},
    {"opencode", "OpenCode"},
    {"devin", "Devin Desktop"},
    {"kiro", "Kiro"},
    {"copilot", "GitHub Copilot CLI"},
    {"droid", "Factory Droid"},
    {"augment", "Augment Code"},
};

// The enum's value is the index, so rows and CodingAgent::Case have to change together; a row out
// of place would give an agent another one's names and paths.
const AgentRow& rowOf(CodingAgent::Case c) { return rows[static_cast<int>(c)]; }

// Only a leading slash counts, so ~/x is relative here: no shell has expanded it.
bool isAbsolute(const QString& path) { return path.startsWith(QLatin1Char('/')); }

// A set environment variable holding an absolute path.
std::optional<QString> absoluteVariable(const QProcessEnvironment& environment, const QString& name)
{
    if (!environment.contains(name))
        return std::nullopt;
    const QString value = environment.value(name);
    // A relative or empty value is treated like an unset variable, which sends the caller to its
    // default.
    return isAbsolute(value) ? std::optional<QString>(value) : std::nullopt;
}

// With home /home/u, XDG_CONFIG_HOME=/data/conf gives /data/conf, while XDG_CONFIG_HOME=conf is
// ignored and gives /home/u/.config.
QString configurationHome(const QString& home, const QProcessEnvironment& environment)
{
    return absoluteVariable(environment, QStringLiteral("XDG_CONFIG_HOME"))
        .value_or(home + QStringLiteral("/.config"));
}

// An agent's own folder variable as its tool reads it: an empty value counts as unset and a relative one is
// taken from the home folder, which is the tool's working folder when the product runs it.
std::optional<QString> agentFolderVariable(const QProcessEnvironment& environment, const QString& name,
                                           const QString& home)
{
    // value() returns an empty string for an unset name, so one test covers both cases.
    const QString value = environment.value(name);
    if (value.isEmpty())
        return std::nullopt;
    // With home /home/u, CODEX_HOME=work gives /home/u/work, where absoluteVariable would have
    // ignored it.
    return isAbsolute(value) ? value : home + QLatin1Char('/') + value;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool existsAt(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// An entry as read from a tool's own file: only the command and its arguments count.
struct EntryCommandLine {
    // Stays empty when the entry has no usable command; that never equals a wanted command, so
    // compare reports the entry as outdated.
    std::optional<QString> command;
    QStringList args;   // an "args" of any other shape counts as none
};

CodingAgentEntry compare(const EntryCommandLine& entry, const std::optional<QString>& command, const QStringList& args)
{
    // The caller has already found the entry, so without a command to compare its presence is
    // enough.
    if (!command)
        return CodingAgentEntry::current;
    if (entry.command != command)
        return CodingAgentEntry::outdated;
    return entry.args == args ? CodingAgentEntry::current : CodingAgentEntry::outdated;
}

// Goes from the root to "mcpServers" to the name. If a step is absent or is not an object, nothing
// is returned and the caller reports the entry as missing.
std::optional<EntryCommandLine> entryFromClaudeJSON(const QByteArray& bytes, const QString& name)
{
    const auto root = JSONTree::parse(bytes);
    if (!root || root->kind() != JSONTree::Kind::object)
        return std::nullopt;
    const auto servers = root->member(QStringLiteral("mcpServers"));
    if (!servers || servers->kind() != JSONTree::Kind::object)
        return std::nullopt;
    const auto entry = servers->member(name);
    if (!entry || entry->kind() != JSONTree::Kind::object)
        return std::nullopt;
    EntryCommandLine line;
    if (const auto command = entry->member(QStringLiteral("command")))
        line.command = command->stringValue();
    if (const auto args = entry->member(QStringLiteral("args")))
        line.args = args->stringArray().value_or(QStringList{});
    return line;
}

EntryCommandLine entryFromTOML(const QVariantMap& map)
{
    EntryCommandLine line;
    const QVariant command = map.value(QStringLiteral("command"));
    if (command.typeId() == QMetaType::QString)
        line.command = command.toString();
    const QVariant args = map.value(QStringLiteral("args"));
    if (args.typeId() == QMetaType::QVariantList) {
        QStringList texts;
        for (const QVariant& element : args.toList()) {
            // One element of another type drops the whole list instead of shortening it: ["a", 1]
            // gives no arguments, not just a, since line.args is set only after the loop.
            if (element.typeId() != QMetaType::QString)
                return line;
            texts.append(element.toString());
        }
        line.args = texts;
    }
    return line;
}

// Splits at the line breaks of Unicode, not just at line feeds. Between the two characters of a CR
// LF pair lies an empty piece, which is dropped like a blank line, so the pair needs no case of
// its own.
QStringList nonEmptyLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    // Runs one step past the last character and treats the end as a line feed, so a last line
    // without a break is kept: "a\nb" yields a at i = 1 and b at i = 3.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const char16_t c = end ? u'\n' : text[i].unicode();
        if (c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x85 || c == 0x2028 || c == 0x2029) {
            if (i > start)
                lines.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

// A mark left in front would keep the first line from starting with its bracket, and trimming does
// not remove it.
QString withoutByteOrderMark(const QString& text)
{
    return text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text;
}

} // namespace

// The match is exact and case-sensitive: "codex" is found, "Codex" gives nothing.
std::optional<CodingAgent> CodingAgent::fromRawValue(const QString& rawValue)
{
    for (const CodingAgent& agent : allCases()) {
        if (agent.rawValue() == rawValue)
            return agent;
    }
    return std::nullopt;
}

const QList<CodingAgent>& CodingAgent::allCases()
{
    // Built once, on first use, with one agent for each row, so its length follows the table.
    // Callers share the same list by reference for the life of the process.
    static const QList<CodingAgent> cases = [] {
        QList<CodingAgent> all;
        for (int i = 0; i < static_cast<int>(std::size(rows)); ++i)
            all.append(CodingAgent(static_cast<Case>(i)));
        return all;
    }();
    return cases;
}

// Together with otherAgents this covers the 14 cases once each, so a new agent needs a place in
// one of the two. The split is not by how an agent is edited: antigravity is here although it has
// a settingsFile.
const QList<CodingAgent>& CodingAgent::setupRows()
{
    static const QList<CodingAgent> list{Case::claude, Case::codex, Case::grok, Case::antigravity};
    return list;
}

const QList<CodingAgent>& CodingAgent::otherAgents()
{
    static const QList<CodingAgent> list{Case::cursor, Case::vscode,  Case::cline,   Case::kilo,  Case::opencode,
                                         Case::devin,  Case::kiro,    Case::copilot, Case::droid, Case::augment};
    return list;
}

QString CodingAgent::rawValue() const { return QString::fromLatin1(rowOf(m_case).rawValue); }
QString CodingAgent::displayName() const { return QString::fromUtf8(rowOf(m_case).displayName); }

// Returns nothing for the three agents that toolOwnedFile covers. The others get a file
// description whether or not the file exists yet, since an edit may create it.
std::optional<AgentSettingsFile> CodingAgent::settingsFile(const QString& home,
                                                           const QProcessEnvironment& environment) const
{
    using Style = AgentSettingsFile::Style;
    const QString mcpServers = QStringLiteral("mcpServers");
    // For paths fixed under the home folder, whatever the environment says; relative is given
    // without a leading slash.
    auto underHome = [&](const char* relative, Style style, const QString& key) {
        return AgentSettingsFile(home + QLatin1Char('/') + QLatin1String(relative), key, style);
    };
    switch (m_case) {
    case Case::claude:
    case Case::codex:
    case Case::grok:
        return std::nullopt;
    case Case::antigravity:
        return underHome(".gemini/config/mcp_config.json", Style::plain, mcpServers);
    case Case::cursor:
        return underHome(".cursor/mcp.json", Style::plain, mcpServers);
    case Case::vscode:
        // VS Code keeps its user settings under the configuration home on Linux.
        return AgentSettingsFile(configurationHome(home, environment) + QStringLiteral("/Code/User/mcp.json"),
                                 QStringLiteral("servers"), Style::stdio);
    case Case::cline:
        return underHome(".cline/data/settings/cline_mcp_settings.json", Style::plain, mcpServers);
    case Case::kilo:
    case Case::opencode: {
        // The raw value serves as both folder and file name, as in ~/.config/kilo/kilo.json, so
        // changing it in rows would also move the file.
        const QString folder = configurationHome(home, environment) + QLatin1Char('/') + rawValue();
        const QString json = folder + QLatin1Char('/') + rawValue() + QStringLiteral(".json");
        const QString jsonc = json + QLatin1Char('c');
        // The .jsonc file is chosen only when it alone exists, so that no second settings file
        // appears beside it. With both or neither present, .json is used.
        const QString chosen = existsAt(json) || !existsAt(jsonc) ? json : jsonc;
        return AgentSettingsFile(chosen, QStringLiteral("mcp"), Style::commandArray);
    }
    case Case::devin:
        // The .config folder is fixed here, so XDG_CONFIG_HOME has no effect, unlike for vscode,
        // kilo and opencode.
        return underHome(".config/devin/mcp_config.json", Style::plain, mcpServers);
    case Case::kiro:
        return underHome(".kiro/settings/mcp.json", Style::plain, mcpServers);
    case Case::copilot: {
        // The CLI reads COPILOT_HOME when it is absolute, else ~/.copilot; it never looks under XDG_CONFIG_HOME.
        const QString folder = absoluteVariable(environment, QStringLiteral("COPILOT_HOME"))
                                   .value_or(home + QStringLiteral("/.copilot"));
        return AgentSettingsFile(folder + QStringLiteral("/mcp-config.json"), mcpServers, Style::local);
    }
    case Case::droid:
        return underHome(".factory/mcp.json", Style::stdio, mcpServers);
    case Case::augment:
        return underHome(".augment/settings.json", Style::stdio, mcpServers);
    }
    return std::nullopt;
}

std::optional<AgentSettingsFile> CodingAgent::settingsFile() const
{
    return settingsFile(Paths::home(), QProcessEnvironment::systemEnvironment());
}

// Leaves out the tool's own program name. The "--" ends the tool's options, so an argument such as
// --port reaches the server's command. For codex, name N, command /opt/x and argument mcp give:
// mcp add N -- /opt/x mcp. An empty list means that the agent is not set up through a command
// line.
QStringList CodingAgent::cliAddArguments(const QString& name, const QString& command, const QStringList& args) const
{
    switch (m_case) {
    case Case::claude:
        // User scope puts the entry in the root "mcpServers" of .claude.json, where
        // entryFromClaudeJSON looks; in another scope the entry would be reported as missing.
        return QStringList{QStringLiteral("mcp"), QStringLiteral("add"), QStringLiteral("--scope"),
                           QStringLiteral("user"), QStringLiteral("--transport"), QStringLiteral("stdio"),
                           name, QStringLiteral("--"), command} + args;
    case Case::codex:
    case Case::grok:
        return QStringList{QStringLiteral("mcp"), QStringLiteral("add"), name, QStringLiteral("--"), command} + args;
    default:
        return {};
    }
}

// The scope has to be the one used by cliAddArguments, or the removal would look for the entry in
// another place. As there, an empty list means no command line.
QStringList CodingAgent::cliRemoveArguments(const QString& name) const
{
    switch (m_case) {
    case Case::claude:
        return {QStringLiteral("mcp"), QStringLiteral("remove"), QStringLiteral("--scope"), QStringLiteral("user"),
                name};
    case Case::codex:
    case Case::grok:
        return {QStringLiteral("mcp"), QStringLiteral("remove"), name};
    default:
        return {};
    }
}

std::optional<QString> CodingAgent::toolOwnedFile(const QString& home, const QProcessEnvironment& environment) const
{
    switch (m_case) {
    case Case::claude:
        // Claude Code moves its .claude.json along with CLAUDE_CONFIG_DIR; reading only the home folder's copy
        // would show a fresh entry as missing.
        return agentFolderVariable(environment, QStringLiteral("CLAUDE_CONFIG_DIR"), home).value_or(home)
            + QStringLiteral("/.claude.json");
    case Case::codex:
        // CODEX_HOME stands for the .codex folder itself, so config.toml lies directly inside it:
        // CODEX_HOME=/data/cx gives /data/cx/config.toml.
        return agentFolderVariable(environment, QStringLiteral("CODEX_HOME"), home)
                   .value_or(home + QStringLiteral("/.codex"))
            + QStringLiteral("/config.toml");
    case Case::grok:
        return home + QStringLiteral("/.grok/config.toml");
    default:
        return std::nullopt;
    }
}

CodingAgentEntry CodingAgent::entryStatus(const QString& name, const std::optional<QString>& command,
                                          const QStringList& args, const QString& home,
                                          const QProcessEnvironment& environment) const
{
    if (const auto file = settingsFile(home, environment))
        return file->entryStatus(name, command, args);
    const auto path = toolOwnedFile(home, environment);
    if (!path)
        return CodingAgentEntry::missing;
    auto contents = SettingsFileIO::read(*path);
    // Two tests in one: the read itself may fail, or it may succeed without any contents. Neither
    // is an error for a status.
    if (!contents || !contents.value())
        return CodingAgentEntry::missing;
    const QByteArray& bytes = *contents.value();

    // Of the paths that toolOwnedFile gives, only .claude.json is not TOML.
    if (!path->endsWith(QStringLiteral(".toml"))) {
        const auto entry = entryFromClaudeJSON(bytes, name);
        return entry ? compare(*entry, command, args) : CodingAgentEntry::missing;
    }
    // fromUtf8 puts replacement characters in place of bad bytes and does not fail, so the bytes
    // have to be checked before the conversion.
    if (!utf8::isValid(bytes.constData(), static_cast<size_t>(bytes.size())))
        return CodingAgentEntry::missing;
    const QString text = QString::fromUtf8(bytes);
    const auto root = TOMLParser::parse(text);
    // Text the parser does not accept still gets a line scan. A header found that way counts as
    // current even when a command was given, because there are no values to compare it with.
    if (!root)
        return tomlHasServerHeader(text, name) ? CodingAgentEntry::current : CodingAgentEntry::missing;
    const auto servers = root->find(QStringLiteral("mcp_servers"));
    // tableEntries gives null for a value that is not a table, so it is tested before the lookup
    // below uses it.
    if (servers == root->end() || !servers->second.tableEntries())
        return CodingAgentEntry::missing;
    const auto entry = servers->second.tableEntries()->find(name);
    if (entry == servers->second.tableEntries()->end())
        return CodingAgentEntry::missing;
    const auto map = entry->second.plainTable();
    if (!map)
        return CodingAgentEntry::missing;
    return compare(entryFromTOML(*map), command, args);
}

CodingAgentEntry CodingAgent::entryStatus(const QString& name, const std::optional<QString>& command,
                                          const QStringList& args) const
{
    return entryStatus(name, command, args, Paths::home(), QProcessEnvironment::systemEnvironment());
}

// Searches line by line for a [mcp_servers.name] header without parsing, so it also works on text
// that is not valid TOML. A server written as an inline table or with dotted keys is not found.
bool CodingAgent::tomlHasServerHeader(const QString& text, const QString& name)
{
    // TOML allows a key to be bare or in either kind of quotes. The pieces below keep their
    // quotes, so each spelling is listed.
    const QStringList spellings{name, QLatin1Char('"') + name + QLatin1Char('"'),
                                QLatin1Char('\'') + name + QLatin1Char('\'')};
    for (const QString& rawLine : nonEmptyLines(withoutByteOrderMark(text))) {
        QString line = rawLine.trimmed();
        // A double bracket opens an array of tables, which is not how a server is declared.
        if (!line.startsWith(QLatin1Char('[')) || line.startsWith(QStringLiteral("[[")))
            continue;
        // Takes off a trailing comment and the space before it, so that [mcp_servers.N] # mine
        // still ends with its bracket.
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line = line.left(hash).trimmed();
        if (!line.endsWith(QLatin1Char(']')) || line.size() < 2)
            continue;
        const QString inner = line.mid(1, line.size() - 2);
        const qsizetype dot = inner.indexOf(QLatin1Char('.'));
        // Splits at the first dot only. [mcp_servers.N.env] leaves N.env as the second piece,
        // which is not the name N, so a subtable alone does not count; a quoted name with a dot in
        // it stays whole.
        QStringList pieces = dot < 0 ? QStringList{inner} : QStringList{inner.left(dot), inner.mid(dot + 1)};
        // Without its empty pieces, a header such as [mcp_servers.] is left with one and is passed
        // over.
        pieces.removeAll(QString());
        if (pieces.size() != 2)
            continue;
        // Spaces around the dot are allowed in TOML, so each piece is trimmed: [mcp_servers . N]
        // matches as well.
        if (pieces[0].trimmed() == QStringLiteral("mcp_servers") && spellings.contains(pieces[1].trimmed()))
            return true;
    }
    return false;
}
