/*
 * Runs one test in a child process and judges its result. run() puts the test's name in the
 * environment variable that isChild() reads, so the same test body can tell which process it is
 * in.
 */
#include "tests/support/ChildTest.h"

#include <QCoreApplication>

#include <chrono>

namespace child_test {

ProcessRunner::Outcome run(const QString& testName, QMap<QString, QString> environment, const QString& program)
{
    environment.insert(QString::fromLatin1(guardVariable), testName);
    ProcessRunner::Options options;
    options.environment = environment;
    options.mergeStandardError = true;
    options.timeout = std::chrono::seconds(120);  // a hung child must not hang the suite
    return ProcessRunner::run(program.isEmpty() ? QCoreApplication::applicationFilePath() : program,
                              {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + testName},
                              options);
}

bool passed(const ProcessRunner::Outcome& outcome, const QString& testName)
{
    // A skipped test also exits 0 but prints no OK line, so it does not count; testName must be
    // the full Suite.Name.
    return outcome.exitedNormally() && outcome.exitStatus == 0
        && outcome.standardOutput.contains("[       OK ] " + testName.toUtf8());
}

bool isChild(const QString& testName)
{
    if (testName.isEmpty())
        return qEnvironmentVariableIsSet(guardVariable);
    return qEnvironmentVariable(guardVariable) == testName;
}

} // namespace child_test
