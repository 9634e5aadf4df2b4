/*
 * Runs MCPAgentSetup against a temporary home, with small shell scripts standing in for the
 * agents' command-line tools, and checks the messages, files, modes and recorded calls that
 * result. The fixture sets the environment and puts a bridge in place before a test creates its
 * setup object. A change is started with apply(), which returns while the work is in flight; the
 * tests then wait until change() is empty and read outcome() and entry(). Some agents are
 * configured by writing a file under the home, others by running their tool, whose arguments end
 * up in calls.txt. One lock is shared by the whole process, so separate setup objects can still
 * get in each other's way.
 */
#include "settings/MCPAgentSetup.h"

#include "tests/settings/ExecutableFile.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <thread>

using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

const CodingAgent claude(CodingAgent::Case::claude);
const CodingAgent codex(CodingAgent::Case::codex);
const CodingAgent grok(CodingAgent::Case::grok);
const CodingAgent cursor(CodingAgent::Case::cursor);

// What the observer saw at one notification.
struct Seen {
    // True while change() holds a value, so the last notification of a change is the one where
    // this is false.
    bool busy;
    std::optional<MCPAgentSetup::Outcome> outcome;
    // Taken inside the callback, which shows whether the entry was already refreshed at that
    // moment rather than only by the end of the test.
    CodingAgentEntry cursorEntry;
};

class MCPAgentSetupTest : public ::testing::Test {
protected:
    MCPAgentSetupTest()
    {
        home.setEnv("ORVANE_BUNDLE", home.file(QStringLiteral("Apps/Orvane.app")));
        // PATH holds the stub directory alone, so a real agent tool installed on the machine can't
        // be found through it.
        home.setEnv("PATH", stubs());
        home.setEnv("CODEX_HOME", {});
        home.setEnv("CLAUDE_CONFIG_DIR", {});
        // apply() fails early without a bridge, so each test starts with one and the
        // missing-bridge test deletes it.
        makeExecutable(MCPAgentSetup::bridgeCommandPath(), "#!/bin/sh\n");
    }
    QString stubs() const { return home.file(QStringLiteral("stubs")); }
    QString userHome() const { return home.file(QStringLiteral("home")); }
    // A tool that records each call's arguments and answers a remove with $1 of REMOVE.
    void stubTool(const CodingAgent& agent, const QByteArray& onRemove = "exit 0", const QByteArray& onAdd = "exit 0")
    {
        // The script logs before it branches, so a remove that fails still shows up in calls(). In
        // "mcp remove orvane" the second argument is "remove", which selects onRemove; that
        // snippet has to exit, or the script falls through to onAdd.
        makeExecutable(stubs() + QLatin1Char('/') + agent.rawValue(),
            "#!/bin/sh\necho \"$*\" >> \"$HOME/calls.txt\"\nif [ \"$2\" = remove ]; then " + onRemove + "; fi\n" + onAdd
                + "\n");
    }
    QStringList calls() const
    {
        // Skipping empty parts drops the piece after the final newline: "a\nb\n" gives two calls,
        // and empty text gives an empty list instead of one blank call.
        return QString::fromUtf8(readFile(userHome() + QStringLiteral("/calls.txt")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Applies one change and waits for its end.
    MCPAgentSetup::Outcome applyAndWait(
        const std::shared_ptr<MCPAgentSetup>& setup, const CodingAgent& agent, bool removing)
    {
        setup->apply(agent, removing);
        EXPECT_TRUE(waitUntil([&] { return !setup->change(); }, std::chrono::seconds(20)));
        EXPECT_TRUE(setup->outcome().has_value());
        // EXPECT_TRUE doesn't leave the function, so value_or keeps a missing outcome a plain test
        // failure instead of a read of an empty optional. ASSERT_TRUE can't be used here because
        // it returns without a value.
        return setup->outcome().value_or(MCPAgentSetup::Outcome {});
    }

    TempHome home;
};

TEST_F(MCPAgentSetupTest, OneChangeNotifiesStartThenOutcomeWhileBusyThenEndAndIgnoresASecondApply)
{
    auto setup = MCPAgentSetup::create();
    std::vector<Seen> seen;
    // Both locals are captured by reference, so the setup object doesn't hold a shared_ptr to
    // itself. The callback stays installed and can add to seen during later changes, which is why
    // the count is checked before the removal below.
    setup->onChange = [&] { seen.push_back({ setup->change().has_value(), setup->outcome(), setup->entry(cursor) }); };

    setup->apply(cursor, false);
    setup->apply(codex, true); // ignored: a change is in flight
    // change() is already set when apply() returns, and it still names the first agent after the
    // second call.
    ASSERT_TRUE(setup->change());
    EXPECT_EQ(setup->change()->agent, cursor);
    ASSERT_TRUE(waitUntil([&] { return !setup->change(); }));

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].busy);
    EXPECT_FALSE(seen[0].outcome);
    EXPECT_TRUE(seen[1].busy);
    ASSERT_TRUE(seen[1].outcome);
    EXPECT_EQ(
        seen[1].outcome->message, QStringLiteral("Orvane was added to Cursor. Restart the agent to load its tools."));
    EXPECT_FALSE(seen[1].outcome->failed);
    // The entry is already up to date while the change still counts as busy, so an observer that
    // sees the outcome sees the matching state too.
    EXPECT_EQ(seen[1].cursorEntry, CodingAgentEntry::current);
    EXPECT_FALSE(seen[2].busy);
    EXPECT_TRUE(QFile::exists(userHome() + QStringLiteral("/.cursor/mcp.json")));
    EXPECT_FALSE(QFile::exists(userHome() + QStringLiteral("/calls.txt")));

    // The outcome stays until the next change; a refresh alone keeps it.
    bool refreshed = false;
    // A refresh finishes later and reports through its callback, so the flag has to be awaited
    // before the outcome is looked at.
    setup->refresh([&] { refreshed = true; });
    ASSERT_TRUE(waitUntil([&] { return refreshed; }));
    ASSERT_TRUE(setup->outcome());
    EXPECT_FALSE(setup->outcome()->failed);

    const auto removed = applyAndWait(setup, cursor, true);
    EXPECT_EQ(removed.message, QStringLiteral("Orvane was removed from Cursor. Restart the agent to stop using it."));
    EXPECT_EQ(setup->entry(cursor), CodingAgentEntry::missing);
}

TEST_F(MCPAgentSetupTest, CopilotsFolderAndFileAreMadePrivateWhenTheProductMakesThem)
{
    auto setup = MCPAgentSetup::create();
    const CodingAgent copilot(CodingAgent::Case::copilot);
    EXPECT_FALSE(applyAndWait(setup, copilot, false).failed);
    EXPECT_EQ(testing_support::permissionsOf(userHome() + QStringLiteral("/.copilot")), 0700u);
    EXPECT_EQ(testing_support::permissionsOf(userHome() + QStringLiteral("/.copilot/mcp-config.json")), 0600u);
    EXPECT_EQ(setup->entry(copilot), CodingAgentEntry::current);

    // A file the user made keeps its mode.
    const QString cursorFile = userHome() + QStringLiteral("/.cursor/mcp.json");
    writeFile(cursorFile, "{}\n");
    // These flags add up to 0400 + 0200 + 0040 = 0640. That differs from the private 0600, so
    // tightening the user's file would be noticed.
    QFile::setPermissions(cursorFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    EXPECT_FALSE(applyAndWait(setup, cursor, false).failed);
    EXPECT_EQ(testing_support::permissionsOf(cursorFile), 0640u);
}

TEST_F(MCPAgentSetupTest, MissingBridgeFailsBeforeAnyFileOrTool)
{
    QFile::remove(MCPAgentSetup::bridgeCommandPath());
    stubTool(codex);
    auto setup = MCPAgentSetup::create();
    // One agent configured through a file and one through a tool, to show that the bridge check
    // comes before both paths.
    for (const CodingAgent& agent : { cursor, codex }) {
        const auto outcome = applyAndWait(setup, agent, false);
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.message, QStringLiteral("Orvane's MCP bridge is missing. Reinstall Orvane, then try again."));
    }
    // Not even the folder may appear. The codex stub is installed, so an empty call list means it
    // wasn't run, not that it couldn't be found.
    EXPECT_FALSE(QFile::exists(userHome() + QStringLiteral("/.cursor")));
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(MCPAgentSetupTest, ToolAgentsRemoveAnEarlierEntryBeforeAddingAndStopWhenThatFails)
{
    const QString bridge = MCPAgentSetup::bridgeCommandPath();
    // This seeded entry is what makes the add run a remove first.
    writeFile(
        userHome() + QStringLiteral("/.codex/config.toml"), "[mcp_servers.orvane]\ncommand = \"/old/orvane-mcp\"\n");
    auto setup = MCPAgentSetup::create();

    stubTool(codex);
    auto outcome = applyAndWait(setup, codex, false);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.message, QStringLiteral("Orvane was added to Codex. Restart the agent to load its tools."));
    EXPECT_EQ(
        calls(), (QStringList { QStringLiteral("mcp remove orvane"), QStringLiteral("mcp add orvane -- ") + bridge }));

    // The stubs append to calls.txt, so it's deleted between steps to compare each step's calls
    // alone.
    QFile::remove(userHome() + QStringLiteral("/calls.txt"));
    // The stub doesn't edit config.toml, so the seeded entry is still there and the remove runs
    // again. Its error text must reach the message, and exit code 1 must keep the add from
    // running.
    stubTool(codex, "echo 'Error: config is locked' >&2; exit 1");
    outcome = applyAndWait(setup, codex, false);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.message, QStringLiteral("Codex could not remove the earlier Orvane: Error: config is locked"));
    EXPECT_EQ(calls(), QStringList { QStringLiteral("mcp remove orvane") });

    // No entry: the add alone.
    QFile::remove(userHome() + QStringLiteral("/calls.txt"));
    QFile::remove(userHome() + QStringLiteral("/.codex/config.toml"));
    stubTool(codex);
    EXPECT_FALSE(applyAndWait(setup, codex, false).failed);
    EXPECT_EQ(calls(), QStringList { QStringLiteral("mcp add orvane -- ") + bridge });
}

TEST_F(MCPAgentSetupTest, ToolRemovalReportsTheToolsOwnFailureAndAMissingToolReleasesTheLock)
{
    // No entry is seeded, yet a removal still calls the tool and passes on what it writes to
    // stderr.
    stubTool(claude, "echo 'No MCP server named \"orvane\" in user scope' >&2; exit 1");
    auto setup = MCPAgentSetup::create();
    int notifications = 0;
    setup->onChange = [&] { ++notifications; };
    auto outcome = applyAndWait(setup, claude, true);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.message,
        QStringLiteral("Claude Code could not remove Orvane: No MCP server named \"orvane\" in user scope"));
    EXPECT_EQ(calls(), QStringList { QStringLiteral("mcp remove --scope user orvane") });
    // A failed change sends the same three notifications as a successful one. The count is read
    // before the next apply(), which would raise it.
    EXPECT_EQ(notifications, 3); // started, refreshed with the outcome, ended

    QFile::remove(stubs() + QStringLiteral("/claude"));
    outcome = applyAndWait(setup, claude, false);
    EXPECT_EQ(outcome.message,
        QStringLiteral("Claude Code could not be found. Install it or the Claude app, then try again."));
    // try_to_lock gives up at once instead of blocking, so a lock still held after the failed
    // change shows as a failed check and not as a hang.
    std::unique_lock free(CodingAgentCLI::lock(), std::try_to_lock);
    EXPECT_TRUE(free.owns_lock());
}

TEST_F(MCPAgentSetupTest, AChangeElsewhereInTheProcessKeepsASecondOneOut)
{
    // The stub logs its call before the sleep begins, so calls.txt appearing means the tool has
    // started and the first change is still under way.
    stubTool(grok, "exit 0", "sleep 2");
    auto first = MCPAgentSetup::create();
    auto second = MCPAgentSetup::create();
    first->apply(grok, false);
    // The first change holds the lock while its tool runs.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(userHome() + QStringLiteral("/calls.txt")); }));
    const auto outcome = applyAndWait(second, cursor, false);
    // Confirms that the two changes really overlapped; had the first one ended already, the
    // refusal would prove nothing.
    EXPECT_TRUE(first->change().has_value());
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.message, QStringLiteral("Another coding agent is being configured. Try again in a moment."));
    EXPECT_FALSE(QFile::exists(userHome() + QStringLiteral("/.cursor/mcp.json")));
    // The first outcome is read through the optional, so its change has to end first.
    ASSERT_TRUE(waitUntil([&] { return !first->change(); }));
    EXPECT_FALSE(first->outcome()->failed);
}

} // namespace
