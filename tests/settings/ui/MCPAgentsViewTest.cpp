/*
 * Checks the view that adds, updates and removes the Orvane entry in coding agents, with the
 * command that would change a real agent replaced by a recorder. A test writes agents' config
 * files into a temporary home, has the setup object reread them, and then reads buttons, marks and
 * labels by object name. A click goes from a button to the setup object and on to the recorder,
 * which runs on another thread, so the list it fills is locked and the flags steering it are
 * atomic. While a change is under way, change() on the setup object holds it; the tests wait for
 * that to empty.
 */
#include "settings/ui/MCPAgentsView.h"
#include "settings/ui/MCPOtherAgentsViewController.h"
#include "settings/ui/SettingsLayout.h"
#include "settings/ui/SettingsSpinner.h"

#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

const CodingAgent claude(CodingAgent::Case::claude);
const CodingAgent codex(CodingAgent::Case::codex);

// The command goes into the JSON unescaped, so it must hold no quote or backslash.
QByteArray serversFile(const QString& command)
{
    return "{\"mcpServers\": {\"orvane\": {\"command\": \"" + command.toUtf8() + "\", \"args\": []}}}\n";
}

// The recorder reaches the members through this, so a test has to let its change finish before it
// ends.
class MCPAgentsViewTest : public ::testing::Test {
protected:
    MCPAgentsViewTest()
    {
        home.setEnv("ORVANE_BUNDLE", home.file(QStringLiteral("Apps/Orvane.app")));
        // Overrides a value inherited from the shell, which could lead Claude's config away from
        // the .claude.json written below.
        home.setEnv("CLAUDE_CONFIG_DIR", {});
        // Stands in for the real command: it notes the agent and the direction, waits while held,
        // then succeeds or fails as failPerform says.
        view.setup()->setPerformerForTesting(
            [this](const CodingAgent& agent, bool removing, const QString&, const QStringList&) {
                {
                    // The lock ends with this block, before the wait. Held any longer, it would
                    // block a test that polls performed while the change is being held.
                    std::lock_guard lock(mutex);
                    performed.push_back({ agent, removing });
                }
                // Keeps the change in flight until the test clears the flag, so the busy state can
                // be looked at without a race.
                while (holdPerform)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return CodingAgentCLI::Result { !failPerform,
                    failPerform ? QStringLiteral("It broke.") : QStringLiteral("Fine.") };
            });
    }
    QString userFile(const QString& relative) const { return home.file(QStringLiteral("home/") + relative); }
    void refresh()
    {
        // The callback writes to this local, so the wait below also keeps it alive until the
        // reading is done.
        bool done = false;
        view.setup()->refresh([&] { done = true; });
        // A failed ASSERT in a helper returns from the helper only; the test that called it goes
        // on.
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    // findChild gives null for a name that is not there, and the callers use the result at once.
    QPushButton* button(const QString& name) const { return view.findChild<QPushButton*>(name); }
    QLabel* label(const QString& name) const { return view.findChild<QLabel*>(name); }
    QString message() const { return label(QStringLiteral("agentsMessage"))->text(); }
    QColor messageColor() const
    {
        return label(QStringLiteral("agentsMessage"))->palette().color(QPalette::WindowText);
    }
    void clickAndWait(const QString& name)
    {
        // The wait relies on the click having set change() before it returns. A click that starts
        // nothing passes at once, so callers check the message or the performed list as well.
        button(name)->click();
        ASSERT_TRUE(waitUntil([&] { return !view.setup()->change(); }));
    }

    // Declared before the view, so the temporary home is still there while the view is destroyed.
    TempHome home;
    MCPAgentsView view;
    // Guards performed, which the recorder fills from its own thread.
    std::mutex mutex;
    std::vector<MCPAgentSetup::Change> performed;
    std::atomic<bool> holdPerform { false };
    std::atomic<bool> failPerform { false };
};

// No refresh has run here, so the view has no entries to go by and must fall back to offering Add
// with all marks hidden.
TEST_F(MCPAgentsViewTest, BeforeAnyReadingEveryAgentOffersToAdd)
{
    for (const CodingAgent& agent : CodingAgent::setupRows()) {
        EXPECT_EQ(button(QStringLiteral("agentButton.") + agent.rawValue())->text(),
            QStringLiteral("Add to ") + agent.displayName());
        EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("agentMark.") + agent.rawValue())->isHidden());
    }
    // Pins the numbering of the tags, which spans both lists: antigravity has 3 here and augment
    // has 13 in the popover.
    EXPECT_EQ(button(QStringLiteral("agentButton.antigravity"))->property("tag").toInt(), 3);
    EXPECT_TRUE(label(QStringLiteral("othersAdded"))->isHidden());
    EXPECT_TRUE(label(QStringLiteral("othersOutdated"))->isHidden());
}

TEST_F(MCPAgentsViewTest, SummaryAndRowsFollowTheEntries)
{
    // An entry counts as current when its command equals this path. Cursor and Claude get it,
    // while Kiro gets another path and so counts as outdated.
    const QString bridge = MCPAgentSetup::bridgeCommandPath();
    writeFile(userFile(QStringLiteral(".cursor/mcp.json")), serversFile(bridge));
    writeFile(userFile(QStringLiteral(".kiro/settings/mcp.json")), serversFile(QStringLiteral("/old/orvane-mcp")));
    writeFile(userFile(QStringLiteral(".claude.json")), serversFile(bridge));
    refresh();

    // The expected text comes from the locale's own list joiner, so the check holds in any
    // language. Claude's entry is current too but is not listed, because Claude has a button of
    // its own.
    EXPECT_EQ(
        label(QStringLiteral("othersAdded"))->text(), QLocale().createSeparatedList({ QStringLiteral("Cursor") }));
    EXPECT_FALSE(label(QStringLiteral("othersAdded"))->isHidden());
    EXPECT_EQ(label(QStringLiteral("othersOutdated"))->text(), QStringLiteral("Kiro"));
    EXPECT_EQ(label(QStringLiteral("othersOutdated"))->toolTip(),
        QStringLiteral("It runs Orvane from another place, such as before Orvane moved. Update it."));

    QPushButton* claudeButton = button(QStringLiteral("agentButton.claude"));
    EXPECT_EQ(claudeButton->text(), QStringLiteral("Remove from Claude Code"));
    EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("agentMark.claude"))->isHidden());
    // The recorder leaves the file alone, so the entry is still there after this removal and the
    // test rewrites it by hand to reach the outdated state.
    clickAndWait(QStringLiteral("agentButton.claude"));
    writeFile(userFile(QStringLiteral(".claude.json")), serversFile(QStringLiteral("/elsewhere/orvane-mcp")));
    refresh();
    EXPECT_EQ(claudeButton->text(), QStringLiteral("Update in Claude Code"));
    EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("agentMark.claude"))->toolTip(),
        QStringLiteral("It runs Orvane from another place, such as before Orvane moved. Update it."));
    clickAndWait(QStringLiteral("agentButton.claude"));
    // Both changes have ended, so the list is read without the lock. The first click removed; the
    // second, an update, is performed as an add, with removing false.
    ASSERT_EQ(performed.size(), 2u);
    EXPECT_TRUE(performed[0].removing);
    EXPECT_FALSE(performed[1].removing);

    // The popover follows the same entries.
    view.othersController()->loadView();
    view.update();
    // One agent for each state: Cursor's command matches, Kiro's is the old path, and Cline has no
    // entry at all.
    EXPECT_EQ(
        view.findChild<QPushButton*>(QStringLiteral("otherAgentButton.cursor"))->text(), QStringLiteral("Remove"));
    EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("otherAgentButton.kiro"))->text(), QStringLiteral("Update"));
    EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("otherAgentButton.cline"))->text(), QStringLiteral("Add"));
    EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("otherAgentButton.augment"))->property("tag").toInt(), 13);
}

TEST_F(MCPAgentsViewTest, AChangeInFlightDisablesEveryButtonAndShowsItsProgress)
{
    // Makes the popover's buttons first, so that the loop below finds them as well as the main
    // ones.
    view.othersController()->loadView();
    // Must be set before the click, or the recorder could finish before the busy state is checked.
    holdPerform = true;
    button(QStringLiteral("agentButton.codex"))->click();
    // Once the entry is in the list the recorder has been entered and is waiting, so the change is
    // surely in flight.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !performed.empty();
    }));

    for (QPushButton* b : view.findChildren<QPushButton*>()) {
        if (b->objectName().startsWith(QLatin1String("agentButton."))
            || b->objectName().startsWith(QLatin1String("otherAgentButton."))) {
            EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
        }
    }
    auto* mark = view.findChild<QWidget*>(QStringLiteral("agentMark.codex"));
    EXPECT_FALSE(mark->isHidden());
    EXPECT_TRUE(mark->findChild<SettingsSpinner*>()->isAnimating());
    QStringList markTexts;
    for (QLabel* l : mark->findChildren<QLabel*>())
        markTexts << l->text();
    EXPECT_TRUE(markTexts.contains(QStringLiteral("Adding…")));
    // A disabled button's click is no change; a direct apply is refused while busy.
    MCPAgentsView::applyTag(view.setup(), 0);
    // Still codex: the refused apply has not replaced the change that is running.
    EXPECT_EQ(view.setup()->change()->agent, codex);

    holdPerform = false;
    ASSERT_TRUE(waitUntil([&] { return !view.setup()->change(); }));
    EXPECT_TRUE(button(QStringLiteral("agentButton.claude"))->isEnabled());
    EXPECT_FALSE(mark->findChild<SettingsSpinner*>()->isAnimating());
    std::lock_guard lock(mutex);
    // One entry shows that the refused apply was not queued for later either.
    EXPECT_EQ(performed.size(), 1u);
}

TEST_F(MCPAgentsViewTest, MessageLineShowsTheOutcomeOrTheHint)
{
    const QString hint
        = QStringLiteral("Adds Orvane to a coding agent installed on this Mac. Restart the agent after adding it.");
    // The plain hint shows that the view takes the server to be on until it is told otherwise.
    EXPECT_EQ(message(), hint);
    view.setServerEnabled(false);
    view.update();
    EXPECT_EQ(message(), hint + QStringLiteral(" Enable MCP Server above, so agents can use Orvane."));

    failPerform = true;
    clickAndWait(QStringLiteral("agentButton.grok"));
    EXPECT_EQ(message(), QStringLiteral("It broke."));
    EXPECT_EQ(messageColor(), SettingsLayout::systemOrangeColor());
    // A refresh rereads the entries but must not wipe the failure before the user has read it.
    refresh();
    EXPECT_EQ(message(), QStringLiteral("It broke."));
    EXPECT_EQ(messageColor(), SettingsLayout::systemOrangeColor());

    failPerform = false;
    clickAndWait(QStringLiteral("agentButton.grok"));
    EXPECT_EQ(message(), QStringLiteral("Fine."));
    // Success has to drop the orange left by the failure, not just change the text.
    EXPECT_NE(messageColor(), SettingsLayout::systemOrangeColor());
}

} // namespace
