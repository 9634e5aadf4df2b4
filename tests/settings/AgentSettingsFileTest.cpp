/*
 * Checks how one server entry is added to, updated in, removed from and looked up in an agent's
 * JSON settings file, and that the rest of the file survives byte for byte. Tests write a file in
 * a temporary home, call setEntry with a command to add or with nullopt to remove, then compare
 * the bytes on disk, the entryStatus answer, the mode and the names left in the folder. Refusals
 * arrive as a thrown Problem, which problemOf turns into a kind and a message. Races with other
 * programs are staged through a hook that runs just before an edit's rename. The last test repeats
 * the update and the removal on the file layouts of the supported agents it lists.
 */
#include "settings/AgentSettingsFile.h"

#include "settings/CodingAgent.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::fixture;
using testing_support::readFile;
using testing_support::writeFile;
using Kind = AgentSettingsFile::Problem::Kind;
using Style = AgentSettingsFile::Style;

// The expected texts and fixtures spell out this path and the name below literally, so changing
// either constant means changing them too.
const QString command = QStringLiteral("/opt/orvane-mcp");
const QString name = QStringLiteral("orvane");

QByteArray settingsFixture(const QString& file) { return readFile(fixture(QStringLiteral("settings/") + file)); }

// Gives the permission bits without the file type, so a regular file's 0100644 becomes 0644. The
// struct starts zeroed, so a path that can't be read gives 0. Links are followed: the mode is the
// target's.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// Names in the folder besides the expected ones: a temporary file left behind shows here.
QStringList leftovers(const QString& folder, const QStringList& expected)
{
    // Hidden is needed because the temporary copies have names that start with a dot. System adds
    // entries such as pipes and broken links, which a plain listing leaves out.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& e : expected)
        names.removeAll(e);
    return names;
}

// Runs the action and returns the kind of the Problem it throws, or nullopt if it throws nothing.
// The message is written only when a Problem is caught; an exception of another type passes
// through and fails the test.
std::optional<Kind> problemOf(const std::function<void()>& action, QString* message = nullptr)
{
    try {
        action();
    } catch (const AgentSettingsFile::Problem& problem) {
        if (message)
            *message = problem.errorDescription();
        return problem.kind();
    }
    return std::nullopt;
}

class AgentSettingsFileTest : public ::testing::Test {
protected:
    // The "home" folder inside the temporary one plays the user's home, which is why the messages
    // show this path as ~/.tool/mcp.json.
    QString path() const { return home.file(QStringLiteral("home/.tool/mcp.json")); }
    // Builds a new object on each call, so a status check after an edit can't rely on anything the
    // editing object remembered.
    AgentSettingsFile settings(Style style = Style::plain) const
    {
        return AgentSettingsFile(path(), QStringLiteral("mcpServers"), style);
    }

    // GoogleTest builds a new fixture for each test, so no test meets files of another one.
    TempHome home;
};

TEST_F(AgentSettingsFileTest, EditsKeepTheRestOfTheFile)
{
    // Each row is an input fixture, whether to add or remove, and the exact bytes expected
    // afterwards. The duplicate-entries input is used both ways, since an edit must settle on one
    // entry and a removal must leave none.
    const struct {
        const char* input;
        bool add;
        const char* expected;
    } cases[] = {
        {"four-space-indent.json", true, "four-space-indent.added.json"},
        {"tab-indent.json", true, "tab-indent.added.json"},
        {"one-line-no-final-newline.json", true, "one-line-no-final-newline.added.json"},
        {"crlf-line-ends.json", true, "crlf-line-ends.added.json"},
        {"byte-order-mark.json", true, "byte-order-mark.added.json"},
        {"blank-with-byte-order-mark.json", true, "blank-with-byte-order-mark.added.json"},
        {"escaped-slash-and-letter.json", true, "escaped-slash-and-letter.added.json"},
        {"duplicate-entries.json", true, "duplicate-entries.added.json"},
        {"duplicate-entries.json", false, "duplicate-entries.removed.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        writeFile(path(), settingsFixture(QString::fromLatin1(c.input)));
        settings().setEntry(name, c.add ? std::optional(command) : std::nullopt, {});
        // Bytes are compared, not parsed JSON, because indentation, line ends, the byte order mark
        // and escapes are what must not change.
        EXPECT_EQ(readFile(path()), settingsFixture(QString::fromLatin1(c.expected)));
        EXPECT_EQ(settings().entryStatus(name, command, {}),
                  c.add ? CodingAgentEntry::current : CodingAgentEntry::missing);
        EXPECT_EQ(leftovers(QFileInfo(path()).path(), {QStringLiteral("mcp.json")}), QStringList());
    }
}

TEST_F(AgentSettingsFileTest, MissingFileIsCreatedOnlyByAnAddition)
{
    const QString folder = home.file(QStringLiteral("home/.tool"));
    // Removing from a file that isn't there has nothing to do, and must not even create the
    // folder.
    settings().setEntry(name, std::nullopt, {});
    EXPECT_FALSE(QFileInfo::exists(folder));

    // A restrictive creation mask must not narrow the new file's mode.
    const mode_t previousMask = ::umask(077);
    // Under mask 077 a file created with 0644 would end up as 0600, yet 0644 is expected below.
    // The mask belongs to the whole process, so it is put back right after the edit.
    settings().setEntry(name, command, {QStringLiteral("--x")});
    ::umask(previousMask);
    // With no existing layout to follow, a new file gets two-space indentation and a final
    // newline.
    EXPECT_EQ(readFile(path()), QByteArray("{\n  \"mcpServers\": {\n    \"orvane\": {\n      \"command\": "
                                           "\"/opt/orvane-mcp\",\n      \"args\": [\n        \"--x\"\n      ]\n    }\n  }\n}\n"));
    EXPECT_EQ(modeOf(path()), 0644u);

    // A removal that empties the servers keeps them as an empty object, and keeps the file's own mode.
    ::chmod(QFile::encodeName(path()).constData(), 0600);
    // The mode is now 0600, unlike the 0644 a new file gets, so the check below can tell a kept
    // mode from a default one.
    settings().setEntry(name, std::nullopt, {});
    EXPECT_EQ(readFile(path()), QByteArray("{\n  \"mcpServers\": {}\n}\n"));
    EXPECT_EQ(modeOf(path()), 0600u);
}

TEST_F(AgentSettingsFileTest, RefusesFilesItWouldHaveToRewriteWrongly)
{
    // notJSON is for text that a strict parser rejects; unexpected is for valid JSON whose root or
    // servers member isn't an object.
    const struct {
        const char* fixture;
        Kind kind;
    } cases[] = {
        {"comment-in-file.json", Kind::notJSON},
        {"trailing-comma.json", Kind::notJSON},
        {"root-is-array.json", Kind::unexpected},
        {"servers-is-array.json", Kind::unexpected},
        {"servers-is-string.json", Kind::unexpected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const QByteArray original = settingsFixture(QString::fromLatin1(c.fixture));
        writeFile(path(), original);
        EXPECT_EQ(problemOf([&] { settings().setEntry(name, command, {}); }), c.kind);
        // A removal is refused just like an addition, even though the entry isn't there to remove.
        EXPECT_EQ(problemOf([&] { settings().setEntry(name, std::nullopt, {}); }), c.kind);
        EXPECT_EQ(readFile(path()), original);
        // A status query doesn't throw on the same contents: it reports the entry as missing.
        EXPECT_EQ(settings().entryStatus(name, std::nullopt, {}), CodingAgentEntry::missing);
    }

    // The two kinds give different reasons but end in the same advice, so both full texts are
    // pinned.
    QString message;
    writeFile(path(), settingsFixture(QStringLiteral("comment-in-file.json")));
    problemOf([&] { settings().setEntry(name, command, {}); }, &message);
    EXPECT_EQ(message, QStringLiteral("Orvane can't change ~/.tool/mcp.json: it isn't plain JSON, as when it has "
                                      "comments. Add Orvane to it by hand, as Manual Setup shows."));
    writeFile(path(), settingsFixture(QStringLiteral("servers-is-string.json")));
    problemOf([&] { settings().setEntry(name, command, {}); }, &message);
    EXPECT_EQ(message, QStringLiteral("Orvane can't change ~/.tool/mcp.json: its servers aren't kept as Orvane "
                                      "expects. Add Orvane to it by hand, as Manual Setup shows."));
}

TEST_F(AgentSettingsFileTest, RefusesWhatIsNotASettingsFileWithoutBlocking)
{
    const QString reason = QStringLiteral("Orvane can't read ~/.tool/mcp.json: it isn't a settings file.");
    QDir().mkpath(QFileInfo(path()).path());
    // Checks both ways in: the edit must throw unreadable with the shared reason, and the status
    // query must answer missing without throwing. For the pipe, either one would hang the test if
    // it opened the path in the ordinary way.
    const auto refuse = [&](const char* what) {
        SCOPED_TRACE(what);
        QString message;
        EXPECT_EQ(problemOf([&] { settings().setEntry(name, command, {}); }, &message), Kind::unreadable);
        EXPECT_EQ(message, reason);
        EXPECT_EQ(settings().entryStatus(name, std::nullopt, {}), CodingAgentEntry::missing);
    };

    // Creates a folder at the settings file's own path, unlike the call above, which makes only
    // its parent.
    QDir().mkpath(path());
    refuse("a folder");
    QDir().rmdir(path());

    // A pipe with no writer would block a plain open or read for good.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    refuse("a pipe");
    QFile::remove(path());

    // Sparse files on both sides of the size limit: the one at the limit is read (and is not JSON).
    for (const qint64 size : {AgentSettingsFile::maxFileSize, AgentSettingsFile::maxFileSize + 1}) {
        QFile sparse(path());
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Growing an empty file fills it with zero bytes without writing them. Zero bytes aren't
        // JSON, so the file at exactly maxFileSize gives notJSON, which proves it was read; one
        // byte more gives unreadable.
        ASSERT_TRUE(sparse.resize(size));
        sparse.close();
        if (size > AgentSettingsFile::maxFileSize)
            refuse("a file over the limit");
        else
            EXPECT_EQ(problemOf([&] { settings().setEntry(name, command, {}); }), Kind::notJSON);
    }
}

TEST_F(AgentSettingsFileTest, ReplacesTheFileALinkPointsAt)
{
    const QString real = home.file(QStringLiteral("dotfiles/mcp.json"));
    writeFile(real, "{\"mcpServers\": {}}\n");
    QDir().mkpath(QFileInfo(path()).path());
    // A relative link is resolved from the link's own folder: two levels up from home/.tool is the
    // temporary folder, which holds dotfiles/mcp.json.
    ASSERT_TRUE(QFile::link(QStringLiteral("../../dotfiles/mcp.json"), path()));
    settings().setEntry(name, command, {});
    // Renaming a new file onto the link itself would turn it into a regular file and leave the
    // real one stale.
    EXPECT_TRUE(QFileInfo(path()).isSymLink());
    EXPECT_EQ(settings().entryStatus(name, command, {}), CodingAgentEntry::current);
    // Read through the real path, not the link, and counted, so the entry must be in the target
    // exactly once.
    EXPECT_EQ(readFile(real).count("\"orvane\""), 1);

    // A link whose target does not exist yet: the target is created, the link stays.
    QFile::remove(real);
    settings().setEntry(name, command, {});
    EXPECT_TRUE(QFileInfo(path()).isSymLink());
    EXPECT_EQ(settings().entryStatus(name, command, {}), CodingAgentEntry::current);
    // Looks in the target's folder, not the link's, for a forgotten temporary file.
    EXPECT_EQ(leftovers(QFileInfo(real).path(), {QStringLiteral("mcp.json")}), QStringList());
}

TEST_F(AgentSettingsFileTest, FailedWriteLeavesTheFileAndNoTemporary)
{
    if (testing_support::isRoot())
        GTEST_SKIP() << "root writes into read-only folders; the unprivileged run covers this";
    const QString folder = QFileInfo(path()).path();
    const QByteArray original = "{\"mcpServers\": {}}\n";
    writeFile(path(), original);
    // Without write permission on the folder no file can be created or renamed in it, although
    // mcp.json itself stays writable.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
    QString message;
    const auto kind = problemOf([&] { settings().setEntry(name, command, {}); }, &message);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // The folder's mode is already back by now, so it can be emptied again whatever these checks
    // find.
    EXPECT_EQ(kind, Kind::unwritable);
    // The system's text depends on platform and locale, so it is built from EACCES rather than
    // spelled out.
    EXPECT_EQ(message, QStringLiteral("Orvane can't write ~/.tool/mcp.json: ") + QString::fromLocal8Bit(std::strerror(EACCES)));
    EXPECT_EQ(readFile(path()), original);
    EXPECT_EQ(leftovers(folder, {QStringLiteral("mcp.json")}), QStringList());
}

// Another program that saves the file between Orvane's read and its rename keeps its change: the edit is made
// again on top of it. A file that never holds still is refused with a reason.
TEST_F(AgentSettingsFileTest, AnotherProgramsSaveDuringAnEditSurvives)
{
    writeFile(path(), "{\n  \"mcpServers\": {\n    \"theirs\": {\"command\": \"/bin/a\"}\n  }\n}\n");
    // Counts the attempts, since the hook runs once before each rename.
    int renames = 0;
    // The hook is global and stays set until replaced. It refers to locals of this test, so it
    // must be cleared before they go out of scope.
    SettingsFileIO::setBeforeRenameHook([&](const QString& target) {
        if (++renames == 1) {
            // An atomic save, as agents make them: a new file renamed into place.
            writeFile(target + QStringLiteral(".agent"),
                      "{\n  \"mcpServers\": {\n    \"theirs\": {\"command\": \"/bin/b\"}\n  },\n  \"token\": \"t2\"\n}\n");
            // An ASSERT in here leaves only the hook, not the test; the edit then carries on and
            // the checks after it run.
            ASSERT_EQ(::rename(QFile::encodeName(target + QStringLiteral(".agent")).constData(),
                               QFile::encodeName(target).constData()), 0);
        }
    });
    settings().setEntry(name, command, {});
    // The first attempt read /bin/a and found the file replaced before its rename; the second
    // started from the new contents, met no further change and went through.
    EXPECT_EQ(renames, 2);
    const QByteArray after = readFile(path());
    EXPECT_TRUE(after.contains("\"/bin/b\"")) << after.toStdString();
    // The token exists only in the other program's save, so finding it proves the second attempt
    // read the file again instead of reusing its first copy.
    EXPECT_TRUE(after.contains("\"token\": \"t2\"")) << after.toStdString();
    EXPECT_EQ(settings().entryStatus(name, command, {}), CodingAgentEntry::current);

    // An edit in place (same inode) counts as a change too; one that never ends is refused.
    SettingsFileIO::setBeforeRenameHook([&](const QString& target) {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::Append));
        // A trailing space changes the file but leaves it valid JSON, so each retry still parses
        // it and gets as far as the hook again.
        file.write(" ");
    });
    const QByteArray before = readFile(path());
    QString message;
    // Uses a new name because the first half of the test has already added orvane, and this edit
    // must have something to change.
    EXPECT_EQ(problemOf([&] { settings().setEntry(QStringLiteral("second"), command, {}); }, &message), Kind::unwritable);
    SettingsFileIO::setBeforeRenameHook({});
    EXPECT_EQ(message, QStringLiteral("Orvane can't write ~/.tool/mcp.json: it changed while Orvane was editing it."));
    // One space per attempt: the hook ran exactly maxEditAttempts times, and none of the edits
    // reached the file.
    EXPECT_EQ(readFile(path()), before + QByteArray(AgentSettingsFile::maxEditAttempts, ' '));
    EXPECT_EQ(leftovers(QFileInfo(path()).path(), {QStringLiteral("mcp.json")}), QStringList());
}

// A file the user made read-only is left alone, with the system's reason, though its folder is writable.
TEST_F(AgentSettingsFileTest, ReadOnlyFileIsRefused)
{
    if (testing_support::isRoot())
        GTEST_SKIP() << "root may write read-only files; the unprivileged run covers this";
    const QByteArray original = "{\"mcpServers\": {}}\n";
    writeFile(path(), original);
    // A rename needs write permission on the folder, not on the file it replaces, so the system
    // alone would let the edit through. The refusal has to come from a check of the file itself.
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0444), 0);
    QString message;
    EXPECT_EQ(problemOf([&] { settings().setEntry(name, command, {}); }, &message), Kind::unwritable);
    EXPECT_EQ(message, QStringLiteral("Orvane can't write ~/.tool/mcp.json: ") + QString::fromLocal8Bit(std::strerror(EACCES)));
    EXPECT_EQ(readFile(path()), original);
    // The mode must still be 0444: the edit may not lift the protection to get its way.
    EXPECT_EQ(modeOf(path()), 0444u);
    EXPECT_EQ(leftovers(QFileInfo(path()).path(), {QStringLiteral("mcp.json")}), QStringList());
}

// Run as root (under sudo, or pointed at a user's home), an edit gives the file back to the account and group
// that had it, or the agent could no longer read its own settings.
TEST_F(AgentSettingsFileTest, AnotherAccountsFileKeepsItsOwnerAndGroupWhenRootEdits)
{
    if (!testing_support::isRoot())
        GTEST_SKIP() << "only root can edit a file of another account";
    // The ids only have to differ from root's, so that a file left with its creator's ownership is
    // noticed.
    constexpr uid_t otherUser = 65534;
    constexpr gid_t otherGroup = 65534;
    writeFile(path(), "{\"mcpServers\": {}}\n");
    // With 0640, others have no access at all, so a wrong owner or group would lock the agent out.
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0640), 0);
    ASSERT_EQ(::chown(QFile::encodeName(path()).constData(), otherUser, otherGroup), 0);
    settings().setEntry(name, command, {});
    struct stat st {};
    // Calls stat directly because modeOf gives only the mode, and the owner and group are needed
    // too.
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, otherUser);
    EXPECT_EQ(st.st_gid, otherGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(settings().entryStatus(name, command, {}), CodingAgentEntry::current);
}

// Copies that edits killed mid-write left beside the file (they may hold tokens) go once they are an hour old;
// a younger one may belong to an edit still under way in another process and stays.
TEST_F(AgentSettingsFileTest, KilledEditsCopiesGoOnceTheyAreOld)
{
    writeFile(path(), "{\"mcpServers\": {}}\n");
    const QString folder = QFileInfo(path()).path();
    // Both names follow the pattern of an edit's temporary copy of mcp.json and differ only in the
    // ending, so age alone decides which one goes.
    const QString old = folder + QStringLiteral("/.mcp.json.orvane-0A1B2C3D-OLD");
    const QString young = folder + QStringLiteral("/.mcp.json.orvane-0A1B2C3D-YOUNG");
    writeFile(old, "{\"token\": \"secret\"}");
    writeFile(young, "{\"token\": \"secret\"}");
    // The two values are the access and the modification time. 7200 seconds is two hours, well
    // past the one-hour limit, while the young copy keeps the time it was just written.
    const struct timespec twoHoursAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(old).constData(), twoHoursAgo, 0), 0);

    // The clean-up is part of an ordinary edit; no separate call is needed.
    settings().setEntry(name, command, {});
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(young));
    EXPECT_EQ(settings().entryStatus(name, command, {}), CodingAgentEntry::current);
}

TEST_F(AgentSettingsFileTest, StatusComparesTheCommandLine)
{
    const struct {
        const char* what;
        Style style;
        // nullptr means no file at all, which is a different case from the row whose file holds
        // only blanks.
        const char* contents;
        // With nullopt only the presence of an entry is asked for: an empty object counts as
        // current, a string as missing.
        std::optional<QString> command;
        // A file without an args member matches an empty list here. For commandArray the file's
        // command must be this command followed by these arguments, and a separate args member is
        // ignored.
        QStringList args;
        // missing means no usable entry, outdated an entry with another command line, and current
        // a match. A number among the args gives outdated; it isn't skipped, which would make [1]
        // look like an empty list.
        CodingAgentEntry expected;
    } cases[] = {
        {"no file", Style::plain, nullptr, command, {}, CodingAgentEntry::missing},
        {"same command, no args member", Style::plain, R"({"mcpServers": {"orvane": {"command": "/opt/orvane-mcp"}}})",
         command, {}, CodingAgentEntry::current},
        {"extra members ignored", Style::stdio,
         R"({"mcpServers": {"orvane": {"type": "x", "command": "/opt/orvane-mcp", "args": [], "env": {"A": "1"}}}})",
         command, {}, CodingAgentEntry::current},
        {"one extra argument", Style::plain,
         R"({"mcpServers": {"orvane": {"command": "/opt/orvane-mcp", "args": ["x"]}}})", command, {},
         CodingAgentEntry::outdated},
        {"args holding a number", Style::plain,
         R"({"mcpServers": {"orvane": {"command": "/opt/orvane-mcp", "args": [1]}}})", command, {},
         CodingAgentEntry::outdated},
        {"another command", Style::local, R"({"mcpServers": {"orvane": {"command": "/old"}}})", command, {},
         CodingAgentEntry::outdated},
        {"last duplicate counts", Style::plain,
         R"({"mcpServers": {"orvane": {"command": "/old"}, "orvane": {"command": "/opt/orvane-mcp"}}})", command, {},
         CodingAgentEntry::current},
        {"command array", Style::commandArray,
         R"({"mcpServers": {"orvane": {"command": ["/opt/orvane-mcp", "a"], "args": ["ignored"]}}})", command,
         {QStringLiteral("a")}, CodingAgentEntry::current},
        {"command array given as a string", Style::commandArray,
         R"({"mcpServers": {"orvane": {"command": "/opt/orvane-mcp"}}})", command, {}, CodingAgentEntry::outdated},
        {"no command asked, entry object", Style::plain, R"({"mcpServers": {"orvane": {}}})", std::nullopt, {},
         CodingAgentEntry::current},
        {"no command asked, entry string", Style::plain, R"({"mcpServers": {"orvane": "x"}})", std::nullopt, {},
         CodingAgentEntry::missing},
        {"servers not an object", Style::plain, R"({"mcpServers": ["orvane"]})", std::nullopt, {},
         CodingAgentEntry::missing},
        {"blank file", Style::plain, "  \n", std::nullopt, {}, CodingAgentEntry::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous row's file, so that a row with null contents really runs without one
        // wherever it stands in the table.
        QFile::remove(path());
        if (c.contents)
            writeFile(path(), c.contents);
        EXPECT_EQ(settings(c.style).entryStatus(name, c.command, c.args), c.expected);
    }
}

// Each agent's own file layout, with an older entry of ours among its other servers: an update and a removal
// change exactly our entry's lines.
TEST(AgentSettingsFormats, EachAgentsFileChangesOnlyInTheEntry)
{
    // Only the key line of the older entry, enough to find where it starts; its remaining lines
    // may differ between fixtures.
    const QString oldBlock = QStringLiteral("    \"orvane\": {\n");
    // This and the next three are the full text an update must write. They end in a comma because
    // another server follows the entry in the fixtures.
    const QString plain = QStringLiteral("    \"orvane\": {\n      \"command\": \"/opt/orvane-mcp\",\n      \"args\": []\n    },\n");
    const QString stdio = QStringLiteral("    \"orvane\": {\n      \"type\": \"stdio\",\n      \"command\": \"/opt/orvane-mcp\",\n"
                                         "      \"args\": []\n    },\n");
    const QString local = QStringLiteral("    \"orvane\": {\n      \"type\": \"local\",\n      \"command\": \"/opt/orvane-mcp\",\n"
                                         "      \"args\": [],\n      \"tools\": [\n        \"*\"\n      ]\n    },\n");
    const QString commandArray = QStringLiteral("    \"orvane\": {\n      \"type\": \"local\",\n      \"command\": [\n"
                                                "        \"/opt/orvane-mcp\"\n      ],\n      \"enabled\": true\n    },\n");
    const struct {
        CodingAgent::Case agent;
        // A reference to one of the strings above, which therefore have to outlive the table.
        const QString& newBlock;
    } cases[] = {
        {CodingAgent::Case::antigravity, plain}, {CodingAgent::Case::cursor, plain},
        {CodingAgent::Case::vscode, stdio},      {CodingAgent::Case::cline, plain},
        {CodingAgent::Case::kilo, commandArray}, {CodingAgent::Case::opencode, commandArray},
        {CodingAgent::Case::devin, plain},       {CodingAgent::Case::kiro, plain},
        {CodingAgent::Case::copilot, local},     {CodingAgent::Case::droid, stdio},
        {CodingAgent::Case::augment, stdio},
    };
    for (const auto& c : cases) {
        const CodingAgent agent(c.agent);
        SCOPED_TRACE(agent.rawValue().toStdString());
        // Made anew for each agent and before its path is asked for, so no agent starts with files
        // of the one before.
        TempHome home;
        // The dereference requires that every agent in the table has a settings file.
        const AgentSettingsFile file = *agent.settingsFile();
        const QString original = QString::fromUtf8(settingsFixture(agent.rawValue() + QStringLiteral("-outdated-entry.json")));
        writeFile(file.file(), original.toUtf8());
        ::chmod(QFile::encodeName(file.file()).constData(), 0600);

        // The older entry is the block from its key line to the line closing it.
        const qsizetype start = original.indexOf(oldBlock);
        // The searched text is 8 characters long: a newline, four spaces, a brace, a comma and a
        // newline. Adding 8 puts end just past the block. Braces nested deeper have more spaces
        // before them and don't match.
        const qsizetype end = original.indexOf(QStringLiteral("\n    },\n"), start) + 8;
        // indexOf gives -1 when the block isn't found; stopping here keeps the cuts below from
        // using a wrong position.
        ASSERT_GT(start, 0);
        const QString before = original.left(start);
        const QString after = original.mid(end);

        EXPECT_EQ(agent.entryStatus(name, command, {}), CodingAgentEntry::outdated);
        file.setEntry(name, command, {});
        // The text on both sides of the old block must be unchanged, with the new block exactly in
        // its place.
        EXPECT_EQ(QString::fromUtf8(readFile(file.file())), before + c.newBlock + after);
        EXPECT_EQ(agent.entryStatus(name, command, {}), CodingAgentEntry::current);
        EXPECT_EQ(modeOf(file.file()), 0600u);

        file.setEntry(name, std::nullopt, {});
        // A removal takes the entry's whole lines, comma included, so the two sides join with no
        // gap.
        EXPECT_EQ(QString::fromUtf8(readFile(file.file())), before + after);
        EXPECT_EQ(agent.entryStatus(name, std::nullopt, {}), CodingAgentEntry::missing);
        EXPECT_EQ(leftovers(QFileInfo(file.file()).path(), {QFileInfo(file.file()).fileName()}), QStringList());
    }
}

} // namespace
