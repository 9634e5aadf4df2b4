/*
 * Checks the MCP page: the server switch, the port field, the delete approval switch, the status
 * line, the agents block and the manual setup text. The page works against an endpoint interface,
 * and a fake here counts its calls and keeps the settings and the state. Each control leads the
 * page to save, start or stop through the fake, and a state change comes back as a notification
 * from which the page rewrites the status line. The long test is one sequence in which each step
 * builds on the settings, state and counts left by the step before.
 */
#include "settings/ui/SettingMCPController.h"

#include "mcp/MCPServerManager.h"
#include "settings/JSONTree.h"
#include "settings/ui/MCPAgentsView.h"
#include "settings/ui/MCPEndpoint.h"
#include "settings/ui/SettingsLayout.h"
#include "settings/ui/SettingsSwitch.h"
#include "tests/support/TempHome.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Records what the page asks and posts the state notification as the manager does.
class FakeEndpoint final : public MCPEndpoint {
public:
    MCPServerState state() const override { return current; }
    void incrementGeneration() override { ++generation; }
    void start() override
    {
        ++starts;
        // Goes only as far as starting; a test reports running or failed itself.
        setState(MCPServerState::starting());
    }
    // Leaves the state alone, so a stopped state seen after this call was set by the page.
    void stop() override { ++stops; }
    void setState(const MCPServerState& state) override
    {
        // An unchanged state posts nothing, so observers hear of real changes only.
        if (state == current)
            return;
        // Stored before the post, because an observer asks state() for the new value while it
        // handles the notification.
        current = state;
        NotificationCenter::defaultCenter().post(QString::fromLatin1(MCPServerManager::kStatusDidChange));
    }
    MCPServerSettings settings() const override { return saved; }
    void saveSettings(bool enabled, int port, bool deleteApproval) override
    {
        saved = { enabled, port, deleteApproval };
        // Counts saves with equal values too, so a test can tell that nothing was saved at all.
        ++saves;
    }

    MCPServerState current = MCPServerState::stopped();
    MCPServerSettings saved;
    int starts = 0;
    int stops = 0;
    int saves = 0;
    // Raised by the page to retire an earlier start that has not finished yet.
    int generation = 0;
};

class SettingMCPControllerTest : public ::testing::Test {
protected:
    SettingMCPControllerTest()
    {
        home.setEnv("ORVANE_BUNDLE", home.file(QStringLiteral("Apps/Orvane.app")));
        page.loadView();
    }
    SettingsSwitch* enable() const { return page.findChild<SettingsSwitch*>(QStringLiteral("enableServerSwitch")); }
    SettingsSwitch* approval() const { return page.findChild<SettingsSwitch*>(QStringLiteral("deleteApprovalSwitch")); }
    QLineEdit* port() const { return page.findChild<QLineEdit*>(QStringLiteral("portField")); }
    QLabel* status() const { return page.findChild<QLabel*>(QStringLiteral("statusLabel")); }
    QColor statusColor() const { return status()->palette().color(QPalette::WindowText); }
    void typePort(const QString& text)
    {
        // Types key by key, as a user would, so the field's own input checks apply; setText would
        // go round them. Return then ends the edit.
        port()->clear();
        QTest::keyClicks(port(), text);
        QTest::keyClick(port(), Qt::Key_Return);
    }

    TempHome home;
    FakeEndpoint endpoint;
    // Built with the endpoint, so it has to be declared after it and be destroyed before it.
    SettingMCPController page { endpoint };
};

TEST_F(SettingMCPControllerTest, FirstUseShowsTheDefaults)
{
    EXPECT_FALSE(enable()->isChecked());
    EXPECT_TRUE(approval()->isChecked());
    EXPECT_EQ(port()->text(), QStringLiteral("51004"));
    EXPECT_EQ(port()->placeholderText(), QStringLiteral("51004"));
    EXPECT_EQ(port()->width(), 200);
    EXPECT_EQ(status()->text(), QStringLiteral("MCP Server is Stopped"));
    EXPECT_EQ(statusColor(), SettingsLayout::systemRedColor());
    // Loading the page fills the controls but must not save those values back.
    EXPECT_EQ(endpoint.saves, 0);
    EXPECT_EQ(enable()->accessibleName(), QStringLiteral("Enable MCP Server"));
}

TEST_F(SettingMCPControllerTest, DecisionsOfTheApplyRules)
{
    // On with an empty field: 51004 is saved and the server starts.
    port()->clear();
    // The field was emptied above, so the port saved here has to come from the default.
    enable()->click();
    EXPECT_EQ(endpoint.saved.enabled, true);
    EXPECT_EQ(endpoint.saved.port, 51004);
    EXPECT_EQ(port()->text(), QStringLiteral("51004"));
    EXPECT_EQ(endpoint.starts, 1);
    EXPECT_EQ(status()->text(), QStringLiteral("Starting MCP Server..."));
    EXPECT_EQ(statusColor(), SettingsLayout::systemOrangeColor());
    // Plays the manager's part; the status line follows within the call, with no event loop turn.
    endpoint.setState(MCPServerState::running(51004));
    EXPECT_EQ(status()->text(), QStringLiteral("MCP Server is Running on port: 51004"));
    EXPECT_EQ(statusColor(), SettingsLayout::systemGreenColor());

    // A new port while running restarts; finishing the same edit again changes nothing.
    typePort(QStringLiteral("52000"));
    EXPECT_EQ(endpoint.saved.port, 52000);
    // The restart is a second start() alone: stops is still 0 here, as it reaches 1 only when the
    // server is switched off below.
    EXPECT_EQ(endpoint.starts, 2);
    endpoint.setState(MCPServerState::running(52000));
    const int saves = endpoint.saves;
    // Sends the signal again without a new edit. The port is already saved and running, so the
    // page must neither save nor restart.
    QMetaObject::invokeMethod(port(), "editingFinished");
    EXPECT_EQ(endpoint.saves, saves);

    // A port below the range never reaches the rules.
    typePort(QStringLiteral("80"));
    // The field now shows 80, but the edit is not accepted: the count stands still and 52000 stays
    // saved.
    EXPECT_EQ(endpoint.saves, saves);
    EXPECT_EQ(endpoint.saved.port, 52000);

    // Approval off while running: saved, no restart.
    port()->setText(QStringLiteral("52000"));
    // The field had to be put back to 52000 first, because a save takes the port along with the
    // approval and 80 was still showing.
    approval()->click();
    EXPECT_FALSE(endpoint.saved.deleteApproval);
    EXPECT_EQ(endpoint.starts, 2);

    // Off while starting: the earlier start is retired and the server stopped.
    endpoint.setState(MCPServerState::starting());
    // The server has not come up yet, so stopping alone is not enough: the generation goes up by
    // one as well, so that the pending start no longer counts.
    enable()->click();
    EXPECT_FALSE(endpoint.saved.enabled);
    EXPECT_EQ(endpoint.stops, 1);
    EXPECT_EQ(endpoint.generation, 1);
    // The fake's stop() changes no state, so the page set this itself.
    EXPECT_EQ(endpoint.current, MCPServerState::stopped());
    EXPECT_EQ(status()->text(), QStringLiteral("MCP Server is Stopped"));

    // While disabled, changes only save; an empty or zero port means the default.
    port()->setText(QStringLiteral("0"));
    approval()->click();
    // The 0 in the field was read as no port, so 51004 replaces the 52000 saved earlier.
    EXPECT_EQ(endpoint.saved.port, 51004);
    EXPECT_TRUE(endpoint.saved.deleteApproval);
    EXPECT_EQ(endpoint.starts, 2);
    EXPECT_EQ(endpoint.stops, 1);

    // Enabled and failed: any change starts it again.
    enable()->click();
    // Third start, after the first enabling and the port change; the save while disabled added
    // none.
    EXPECT_EQ(endpoint.starts, 3);
    endpoint.setState(MCPServerState::failed(QStringLiteral("No port from 51004 to 51013 is free.")));
    EXPECT_EQ(status()->text(), QStringLiteral("Failed: No port from 51004 to 51013 is free."));
    EXPECT_EQ(statusColor(), SettingsLayout::systemRedColor());
    // The same click started nothing while the server was running. After a failure it does, which
    // makes four.
    approval()->click();
    EXPECT_EQ(endpoint.starts, 4);
    // This follows the saved switch, not the state, so a failed server still counts as on.
    EXPECT_TRUE(page.agentsView()->serverEnabled());
}

TEST_F(SettingMCPControllerTest, AgentBlockKnowsWhetherTheServerIsOn)
{
    auto* message = page.findChild<QLabel*>(QStringLiteral("agentsMessage"));
    EXPECT_FALSE(page.agentsView()->serverEnabled());
    // Only the end is compared, because the hint itself comes before it.
    EXPECT_TRUE(message->text().endsWith(QStringLiteral(" Enable MCP Server above, so agents can use Orvane.")));
    enable()->click();
    EXPECT_TRUE(page.agentsView()->serverEnabled());
    EXPECT_FALSE(message->text().contains(QStringLiteral("Enable MCP Server above")));
}

TEST_F(SettingMCPControllerTest, ManualSetupTextStaysValidJSONForAnyFolderNameAndCopiesAsShown)
{
    // Has a quote, a backslash, a line break and a tab, each of which would spoil the JSON if
    // written as it is.
    const QString bundle = home.file(QStringLiteral("My \"Apps\"\\x\nnew\tline/Orvane.app"));
    // Set after the page was loaded, so the text has to be made from the bundle as it is when the
    // button is clicked.
    home.setEnv("ORVANE_BUNDLE", bundle);
    page.findChild<QPushButton*>(QStringLiteral("manualSetupButton"))->click();
    auto* text = page.findChild<QPlainTextEdit*>(QStringLiteral("setupTextView"));
    ASSERT_TRUE(text);
    const QString shown = text->toPlainText();
    // The layout has seven lines and so six breaks; the one in the folder name must appear as an
    // escape, or there would be seven.
    EXPECT_EQ(shown.count(QLatin1Char('\n')), 6);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("{\n  \"mcpServers\": {\n    \"orvane\": {\n      \"command\": \"")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\"\n    }\n  }\n}")));
    const auto tree = JSONTree::parse(shown.toUtf8());
    ASSERT_TRUE(tree);
    // Reading the command back gives the exact path, so the escapes lose nothing.
    EXPECT_EQ(tree->member(QStringLiteral("mcpServers"))
                  ->member(QStringLiteral("orvane"))
                  ->member(QStringLiteral("command"))
                  ->stringValue(),
        bundle + QStringLiteral("/Contents/MacOS/orvane-mcp"));

    page.findChild<QPushButton*>(QStringLiteral("copySetupButton"))->click();
    EXPECT_EQ(QApplication::clipboard()->text(), shown);

    home.setEnv("ORVANE_BUNDLE", QStringLiteral("/Applications/Orvane.app"));
    // With a plain path the text is fixed to the letter, and the slashes stay unescaped.
    EXPECT_EQ(SettingMCPController::manualSetupText(),
        QStringLiteral("{\n  \"mcpServers\": {\n    \"orvane\": {\n      \"command\": "
                       "\"/Applications/Orvane.app/Contents/MacOS/orvane-mcp\"\n    }\n  }\n}"));
}

} // namespace
