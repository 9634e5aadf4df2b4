/*
 * Runs two small command-line programs from the build folder and checks their output and exit
 * codes. One prints a JSON file again as an edit would write it, and the other turns TOML from
 * standard input into JSON with a type tag on each value. Both give 1 for input they refuse.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

struct ToolRun {
    int exitCode;
    QByteArray out;
};

ToolRun run(const QString& tool, const QStringList& args, const QByteArray& input = {})
{
    QProcess process;
    process.start(testing_support::buildPath(QStringLiteral("tests/settings/") + tool), args);
    process.write(input);
    // Ends the program's standard input; a program that reads to the end would otherwise wait
    // until the time limit.
    process.closeWriteChannel();
    process.waitForFinished(30000);
    // A crash becomes -1, so it cannot be mistaken for the 1 that a refusal gives.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput()};
}

TEST(ConformanceTools, JSONRoundTripPrintsWhatAnEditWouldWrite)
{
    const QString canonical = testing_support::fixture(QStringLiteral("settings/cursor-outdated-entry.json"));
    const ToolRun same = run(QStringLiteral("jsontree-roundtrip"), {canonical});
    EXPECT_EQ(same.exitCode, 0);
    // The fixture is already in the printed layout, so the output has to match it byte for byte.
    EXPECT_EQ(same.out, testing_support::readFile(canonical));

    const ToolRun refused = run(QStringLiteral("jsontree-roundtrip"),
                            {testing_support::fixture(QStringLiteral("settings/comment-in-file.json"))});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.isEmpty());
}

TEST(ConformanceTools, TOMLDecodeWritesTaggedJSON)
{
    const ToolRun decoded = run(QStringLiteral("toml-decode"), {}, "[a]\ns = 'x'\nn = 0x1F\nb = [true]\n");
    ASSERT_EQ(decoded.exitCode, 0);
    // Both sides are parsed first, so key order and spacing do not matter. The integer keeps its
    // source form, "0x1F".
    EXPECT_EQ(QJsonDocument::fromJson(decoded.out).object(),
              QJsonDocument::fromJson(R"({"a": {"s": {"type": "string", "value": "x"},
                                               "n": {"type": "integer", "value": "0x1F"},
                                               "b": [{"type": "bool", "value": "true"}]}})").object());
    EXPECT_EQ(run(QStringLiteral("toml-decode"), {}, "a = 1 b = 2\n").exitCode, 1);
    EXPECT_EQ(run(QStringLiteral("toml-decode"), {}, "a = \"\xFF\"\n").exitCode, 1);
}

} // namespace
