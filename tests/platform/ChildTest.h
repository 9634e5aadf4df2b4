#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QString>

// Runs one disabled test of this same binary as a second real process (it inherits the environment, so it
// sees the same temporary home). Such helper tests are named DISABLED_... so that only this call runs them.
// Answers the child's exit code, or -1 when it did not finish normally or did not run that test.
// The program may be a copy of this binary placed elsewhere (inside a bundle folder, say).
inline int runChildTest(const QString& fullName, QByteArray* output = nullptr,
                        const QString& program = QCoreApplication::applicationFilePath())
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ORVANE_CHILD_TEST"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program,
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + fullName});
    if (!child.waitForFinished(120'000)) {
        child.kill();
        child.waitForFinished();
        return -1;
    }
    const QByteArray out = child.readAll();
    if (output)
        *output = out;
    // A filter that matches nothing also exits 0; only a run that reports this very test counts.
    if (!out.contains("[       OK ] " + fullName.toUtf8()))
        return -1;
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

// True inside a child started by runChildTest for this test; a disabled helper run by hand does nothing.
inline bool isChildTestRun()
{
    return qEnvironmentVariableIsSet("ORVANE_CHILD_TEST");
}
