/*
 * Gives each test a fresh temporary home and a way to write job definitions, load them and poll
 * what the supervisor reports. Tests build a property map with agent(), which bootstrap() writes
 * to a plist and passes to the control command through ctl(). State is then read back by parsing
 * the output of "list" in row(), and waitForRow() repeats that until it matches. The destructor
 * stops the supervisor, so nothing a test loaded should carry over to the next.
 */
#pragma once

// The launchd stand-in driven through its real control command and supervisor, in a temporary home.
#include "platform/launch/LaunchProtocol.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

namespace launchd_testing {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

// Handed to the supervisor through the environment, and also the base for the waits and minimum
// gaps the restart test checks.
constexpr int kThrottleMs = 300;

// A status of -1 stands for a call that crashed or timed out, so it can't be confused with a real
// exit code.
struct CtlRun {
    int status = -1;
    QString out;
    QString err;
};

struct Row {
    QString pid;
    QString status;
};

// The command name in the stat line may itself contain ')', so the last one is searched for. In
// "42 (sh) S 1" it sits at index 6 and the state letter at 8. A zombie counts as dead, because its
// process has already ended.
inline bool isAlive(pid_t pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return false;
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat.at(close + 2) != 'Z';
}

inline QString uidText() { return QString::number(::getuid()); }
inline QString target(const QString& label) { return QStringLiteral("gui/%1/%2").arg(uidText(), label); }

class LaunchdTest : public ::testing::Test {
protected:
    // Set before any command is started, since child processes inherit the environment as it is
    // when they start.
    LaunchdTest() { m_home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QString::number(kThrottleMs)); }
    ~LaunchdTest() override { stopSupervisor(); }

    // A call that has not ended within the limit answers status -1 (and is killed).
    CtlRun ctl(const QStringList& args, int limitMs = 60'000)
    {
        QProcess p;
        p.start(Paths::launchctl(), args);
        if (!p.waitForFinished(limitMs)) {
            p.kill();
            p.waitForFinished();
            return CtlRun{-1, {}, QStringLiteral("no answer within %1 ms").arg(limitMs)};
        }
        return CtlRun{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                   QString::fromUtf8(p.readAllStandardError())};
    }

    QString writeAgent(const QVariantMap& agent)
    {
        const QString path = m_home.file(agent.value(QStringLiteral("Label")).toString() + QStringLiteral(".plist"));
        writeFile(path, PropertyList::toXml(agent));
        return path;
    }

    static QVariantMap agent(const QString& label, const QStringList& arguments)
    {
        return {{QStringLiteral("Label"), label},
                {QStringLiteral("ProgramArguments"), arguments},
                {QStringLiteral("RunAtLoad"), true}};
    }

    static QStringList shell(const QString& script) { return {QStringLiteral("/bin/sh"), QStringLiteral("-c"), script}; }

    CtlRun bootstrap(const QVariantMap& a) { return ctl({QStringLiteral("bootstrap"), QStringLiteral("gui/") + uidText(), writeAgent(a)}); }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. An empty result
    // means the label isn't listed.
    std::optional<Row> row(const QString& label)
    {
        const CtlRun r = ctl({QStringLiteral("list")});
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_EQ(lines.value(0), QStringLiteral("PID\tStatus\tLabel"));
        for (const QString& line : lines.mid(1)) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() == 3 && f[2] == label)
                return Row{f[0], f[1]};
        }
        return std::nullopt;
    }

    // A pid of "*" accepts any running process, while "-" asks for a job that has none.
    bool waitForRow(const QString& label, const QString& pid, const QString& status)
    {
        return waitUntil([&] {
            const auto r = row(label);
            return r && r->status == status && (pid == QLatin1String("*") ? r->pid != QLatin1String("-") : r->pid == pid);
        });
    }

    // Yields 0 when the file holds no number.
    pid_t supervisorPid() { return readFile(LaunchProtocol::pidFilePath()).trimmed().toInt(); }

    bool supervisorGone() { return testing_support::launchSupervisorGone(); }
    void stopSupervisor() { EXPECT_TRUE(testing_support::stopLaunchSupervisor()); }

    QString dir(const QString& name)
    {
        const QString d = m_home.file(name);
        QDir().mkpath(d);
        return d;
    }

    // Destroyed after the destructor body has run, so the home still exists while the supervisor
    // is being stopped.
    TempHome m_home;
};

} // namespace launchd_testing
