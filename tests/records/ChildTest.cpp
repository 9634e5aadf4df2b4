/*
 * run() puts the test's name in both the guard variable and the gtest filter, and isChild() in the
 * child compares that variable with the name it is given.
 */
#include "tests/records/ChildTest.h"

#include <QCoreApplication>

#include <chrono>

namespace child_test {

ProcessRunner::Outcome run(const QString& testName, QMap<QString, QString> environment)
{
    environment.insert(QString::fromLatin1(guardVariable), testName);
    ProcessRunner::Options options;
    options.environment = environment;
    // Puts the child's failure text into standardOutput, where a caller can print it.
    options.mergeStandardError = true;
    options.timeout = std::chrono::seconds(120); // a hung child must not hang the suite
    return ProcessRunner::run(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--gtest_filter=") + testName }, options);
}

bool isChild(const QString& testName)
{
    return qEnvironmentVariable(guardVariable) == testName;
}

} // namespace child_test
