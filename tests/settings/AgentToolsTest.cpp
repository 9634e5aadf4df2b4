// The agents' own command-line tools (Claude Code and Codex, installed from npm in tests/clients) read the entries
// the product writes through them, and the product reads what they write.
#include "settings/MCPAgentSetup.h"

#include "platform/proc/ProcessRunner.h"
#include "tests/settings/ExecutableFile.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using testing_support::waitUntil;

namespace {

// Reads the variable at each call. With ORVANE_SOURCE_DIR unset, the result starts at
// "/tests/clients", so the tool check in SetUp normally ends the test before anything runs.
QString clientsBin()
{
    return qEnvironmentVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/tests/clients/node_modules/.bin");
}

// GoogleTest builds a new fixture for each agent, so the two agents share neither a temporary home
// nor a setup object.
class AgentToolsTest : public ::testing::TestWithParam<CodingAgent::Case> {
protected:
    void SetUp() override
    {
        // The agent's raw value doubles as its program's file name, so claude is looked for as
        // "clientsBin()/claude".
        const QString tool = clientsBin() + QLatin1Char('/') + agent().rawValue();
        if (!QFileInfo(tool).isExecutable() || !QFileInfo::exists(QStringLiteral("/usr/bin/node"))) {
            // Both macros return from SetUp, and the test body is then not run. A CI machine fails
            // here because a skip there would hide that these checks no longer run.
            if (qEnvironmentVariableIsSet("CI"))
                FAIL() << "the agents' tools are not installed in tests/clients";
            GTEST_SKIP() << "the agents' tools are not installed in tests/clients";
        }
        // The installed clients come first, so a tool of the same name in /usr/bin is not picked.
        // /usr/bin stays on the path for node.
        home.setEnv("PATH", clientsBin() + QStringLiteral(":/usr/bin:/bin"));
        // A value inherited from the developer's shell would otherwise lead the tool to settings
        // outside the temporary home.
        home.setEnv("CLAUDE_CONFIG_DIR", {});
        home.setEnv("CODEX_HOME", {});
        home.setEnv("DISABLE_AUTOUPDATER", QStringLiteral("1"));
        home.setEnv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", QStringLiteral("1"));
        useBundle(QStringLiteral("Apps/Orvane.app"));
    }
    CodingAgent agent() const { return CodingAgent(GetParam()); }
    void useBundle(const QString& relative)
    {
        // The variable has to be set before bridgeCommandPath() is called, because that path
        // follows the bundle.
        home.setEnv("ORVANE_BUNDLE", home.file(relative));
        makeExecutable(MCPAgentSetup::bridgeCommandPath(), "#!/bin/sh\n");
    }
    // The tool's own reading of its entry.
    QString toolSays()
    {
        ProcessRunner::Options options;
        options.workingDirectory = home.file(QStringLiteral("home"));
        // The tool may print the entry or its complaint on either stream, and the callers search
        // one text.
        options.mergeStandardError = true;
        options.timeout = std::chrono::seconds(60);
        const auto outcome = ProcessRunner::run(clientsBin() + QLatin1Char('/') + agent().rawValue(),
            { QStringLiteral("mcp"), QStringLiteral("get"), QStringLiteral("orvane") }, options);
        return QString::fromUtf8(outcome.standardOutput);
    }
    // Starts the change, then waits until change() is empty, which marks its end. A change that
    // leaves no outcome is turned into a failed one, so the callers' assertion stops with a
    // message.
    MCPAgentSetup::Outcome change(bool removing)
    {
        setup->apply(agent(), removing);
        EXPECT_TRUE(waitUntil([&] { return !setup->change(); }, std::chrono::seconds(60)));
        return setup->outcome().value_or(MCPAgentSetup::Outcome { QStringLiteral("no outcome"), true });
    }

    // Declared before setup, so the home is destroyed after the fixture has let go of the setup
    // object.
    TempHome home;
    std::shared_ptr<MCPAgentSetup> setup = MCPAgentSetup::create();
};

TEST_P(AgentToolsTest, AddUpdateAndRemoveThroughTheAgentsOwnTool)
{
    auto outcome = change(false);
    ASSERT_FALSE(outcome.failed) << outcome.message.toStdString();
    EXPECT_EQ(outcome.message,
        QStringLiteral("Orvane was added to %1. Restart the agent to load its tools.").arg(agent().displayName()));
    EXPECT_EQ(setup->entry(agent()), CodingAgentEntry::current);
    EXPECT_TRUE(toolSays().contains(MCPAgentSetup::bridgeCommandPath())) << toolSays().toStdString();

    // The application moved: the entry runs the old place until it is updated, which removes and adds it.
    const QString oldBridge = MCPAgentSetup::bridgeCommandPath();
    useBundle(QStringLiteral("Moved Apps/Orvane.app"));
    bool refreshed = false;
    setup->refresh([&] { refreshed = true; });
    ASSERT_TRUE(waitUntil([&] { return refreshed; }));
    EXPECT_EQ(setup->entry(agent()), CodingAgentEntry::outdated);
    outcome = change(false);
    ASSERT_FALSE(outcome.failed) << outcome.message.toStdString();
    EXPECT_EQ(setup->entry(agent()), CodingAgentEntry::current);
    const QString said = toolSays();
    EXPECT_TRUE(said.contains(MCPAgentSetup::bridgeCommandPath())) << said.toStdString();
    EXPECT_FALSE(said.contains(oldBridge));

    outcome = change(true);
    ASSERT_FALSE(outcome.failed) << outcome.message.toStdString();
    EXPECT_EQ(setup->entry(agent()), CodingAgentEntry::missing);
    EXPECT_FALSE(toolSays().contains(MCPAgentSetup::bridgeCommandPath()));
}

// The generator turns the raw value into the test name's ending, such as ".../claude".
INSTANTIATE_TEST_SUITE_P(RealTools, AgentToolsTest,
    ::testing::Values(CodingAgent::Case::claude, CodingAgent::Case::codex),
    [](const ::testing::TestParamInfo<CodingAgent::Case>& p) { return CodingAgent(p.param).rawValue().toStdString(); });

} // namespace
