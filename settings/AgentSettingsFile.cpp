/*
 * Reads one agent's JSON settings file, reports whether a named server entry is there and up to
 * date, and rewrites the file with that entry set or removed. A status check builds just the
 * servers' member and turns a failure into "missing", while an edit parses the whole tree and
 * throws a Problem when it cannot go on. An edit reads the bytes together with the file's
 * identity, works out the new bytes in memory, and then replaces the file against that identity.
 * If another program saved in between, the whole round starts again from a fresh read.
 */
#include "settings/AgentSettingsFile.h"

#include "platform/paths/Paths.h"
#include "settings/SettingsFileIO.h"

namespace {

const QByteArray byteOrderMark("\xEF\xBB\xBF");

QString homeAbbreviated(const QString& path)
{
    const QString home = Paths::home();
    if (path == home)
        return QStringLiteral("~");
    // The slash belongs to the test: with home /home/u, /home/u/x becomes ~/x, while /home/u2/x is
    // left whole.
    if (path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

// The reason appears only in the unreadable and unwritable texts; the other two kinds ignore it,
// so their callers leave it out.
QString describe(AgentSettingsFile::Problem::Kind kind, const QString& path, const QString& reason)
{
    using Kind = AgentSettingsFile::Problem::Kind;
    const QString shown = homeAbbreviated(path);
    switch (kind) {
    case Kind::notJSON:
        return QStringLiteral("Orvane can't change %1: it isn't plain JSON, as when it has comments. Add Orvane to "
                              "it by hand, as Manual Setup shows.").arg(shown);
    case Kind::unexpected:
        return QStringLiteral("Orvane can't change %1: its servers aren't kept as Orvane expects. Add Orvane to it "
                              "by hand, as Manual Setup shows.").arg(shown);
    case Kind::unreadable:
        // The two-argument form of arg fills both places in one pass, so a path that itself
        // contains %2 is not filled in again.
        return QStringLiteral("Orvane can't read %1: %2").arg(shown, reason);
    case Kind::unwritable:
        return QStringLiteral("Orvane can't write %1: %2").arg(shown, reason);
    }
    // Each kind returns from the switch, so this serves only a value outside the enum.
    return {};
}

// Knows just the four whitespace bytes that JSON allows. An empty range is blank, so a file
// holding nothing after its byte order mark counts too.
bool isBlank(const QByteArray& bytes, qsizetype from)
{
    for (qsizetype i = from; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

JSONTree stringArrayTree(const QStringList& texts)
{
    JSONTree::Array elements;
    elements.reserve(static_cast<size_t>(texts.size()));
    for (const QString& text : texts)
        elements.push_back(JSONTree::string(text));
    return JSONTree::array(std::move(elements));
}

} // namespace

AgentSettingsFile::Problem::Problem(Kind kind, const QString& path, const QString& reason)
    : UserError(describe(kind, path, reason)), m_kind(kind)
{
}

std::optional<QByteArray> AgentSettingsFile::readContents(SettingsFileIO::Identity* identity) const
{
    auto contents = SettingsFileIO::read(m_file, identity);
    // A failed read throws, but a successful read can still hold no contents; that passes through,
    // and the callers take it as nothing there yet.
    if (!contents)
        throw Problem(Problem::Kind::unreadable, m_file, contents.error().detail);
    return std::move(contents).value();
}

CodingAgentEntry AgentSettingsFile::entryStatus(const QString& name, const std::optional<QString>& command,
                                                const QStringList& args) const
{
    std::optional<QByteArray> contents;
    try {
        contents = readContents();
    } catch (const Problem&) {
        return CodingAgentEntry::missing;   // the status only reports what it can see
    }
    if (!contents)
        return CodingAgentEntry::missing;
    // Only the servers' member is built: a long-used settings file is mostly other programs' data.
    const auto servers = JSONTree::parseMember(*contents, m_key).value;
    if (!servers)
        return CodingAgentEntry::missing;
    const auto entry = servers->member(name);
    if (!entry || entry->kind() != JSONTree::Kind::object)
        return CodingAgentEntry::missing;
    if (!command)
        return CodingAgentEntry::current;
    return entryMatches(*entry, *command, args) ? CodingAgentEntry::current : CodingAgentEntry::outdated;
}

// Compares the command and its arguments only. Other members, such as "enabled" or "type", may
// differ without making the entry outdated.
bool AgentSettingsFile::entryMatches(const JSONTree& entry, const QString& command, const QStringList& args) const
{
    const auto commandValue = entry.member(QStringLiteral("command"));
    if (!commandValue)
        return false;
    // Here the program and its arguments share one array: ["/opt/x", "mcp"] matches command /opt/x
    // with the single argument mcp.
    if (m_style == Style::commandArray)
        return commandValue->stringArray() == QStringList{command} + args;
    if (commandValue->stringValue() != command)
        return false;
    const auto argsValue = entry.member(QStringLiteral("args"));
    // An entry without "args" runs the bare command, so it matches only when no arguments are
    // wanted.
    if (!argsValue)
        return args.isEmpty();
    return argsValue->stringArray() == args;
}

// The shape built for each style has to satisfy entryMatches for the same command and arguments,
// or an entry just written would be reported as outdated.
JSONTree AgentSettingsFile::serverEntry(const QString& command, const QStringList& args) const
{
    JSONTree entry = JSONTree::object();
    switch (m_style) {
    case Style::plain:
        entry.setMember(QStringLiteral("command"), JSONTree::string(command));
        entry.setMember(QStringLiteral("args"), stringArrayTree(args));
        break;
    case Style::stdio:
        entry.setMember(QStringLiteral("type"), JSONTree::string(QStringLiteral("stdio")));
        entry.setMember(QStringLiteral("command"), JSONTree::string(command));
        entry.setMember(QStringLiteral("args"), stringArrayTree(args));
        break;
    case Style::local:
        entry.setMember(QStringLiteral("type"), JSONTree::string(QStringLiteral("local")));
        entry.setMember(QStringLiteral("command"), JSONTree::string(command));
        entry.setMember(QStringLiteral("args"), stringArrayTree(args));
        entry.setMember(QStringLiteral("tools"), stringArrayTree({QStringLiteral("*")}));
        break;
    case Style::commandArray:
        entry.setMember(QStringLiteral("type"), JSONTree::string(QStringLiteral("local")));
        entry.setMember(QStringLiteral("command"), stringArrayTree(QStringList{command} + args));
        entry.setMember(QStringLiteral("enabled"), JSONTree::boolean(true));
        break;
    }
    return entry;
}

// Touches no file, so setEntry can repeat it on newer contents. It returns nothing only when a
// removal finds nothing to remove; an addition yields bytes even if the same entry is already
// there.
std::optional<QByteArray> AgentSettingsFile::edited(const std::optional<QByteArray>& contents, const QString& name,
                                                    const std::optional<QString>& command, const QStringList& args) const
{
    // These values serve a new or blank file: two-space indentation and a closing line break. A
    // blank file that starts with a mark still keeps the mark.
    bool keepMark = false;
    std::optional<JSONTree> root;
    QString unit = QStringLiteral("  ");
    bool finalLineBreak = true;
    if (contents) {
        keepMark = contents->startsWith(byteOrderMark);
        // A file of whitespace alone is not valid JSON, yet it holds nothing to lose, so it starts
        // from an empty object instead of being refused.
        if (!isBlank(*contents, keepMark ? byteOrderMark.size() : 0)) {
            root = JSONTree::parse(*contents);
            if (!root)
                throw Problem(Problem::Kind::notJSON, m_file);
            if (root->kind() != JSONTree::Kind::object)
                throw Problem(Problem::Kind::unexpected, m_file);
            unit = JSONTree::indentUnit(*contents).value_or(unit);
            finalLineBreak = contents->endsWith('\n');
        }
    }
    if (!root) {
        if (!command)
            return std::nullopt;   // nothing to remove, and nothing is created for it
        root = JSONTree::object();
    }

    // An absent member starts as an empty object, but one of another kind is refused, because
    // replacing it would discard what the user keeps there.
    JSONTree servers = root->member(m_key).value_or(JSONTree::object());
    if (servers.kind() != JSONTree::Kind::object)
        throw Problem(Problem::Kind::unexpected, m_file);
    if (command) {
        servers.setMember(name, serverEntry(*command, args));
    } else {
        if (!servers.member(name))
            return std::nullopt;
        servers.removeMember(name);
    }
    // servers was taken out as a value of its own, so it has to be put back. Removing the last
    // entry leaves the key in place with an empty object.
    root->setMember(m_key, std::move(servers));

    QByteArray bytes = keepMark ? byteOrderMark : QByteArray();
    bytes += root->render(unit, 0);
    if (finalLineBreak)
        bytes += '\n';
    return bytes;
}

void AgentSettingsFile::setEntry(const QString& name, const std::optional<QString>& command,
                                 const QStringList& args) const
{
    // The loop ends only by a return or a throw. With maxEditAttempts at 5, a conflict on the
    // fifth try is reported as unwritable.
    for (int attempt = 1;; ++attempt) {
        // Each try needs a new identity, filled by the same read that gives the bytes, so that
        // replace compares against the version this edit is based on.
        SettingsFileIO::Identity identity;
        const std::optional<QByteArray> contents = readContents(&identity);
        const std::optional<QByteArray> bytes = edited(contents, name, command, args);
        if (!bytes)
            return;
        auto written = SettingsFileIO::replace(m_file, *bytes, identity);
        if (written)
            return;
        // Another program saved the file meanwhile: its change is kept and the edit is made again on top of it.
        if (!SettingsFileIO::changedSinceRead(written.error()) || attempt == maxEditAttempts)
            throw Problem(Problem::Kind::unwritable, m_file, written.error().detail);
    }
}

