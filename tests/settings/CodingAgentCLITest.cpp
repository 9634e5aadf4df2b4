/*
 * Checks how an agent's command-line tool is found, run and reported on, with shell scripts
 * standing in for the tools. A test writes a script into a folder of the temporary home, makes
 * that folder the PATH it passes in, and compares the result's message or the files the script
 * left behind. The search path and the lookup are tested on their own first, since a run depends
 * on both. The later tests cover exit status, output trimming, arguments, and what happens to the
 * tool's processes when time runs out.
 */
#include "settings/CodingAgentCLI.h"

#include "platform/proc/ProcessInfo.h"
#include "tests/settings/ExecutableFile.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

const CodingAgent claude(CodingAgent::Case::claude);
const CodingAgent codex(CodingAgent::Case::codex);
const CodingAgent grok(CodingAgent::Case::grok);

class CodingAgentCLITest : public ::testing::Test {
protected:
    QString bin() const { return home.file(QStringLiteral("stubs")); }
    // A stub tool in a folder of its own, which is the whole PATH.
    void stub(const CodingAgent& agent, const QByteArray& body)
    {
        // The first line is supplied here, so a body is plain sh, and an empty body is still a
        // valid program that exits with 0.
        makeExecutable(bin() + QLatin1Char('/') + agent.rawValue(), "#!/bin/sh\n" + body);
    }
    QProcessEnvironment environment() const
    {
        // Starts from an empty environment, so nothing of the developer's reaches a stub. Stubs
        // that call cat or sleep therefore rely on the run extending this PATH with further
        // folders.
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), bin());
        return env;
    }
    // "done" is the message of a success. The last text is the middle of a failure message,
    // between the agent's name and the reason, as in "Codex could not add Orvane (exit 2)."
    CodingAgentCLI::Result run(const CodingAgent& agent, const QStringList& arguments = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return CodingAgentCLI::run(agent, arguments, home.path(), environment(), QStringLiteral("done"), timeout,
            QStringLiteral("could not add Orvane"));
    }

    TempHome home;
};

TEST_F(CodingAgentCLITest, SearchPathKeepsOrderDropsRelativeAndRepeatedFoldersAndSortsNodeVersionsNumerically)
{
    // Sorting as text would put 9.11.2 above 20.1.0 and 2.1.9 above 2.1.10, so these versions tell
    // a numeric sort from an alphabetical one.
    for (const char* version : { "9.11.2", "20.1.0", "2.1.9", "2.1.10" })
        QDir().mkpath(home.file(QStringLiteral(".nvm/versions/node/") + QLatin1String(version)));
    QDir().mkpath(home.file(QStringLiteral(".fnm/node-versions/v18.0.0")));
    QProcessEnvironment env;
    // Of the six parts, ".", "node_modules/.bin", the empty one and the second "/custom/bin" are
    // dropped. A relative or empty part would make the chosen program depend on the current
    // folder.
    env.insert(QStringLiteral("PATH"), QStringLiteral("/custom/bin:.:node_modules/.bin::/usr/bin:/custom/bin"));

    const QStringList path = CodingAgentCLI::searchPath(home.path(), env);

    // value() gives an empty string past the end, so a list that is too short fails the comparison
    // instead of ending the test program.
    EXPECT_EQ(path.value(0), QStringLiteral("/custom/bin"));
    EXPECT_EQ(path.value(1), QStringLiteral("/usr/bin"));
    EXPECT_EQ(path.value(2), home.file(QStringLiteral(".local/bin")));
    EXPECT_EQ(path.count(QStringLiteral("/usr/bin")), 1);
    EXPECT_EQ(path.count(QStringLiteral("/custom/bin")), 1);
    for (const QString& folder : path)
        EXPECT_TRUE(folder.startsWith(QLatin1Char('/'))) << folder.toStdString();
    const QString nvm = home.file(QStringLiteral(".nvm/versions/node/"));
    // The newest nvm version comes first, and fnm's folder follows the nvm ones. Comparing the
    // last five folders also shows that nothing is added after them.
    const QStringList expectedTail { nvm + QStringLiteral("20.1.0/bin"), nvm + QStringLiteral("9.11.2/bin"),
        nvm + QStringLiteral("2.1.10/bin"), nvm + QStringLiteral("2.1.9/bin"),
        home.file(QStringLiteral(".fnm/node-versions/v18.0.0/installation/bin")) };
    EXPECT_EQ(path.mid(path.size() - expectedTail.size()), expectedTail);
    EXPECT_LT(path.indexOf(QStringLiteral("/sbin")), path.indexOf(expectedTail.front()));
}

TEST_F(CodingAgentCLITest, LocateFindsTheFirstExecutableAndTheDesktopApplicationsCopies)
{
    // Not executable: skipped in favour of the application's copy.
    writeFile(bin() + QStringLiteral("/codex"), "#!/bin/sh\n");
    const QString appCodex = home.file(QStringLiteral("Applications/Codex.app/Contents/Resources/codex"));
    makeExecutable(appCodex, "#!/bin/sh\n");
    EXPECT_EQ(CodingAgentCLI::locate(codex, { bin() }, home.path()), appCodex);

    const QString chatGPT = home.file(
        QStringLiteral("Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"));
    makeExecutable(chatGPT, "#!/bin/sh\n");
    // With both applications present, the copy inside ChatGPT.app is preferred to the one in
    // Codex.app.
    EXPECT_EQ(CodingAgentCLI::locate(codex, { bin() }, home.path()), chatGPT);

    const QString copies = home.file(QStringLiteral("Library/Application Support/Claude/claude-code/"));
    // The folder below the version is "b" for the older copy and "a" for the newer, and 2.1.9
    // sorts after 2.1.10 as text. Only a numeric comparison of the versions picks the right one.
    const QString older = copies + QStringLiteral("2.1.9/b/claude.app/Contents/MacOS/claude");
    const QString newer = copies + QStringLiteral("2.1.10/a/claude.app/Contents/MacOS/claude");
    makeExecutable(older, "#!/bin/sh\n");
    makeExecutable(newer, "#!/bin/sh\n");
    EXPECT_EQ(CodingAgentCLI::locate(claude, { bin() }, home.path()), newer);

    stub(claude, "");
    // A tool in the search folders wins over the application's copies, which are still in place
    // here.
    EXPECT_EQ(CodingAgentCLI::locate(claude, { bin() }, home.path()), bin() + QStringLiteral("/claude"));
    EXPECT_EQ(CodingAgentCLI::locate(grok, { bin() }, home.path()), std::nullopt);
}

TEST_F(CodingAgentCLITest, MessagesFromExitStatusAndOutput)
{
    struct Case {
        const char* what;
        QByteArray body;
        bool succeeded;
        QString message;
    };
    // A zero status decides success whatever was printed. Otherwise the trimmed output is the
    // reason, and the status stands in when the output is blank or undecodable: octal 377 is byte
    // 0xFF, which cannot occur in UTF-8.
    const QList<Case> cases {
        { "exit 0 with errors is a success", "echo 'warning: something' >&2\nexit 0\n", true, QStringLiteral("done") },
        { "blank output gives the status", "printf '\\n  \\n\\n'\nexit 2\n", false,
            QStringLiteral("Codex could not add Orvane (exit 2).") },
        { "output is trimmed", "echo '  Error: already exists  '\nexit 1\n", false,
            QStringLiteral("Codex could not add Orvane: Error: already exists") },
        { "invalid UTF-8 counts as no output", "printf 'bad \\377 text'\nexit 3\n", false,
            QStringLiteral("Codex could not add Orvane (exit 3).") },
        { "a signal's number stands for the status", "kill -9 $$\n", false,
            QStringLiteral("Codex could not add Orvane (exit 9).") },
    };
    for (const Case& c : cases) {
        stub(codex, c.body);
        const auto result = run(codex);
        EXPECT_EQ(result.succeeded, c.succeeded) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
    }
}

TEST_F(CodingAgentCLITest, LongOutputKeepsTheLastCharactersOfTheTail)
{
    // 100,000 bytes: lines "line N" with the last one marked.
    stub(codex, "i=0\nwhile [ $i -lt 10000 ]; do printf 'abcdefghi\\n'; i=$((i+1)); done\nprintf 'LAST'\nexit 1\n");
    const auto result = run(codex);
    ASSERT_FALSE(result.succeeded);
    const QString prefix = QStringLiteral("Codex could not add Orvane: ");
    ASSERT_TRUE(result.message.startsWith(prefix)) << result.message.toStdString();
    const QString text = result.message.mid(prefix.size());
    EXPECT_EQ(text.size(), CodingAgentCLI::messageCharacterLimit);
    EXPECT_TRUE(text.endsWith(QStringLiteral("abcdefghi\nLAST")));

    // A tail that starts inside a two-byte character still decodes: 9000 × "é" and one more byte.
    const QByteArray accented = QStringLiteral("é").toUtf8().repeated(9000) + "y";
    writeFile(home.file(QStringLiteral("accented.txt")), accented);
    stub(codex, "cat \"$HOME_FILE\"\nexit 1\n");
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("HOME_FILE"), home.file(QStringLiteral("accented.txt")));
    // Calls the class directly because the fixture's run() has no way to pass the extra variable
    // that the stub reads.
    const auto cut = CodingAgentCLI::run(
        codex, {}, home.path(), env, {}, std::chrono::seconds(15), QStringLiteral("could not add Orvane"));
    // 799 accented letters and the "y" make 800 characters but 1599 bytes, so the limit counts
    // characters.
    EXPECT_EQ(cut.message, prefix + QStringLiteral("é").repeated(799) + QStringLiteral("y"));
}

TEST_F(CodingAgentCLITest, ArgumentsReachTheToolAsTheyAreInTheHomeFolderWithItsFolderFirstOnPath)
{
    // The relative file names land in the working folder, so finding them in the home folder
    // proves where the tool ran. read fails at once on an empty standard input, and stdin.txt is
    // then not created.
    stub(grok,
        "for a in \"$@\"; do printf '%s|' \"$a\"; done > args.txt\npwd > pwd.txt\n"
        "printf '%s' \"$PATH\" > path.txt\nread line && echo stdin-had-data > stdin.txt\nexit 0\n");
    // The last argument holds a space, quotes, a semicolon and a variable, which a shell would
    // split or expand if the command went through one.
    const QStringList arguments { QStringLiteral("mcp"), QStringLiteral("add"), QStringLiteral("orvane"),
        QStringLiteral("--"), QStringLiteral("/Apps/My \"Orvane\".app/x; rm -rf $HOME") };
    ASSERT_TRUE(run(grok, arguments).succeeded);
    EXPECT_EQ(
        readFile(home.file(QStringLiteral("args.txt"))), "mcp|add|orvane|--|/Apps/My \"Orvane\".app/x; rm -rf $HOME|");
    EXPECT_EQ(readFile(home.file(QStringLiteral("pwd.txt"))).trimmed(), QFile::encodeName(home.path()));
    // The folder appears twice: once put in front as the tool's own, and once as the first entry
    // of the search path.
    EXPECT_TRUE(readFile(home.file(QStringLiteral("path.txt"))).startsWith(QFile::encodeName(bin() + ":" + bin())));
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("stdin.txt"))));
}

TEST_F(CodingAgentCLITest, NotFoundAndTimeOutMessagesAndTheWholeGroupIsEnded)
{
    EXPECT_EQ(run(claude).message,
        QStringLiteral("Claude Code could not be found. Install it or the Claude app, then try again."));
    EXPECT_EQ(run(grok).message, QStringLiteral("Grok Build could not be found. Install it, then try again."));

    // Ignores termination and leaves a helper behind, as a Node-based tool can.
    stub(grok, "trap '' TERM\nsleep 300 &\necho $! > helper.pid\nwhile :; do sleep 0.05; done\n");
    QElapsedTimer timer;
    timer.start();
    const auto result = run(grok, {}, std::chrono::seconds(1));
    const qint64 elapsed = timer.elapsed();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.message,
        QStringLiteral("Grok Build did not finish within 1 seconds. Try again after checking "
                       "that it opens normally."));
    EXPECT_GE(elapsed, 1000);
    const pid_t helper = readFile(home.file(QStringLiteral("helper.pid"))).trimmed().toInt();
    // A missing or unreadable pid file gives 0, which must not be taken for the helper's process
    // number.
    ASSERT_GT(helper, 0);
    // The helper would sleep for 300 seconds, so its end within five is not its natural one.
    // Waiting is needed because a process may still be listed briefly after it is killed.
    EXPECT_TRUE(waitUntil([helper] { return !ProcessInfo::isAlive(helper); }, std::chrono::seconds(5)));
}

} // namespace
