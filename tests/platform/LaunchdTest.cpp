/*
 * Exercises the supervisor from outside, through the control command's exit status and output, the
 * files that jobs write, and /proc. Each test starts with no supervisor, and the first control
 * command brings one up. Loading, stopping and restarting go on after the command has returned, so
 * the tests poll for the expected state instead of checking once. Jobs are mostly small shell
 * scripts that leave evidence in a folder of their own. Two tests fork a child, to try out limits
 * or another account without changing the test process itself.
 */
#include "tests/platform/LaunchdFixture.h"

#include "platform/launch/LaunchProtocol.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::pumpFor;
using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

using namespace launchd_testing;

// Follows one job through its whole life, with a refused duplicate and a refused second supervisor
// in between, each of which must leave the running job and supervisor untouched.
TEST_F(LaunchdTest, BootstrapListPrintAndBootoutAJob)
{
    const QString label = QStringLiteral("com.example.sleeper");
    const CtlRun loaded = bootstrap(agent(label, {QStringLiteral("/bin/sleep"), QStringLiteral("1000")}));
    ASSERT_EQ(loaded.status, 0) << loaded.err.toStdString() << Paths::launchctl().toStdString();
    const auto listed = row(label);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, QStringLiteral("0"));
    const pid_t pid = listed->pid.toInt();
    // A job without a process shows "-", which converts to 0. Stopping here matters because
    // getpgid(0) would describe the test itself.
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(isAlive(pid));
    EXPECT_EQ(::getpgid(pid), pid) << "each job leads a process group of its own";

    // The client has exited; the supervisor and its job live on in a session of their own.
    const pid_t supervisor = supervisorPid();
    EXPECT_TRUE(isAlive(supervisor));
    // getsid(0) is the session of the test process, which the supervisor must have left.
    EXPECT_NE(::getsid(supervisor), ::getsid(0));

    const CtlRun printed = ctl({QStringLiteral("print"), target(label)});
    EXPECT_EQ(printed.status, 0);
    // The argument is matched with its two tabs and newline, so that 1000 must stand on a line of
    // its own and can't match part of another number such as a pid.
    for (const QString& part : {QStringLiteral("state = running"), QStringLiteral("pid = %1").arg(pid),
                                QStringLiteral("program = /bin/sleep"), QStringLiteral("\t\t1000\n"),
                                QStringLiteral("last exit status = 0")})
        EXPECT_TRUE(printed.out.contains(part)) << part.toStdString() << " in " << printed.out.toStdString();

    // Same label with a different argument: the refusal goes by label, not by the content of the
    // definition.
    const CtlRun again = bootstrap(agent(label, {QStringLiteral("/bin/sleep"), QStringLiteral("1")}));
    EXPECT_NE(again.status, 0);
    EXPECT_TRUE(again.err.contains(QStringLiteral("already loaded"))) << again.err.toStdString();
    EXPECT_EQ(row(label)->pid, QString::number(pid)) << "a refused bootstrap leaves the loaded job alone";
    EXPECT_EQ(ctl({QStringLiteral("enable"), target(label)}).status, 0);

    // Starts the supervisor program directly, without the control command. It has to notice the
    // one already serving this home and exit by itself within the limit.
    QProcess second;
    second.start(Paths::launchd(), {});
    ASSERT_TRUE(second.waitForFinished(30'000));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("already running"));
    // The loser must not have overwritten the pid file on its way out.
    EXPECT_EQ(supervisorPid(), supervisor);
    EXPECT_EQ(ctl({QStringLiteral("list")}).status, 0) << "the first supervisor still serves";

    EXPECT_EQ(ctl({QStringLiteral("bootout"), target(label)}).status, 0);
    // A successful bootout only means that stopping has begun, so both the end of the process and
    // the removal of the row are polled for.
    EXPECT_TRUE(waitUntil([&] { return !isAlive(pid); }));
    EXPECT_TRUE(waitUntil([&] { return !row(label); }));
    EXPECT_NE(ctl({QStringLiteral("print"), target(label)}).status, 0);
    EXPECT_NE(ctl({QStringLiteral("bootout"), target(label)}).status, 0) << "nothing left to boot out";
}

// Covers how an ended job is reported: a normal exit shows its code, a signal shows its negated
// number, and a job that could not be started shows 78.
TEST_F(LaunchdTest, ListsTheLastExitStatusOfEachKindOfEnd)
{
    struct Case {
        const char* label;
        QVariantMap agent;
        const char* status;
        const char* printed;
    };
    // Loaded but never run, so it must show status 0 with a run count of 0, which tells it apart
    // from a job that ran and succeeded.
    QVariantMap notAtLoad = agent(QStringLiteral("never.started"), shell(QStringLiteral("exit 4")));
    notAtLoad.insert(QStringLiteral("RunAtLoad"), false);
    QVariantMap badFolder = agent(QStringLiteral("bad.folder"), shell(QStringLiteral("exit 0")));
    badFolder.insert(QStringLiteral("WorkingDirectory"), QStringLiteral("/nonexistent/folder"));
    // In the scripts $$ is the shell's own pid, so the job's main process dies by the signal
    // itself: SIGKILL is 9 and gives "-9", SIGTERM is 15 and gives "-15". The two spawn failures
    // share status 78 and are told apart by the error text that print shows.
    const std::vector<Case> cases = {
        {"clean.exit", agent(QStringLiteral("clean.exit"), shell(QStringLiteral("exit 0"))), "0", "runs = 1"},
        {"exit.three", agent(QStringLiteral("exit.three"), shell(QStringLiteral("exit 3"))), "3", "runs = 1"},
        {"killed", agent(QStringLiteral("killed"), shell(QStringLiteral("kill -9 $$"))), "-9", "runs = 1"},
        {"terminated", agent(QStringLiteral("terminated"), shell(QStringLiteral("kill -TERM $$"))), "-15", "runs = 1"},
        {"missing.program", agent(QStringLiteral("missing.program"), {QStringLiteral("/nonexistent/program")}), "78",
         "last spawn error = cannot execute /nonexistent/program"},
        {"bad.folder", badFolder, "78", "last spawn error = cannot enter WorkingDirectory /nonexistent/folder"},
        {"never.started", notAtLoad, "0", "runs = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(bootstrap(c.agent).status, 0) << "a job loads even when its program cannot run";
        // Bootstrap may return while the process is still running, so the row is polled until the
        // pid column turns to "-".
        EXPECT_TRUE(waitForRow(QString::fromLatin1(c.label), QStringLiteral("-"), QString::fromLatin1(c.status)));
        const CtlRun printed = ctl({QStringLiteral("print"), target(QString::fromLatin1(c.label))});
        EXPECT_EQ(printed.status, 0) << "still loaded after its process ended";
        EXPECT_TRUE(printed.out.contains(QString::fromLatin1(c.printed))) << printed.out.toStdString();
        EXPECT_TRUE(printed.out.contains(QStringLiteral("state = not running")));
    }
}

// The script ends differently on each run, which lets one job definition show which kinds of end
// each KeepAlive value restarts after.
TEST_F(LaunchdTest, KeepAliveRestartsByItsRuleNoFasterThanTheThrottle)
{
    // Each run counts itself and notes its start; run 1 exits 1, run 2 dies by SIGKILL, later runs exit 0.
    const QString script = QStringLiteral(
        "n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count; date +%s%N >> starts; "
        "case $n in 1) exit 1;; 2) kill -9 $$;; *) exit 0;; esac");
    struct Case {
        const char* label;
        QVariant keepAlive;  // invalid: no key
        int runs;            // exact, or at least this many when restarts never end
        bool endless;
        const char* finalStatus;
    };
    // With SuccessfulExit false, run 1 (exit 1) and run 2 (killed) are both restarted and run 3
    // (exit 0) ends it, giving 3 runs and status 0. With SuccessfulExit true, the failure of run 1
    // already ends it. Asking for 4 runs of the endless job proves that it is restarted after the
    // success of run 3 as well.
    const std::vector<Case> cases = {
        {"keep.always", true, 4, true, nullptr},
        {"keep.until.success", QVariantMap{{QStringLiteral("SuccessfulExit"), false}}, 3, false, "0"},
        {"keep.while.success", QVariantMap{{QStringLiteral("SuccessfulExit"), true}}, 1, false, "1"},
        {"keep.never", false, 1, false, "1"},
        {"no.key", QVariant(), 1, false, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString label = QString::fromLatin1(c.label);
        // A folder for each case, because the script keeps its count and start times in the
        // working directory and must begin from zero.
        const QString work = dir(label);
        QVariantMap a = agent(label, shell(script));
        a.insert(QStringLiteral("WorkingDirectory"), work);
        // An invalid QVariant leaves the key out altogether, which is a different case from
        // KeepAlive set to false.
        if (c.keepAlive.isValid())
            a.insert(QStringLiteral("KeepAlive"), c.keepAlive);
        ASSERT_EQ(bootstrap(a).status, 0);
        // The shell empties the file before writing the new count. A read in between converts to
        // 0, and the polling simply tries again.
        const auto runs = [&] { return readFile(work + QStringLiteral("/count")).trimmed().toInt(); };
        // An endless job has no final row to wait for, so only a lower bound on its runs is
        // checked.
        if (c.endless) {
            ASSERT_TRUE(waitUntil([&] { return runs() >= c.runs; }, 20s));
        } else {
            ASSERT_TRUE(waitUntil([&] { return runs() == c.runs; }, 20s));
            ASSERT_TRUE(waitForRow(label, QStringLiteral("-"), QString::fromLatin1(c.finalStatus)));
            // Long enough for a wrong restart to happen.
            pumpFor(std::chrono::milliseconds(3 * kThrottleMs));
            EXPECT_EQ(runs(), c.runs);
        }
        // The file ends with a newline, so the split leaves an empty last element, which the loop
        // bound skips. Four runs give five elements and three gaps, for i from 1 to 3.
        const QList<QByteArray> starts = readFile(work + QStringLiteral("/starts")).split('\n');
        for (qsizetype i = 1; i + 1 < starts.size(); ++i) {
            // The script writes nanoseconds, so dividing by a million gives milliseconds. With the
            // throttle at 300 ms, a gap of 150 ms or more passes.
            const qint64 gapMs = (starts[i].toLongLong() - starts[i - 1].toLongLong()) / 1'000'000;
            // The job notes its start a little after it was spawned, so allow for that delay.
            EXPECT_GE(gapMs, kThrottleMs / 2) << "restart " << i << " came too soon";
        }
        // Needed above all for the endless job, which would otherwise go on restarting during the
        // cases that follow.
        EXPECT_EQ(ctl({QStringLiteral("bootout"), target(label)}).status, 0);
        EXPECT_TRUE(waitUntil([&] { return !row(label); }));
    }
}

// Checks that a job ignoring SIGTERM is given its time, stays visible as stopping meanwhile, and
// is then killed.
TEST_F(LaunchdTest, BootoutEscalatesToSigkillAfterExitTimeOut)
{
    const QString label = QStringLiteral("ignores.term");
    const QString work = dir(label);
    // The trap is installed before the pid is written, so once the pid file has content, SIGTERM
    // can no longer end the shell. The sleeps are short because a shell runs a trap only after its
    // foreground command has finished.
    QVariantMap a = agent(label, shell(QStringLiteral("trap 'echo term >> log' TERM; echo $$ > pid; "
                                                      "while :; do sleep 0.1; done")));
    a.insert(QStringLiteral("WorkingDirectory"), work);
    // Leaves about two seconds between SIGTERM and SIGKILL, the window in which the print below
    // must find the job stopping.
    a.insert(QStringLiteral("ExitTimeOut"), 2);
    ASSERT_EQ(bootstrap(a).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !readFile(work + QStringLiteral("/pid")).isEmpty(); }));
    const pid_t pid = readFile(work + QStringLiteral("/pid")).trimmed().toInt();

    ASSERT_EQ(ctl({QStringLiteral("bootout"), target(label)}).status, 0);
    const CtlRun printed = ctl({QStringLiteral("print"), target(label)});
    EXPECT_EQ(printed.status, 0) << "listed until its process has exited";
    EXPECT_TRUE(printed.out.contains(QStringLiteral("state = stopping"))) << printed.out.toStdString();
    // The log line proves that SIGTERM came first. Since the script carries on after it, the end
    // of the process has to come from a signal it can't trap.
    EXPECT_TRUE(waitUntil([&] { return readFile(work + QStringLiteral("/log")).contains("term"); }));
    EXPECT_TRUE(waitUntil([&] { return !isAlive(pid); }));
    EXPECT_TRUE(waitUntil([&] { return !row(label); }));
    EXPECT_NE(ctl({QStringLiteral("print"), target(label)}).status, 0);
}

// The job prints its own surroundings, and the captured output is compared as a whole, so a
// missing, extra or reordered line fails the test too.
TEST_F(LaunchdTest, RunsTheJobWithItsFolderFilesEnvironmentAndLimitsAsThisUser)
{
    rlimit current{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &current), 0);
    const qint64 kernelCeiling = readFile(QStringLiteral("/proc/sys/fs/nr_open")).trimmed().toLongLong();
    // What this account may raise its hard limit to: the kernel's ceiling with the privilege, else nothing.
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        // The soft value has to be no higher than the hard one, so 512 keeps it from being the
        // reason for a failure.
        const rlimit raised{512, static_cast<rlim_t>(kernelCeiling)};
        ::_exit(::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? 0 : 1);
    }
    int probeStatus = 0;
    ASSERT_EQ(::waitpid(probe, &probeStatus, 0), probe);
    const bool mayRaise = WIFEXITED(probeStatus) && WEXITSTATUS(probeStatus) == 0;
    // For example, with a current hard limit of 4096 and a kernel ceiling of 1048576, this is
    // 1048576 when the probe succeeded and 4096 when it did not.
    const qint64 raisedHard = mayRaise ? kernelCeiling : static_cast<qint64>(current.rlim_max);
    const qint64 huge = 1'000'000'000'000;
    struct Case {
        const char* label;
        std::optional<qint64> soft;
        std::optional<qint64> hard;
        qint64 expectSoft;
        qint64 expectHard;
    };
    // A value that can't be granted is cut down to the nearest possible one and the job still
    // runs. A huge soft value without a hard one ends at the current hard limit, and a huge hard
    // value ends at what the probe found possible.
    const std::vector<Case> cases = {
        {"limits.asked", 1000, 2000, 1000, 2000},
        {"soft.above.hard", huge, std::nullopt, static_cast<qint64>(current.rlim_max), static_cast<qint64>(current.rlim_max)},
        {"hard.beyond.reach", 512, huge, 512, raisedHard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString label = QString::fromLatin1(c.label);
        // The path is compared with the output of pwd, so symbolic links in the temporary folder
        // are resolved first.
        const QString work = QDir(dir(label)).canonicalPath();
        const QString out = work + QStringLiteral("/out.log");
        // Content from before the start must survive, which shows that the output file is appended
        // to, not truncated.
        writeFile(out, "earlier\n");
        // ulimit -n prints the soft limit and -Hn the hard one, in the order the expected text has
        // them. The last line goes to stderr and must end up only in the other file.
        QVariantMap a = agent(label, shell(QStringLiteral("pwd; echo \"$GREETING\"; ulimit -n; ulimit -Hn; id -u; echo oops >&2")));
        a.insert(QStringLiteral("WorkingDirectory"), work);
        a.insert(QStringLiteral("StandardOutPath"), out);
        a.insert(QStringLiteral("StandardErrorPath"), work + QStringLiteral("/err.log"));
        a.insert(QStringLiteral("EnvironmentVariables"), QVariantMap{{QStringLiteral("GREETING"), QStringLiteral("hello there")}});
        if (c.soft)
            a.insert(QStringLiteral("SoftResourceLimits"), QVariantMap{{QStringLiteral("NumberOfFiles"), *c.soft}});
        if (c.hard)
            a.insert(QStringLiteral("HardResourceLimits"), QVariantMap{{QStringLiteral("NumberOfFiles"), *c.hard}});
        // Keys for another platform, and a request for another account, that must change nothing.
        a.insert(QStringLiteral("UserName"), QStringLiteral("nobody"));
        a.insert(QStringLiteral("GroupName"), QStringLiteral("nogroup"));
        a.insert(QStringLiteral("ProcessType"), QStringLiteral("Interactive"));
        a.insert(QStringLiteral("SessionCreate"), true);
        a.insert(QStringLiteral("LaunchOnlyOnce"), true);
        ASSERT_EQ(bootstrap(a).status, 0);
        // The files are complete only once the process has ended, so they are read after this
        // wait.
        ASSERT_TRUE(waitForRow(label, QStringLiteral("-"), QStringLiteral("0")));
        // The last line is the job's user id. It has to be the test's own, although the definition
        // asked for another user.
        EXPECT_EQ(readFile(out).toStdString(), QStringLiteral("earlier\n%1\nhello there\n%2\n%3\n%4\n")
                                                   .arg(work).arg(c.expectSoft).arg(c.expectHard).arg(::getuid()).toStdString());
        EXPECT_EQ(readFile(work + QStringLiteral("/err.log")), QByteArray("oops\n"));
    }
}

// Every refusal must give both a failing status and a message on stderr, and must leave the job
// list empty.
TEST_F(LaunchdTest, RefusesAgentFilesItCannotUse)
{
    const QString garbage = m_home.file(QStringLiteral("garbage.plist"));
    writeFile(garbage, "this is not a property list");
    const QString noLabel = m_home.file(QStringLiteral("nolabel.plist"));
    writeFile(noLabel, PropertyList::toXml(QVariantMap{{QStringLiteral("ProgramArguments"), QStringList{QStringLiteral("/bin/true")}}}));
    const QString noProgram = m_home.file(QStringLiteral("noprogram.plist"));
    writeFile(noProgram, PropertyList::toXml(QVariantMap{{QStringLiteral("Label"), QStringLiteral("no.program")}}));
    const QString badArgs = m_home.file(QStringLiteral("badargs.plist"));
    // Here ProgramArguments is a plain string where an array is needed.
    writeFile(badArgs, PropertyList::toXml(QVariantMap{{QStringLiteral("Label"), QStringLiteral("bad.args")},
                                                       {QStringLiteral("ProgramArguments"), QStringLiteral("/bin/true")}}));
    // A usable definition, so that when it is refused under the other domain, the domain is the
    // only possible reason.
    const QString good = writeAgent(agent(QStringLiteral("good"), {QStringLiteral("/bin/true")}));
    const QString domain = QStringLiteral("gui/") + uidText();
    const QString otherDomain = QStringLiteral("gui/%1").arg(::getuid() + 1);
    // Besides bad files, these cover another user's domain, a missing path argument, a target
    // without its domain, and kickstart on a job that was not loaded.
    const std::vector<QStringList> cases = {
        {QStringLiteral("bootstrap"), domain, m_home.file(QStringLiteral("missing.plist"))},
        {QStringLiteral("bootstrap"), domain, garbage},
        {QStringLiteral("bootstrap"), domain, noLabel},
        {QStringLiteral("bootstrap"), domain, noProgram},
        {QStringLiteral("bootstrap"), domain, badArgs},
        {QStringLiteral("bootstrap"), otherDomain, good},
        {QStringLiteral("bootstrap"), domain},
        {QStringLiteral("print"), QStringLiteral("gui/%1/good").arg(::getuid() + 1)},
        {QStringLiteral("print"), QStringLiteral("good")},
        {QStringLiteral("kickstart"), target(QStringLiteral("good"))},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const CtlRun r = ctl(args);
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.err.isEmpty());
    }
    const CtlRun listed = ctl({QStringLiteral("list")});
    // Comparing the whole output, which is just the header line, also catches a job loaded under
    // an unexpected label.
    EXPECT_EQ(listed.out, QStringLiteral("PID\tStatus\tLabel\n")) << "nothing was loaded";
}

// The second bootstrap passes the same definition, with Disabled still true. The enable must
// therefore be remembered for a label that isn't loaded, and must outweigh the key in the file.
TEST_F(LaunchdTest, ADisabledJobLoadsOnlyAfterEnable)
{
    QVariantMap a = agent(QStringLiteral("was.disabled"), {QStringLiteral("/bin/sleep"), QStringLiteral("1000")});
    a.insert(QStringLiteral("Disabled"), true);
    const CtlRun refused = bootstrap(a);
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("disabled"))) << refused.err.toStdString();
    EXPECT_FALSE(row(QStringLiteral("was.disabled")));

    EXPECT_EQ(ctl({QStringLiteral("enable"), target(QStringLiteral("was.disabled"))}).status, 0);
    EXPECT_EQ(bootstrap(a).status, 0);
    EXPECT_TRUE(waitForRow(QStringLiteral("was.disabled"), QStringLiteral("*"), QStringLiteral("0")));
}

// Uses QProcess directly because ctl() waits for each command to end, which would keep the two
// from overlapping.
TEST_F(LaunchdTest, TwoRacingBootstrapsLoadTheJobOnceUnderOneSupervisor)
{
    const QString path = writeAgent(agent(QStringLiteral("raced"), {QStringLiteral("/bin/sleep"), QStringLiteral("1000")}));
    const QStringList args = {QStringLiteral("bootstrap"), QStringLiteral("gui/") + uidText(), path};
    // No supervisor runs yet: both clients try to start one as well.
    QProcess first;
    QProcess second;
    first.start(Paths::launchctl(), args);
    second.start(Paths::launchctl(), args);
    ASSERT_TRUE(first.waitForFinished(60'000));
    ASSERT_TRUE(second.waitForFinished(60'000));
    std::vector<int> statuses = {first.exitCode(), second.exitCode()};
    // Either client may win. Sorting puts the success first, whichever process it came from, and
    // the error texts are joined for the same reason.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses[0], 0);
    EXPECT_NE(statuses[1], 0);
    const QByteArray errors = first.readAllStandardError() + second.readAllStandardError();
    EXPECT_TRUE(errors.contains("already loaded")) << errors.constData();

    const CtlRun listed = ctl({QStringLiteral("list")});
    // The tab and newline make this match the whole label at the end of a row, so a count of 1
    // means the job is listed exactly once.
    EXPECT_EQ(listed.out.count(QStringLiteral("\traced\n")), 1);
    // Exactly one supervisor serves this home.
    int supervisors = 0;
    // Entries in environ are separated by NUL bytes, so a whole entry is compared. This leaves out
    // supervisors that serve another home, such as those of tests running at the same time.
    const QByteArray ownRuntime = "HOME=" + qgetenv("HOME");
    // Names in /proc that are not numbers turn into pid 0 in the check below and are not counted.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QByteArray cmdline = readFile(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (cmdline.startsWith("orvane-launchd") && readFile(QStringLiteral("/proc/%1/environ").arg(entry)).split('\0').contains(ownRuntime)
            && isAlive(entry.toInt()))
            ++supervisors;
    }
    EXPECT_EQ(supervisors, 1);
}

TEST_F(LaunchdTest, JobAndSupervisorOutliveTheSessionThatStartedThem)
{
    const QString path = writeAgent(agent(QStringLiteral("outlives"), {QStringLiteral("/bin/sleep"), QStringLiteral("1000")}));
    // An application in a session of its own loads the job and is then killed with its whole process group.
    QProcess app;
    // setsid makes the shell the leader of a new session and process group, so its pid can be used
    // to signal the group. The paths arrive as $0 to $2, which spares quoting them inside the
    // script. "loaded" is printed only after a successful bootstrap, and exec keeps the same pid
    // alive to be killed.
    app.start(QStringLiteral("/usr/bin/setsid"),
              {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("\"$0\" bootstrap \"$1\" \"$2\" && echo loaded && exec sleep 1000"),
               Paths::launchctl(), QStringLiteral("gui/") + uidText(), path});
    ASSERT_TRUE(app.waitForStarted());
    // Also stops waiting when the application ends early, so a failed bootstrap shows up at once
    // in the checks that follow.
    ASSERT_TRUE(waitUntil([&] { return app.readAllStandardOutput().contains("loaded") || app.state() == QProcess::NotRunning; }));
    const auto before = row(QStringLiteral("outlives"));
    ASSERT_TRUE(before && before->pid != QLatin1String("-"));
    const pid_t supervisor = supervisorPid();
    // The negative pid addresses the whole process group. A job or supervisor still belonging to
    // it would die here as well.
    ASSERT_EQ(::kill(-static_cast<pid_t>(app.processId()), SIGKILL), 0);
    ASSERT_TRUE(app.waitForFinished());

    EXPECT_TRUE(isAlive(supervisor));
    EXPECT_TRUE(isAlive(before->pid.toInt()));
    const auto after = row(QStringLiteral("outlives"));
    ASSERT_TRUE(after);
    // An unchanged pid shows that the job survived, and was not killed and started again.
    EXPECT_EQ(after->pid, before->pid);
    EXPECT_EQ(supervisorPid(), supervisor);
}

// Sends a well-formed bootstrap request as another user and expects the connection to end without
// an answer, the job not to load, and the refusal to be logged.
TEST_F(LaunchdTest, RefusesAConnectionFromAnotherAccount)
{
    if (!testing_support::isRoot())
        GTEST_SKIP() << "needs root to connect as another account";
    ASSERT_EQ(ctl({QStringLiteral("list")}).status, 0);  // starts the supervisor

    // Another account reaches the socket only if the folders were opened up by mistake; do exactly that, so
    // the supervisor's own check is what stands in the way.
    // Every path is taken first: with the runtime folder opened up, it no longer counts as ours.
    const QString socket = LaunchProtocol::socketPath();
    const QString log = LaunchProtocol::logPath();
    QStringList opened;
    // Collects the folders from the socket upwards, stopping before the shared temporary folder,
    // whose mode must not be touched. The size check ends the walk at the root if that folder is
    // never met.
    for (QString d = QFileInfo(socket).absolutePath(); d != QDir::tempPath() && d.size() > 1; d = QFileInfo(d).absolutePath())
        opened.append(d);
    const auto setModes = [&](mode_t folders, mode_t socketMode) {
        for (const QString& d : opened)
            ASSERT_EQ(::chmod(QFile::encodeName(d).constData(), folders), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(socket).constData(), socketMode), 0);
    };
    // 0711 lets other accounts pass through the folders without listing them, and connecting to a
    // Unix socket needs write permission on it.
    setModes(0711, 0666);

    const QString work = dir(QStringLiteral("intruder"));
    ::chmod(QFile::encodeName(work).constData(), 0777);
    QVariantMap a = agent(QStringLiteral("intruder"), shell(QStringLiteral("touch ran")));
    a.insert(QStringLiteral("WorkingDirectory"), work);
    const QString plist = writeAgent(a);
    ::chmod(QFile::encodeName(plist).constData(), 0644);
    // Encoded before the fork, because the child may not allocate memory or call into Qt.
    const QByteArray request = LaunchProtocol::encodeRequest({QStringLiteral("bootstrap"), QStringLiteral("gui/") + uidText(), plist});
    const QByteArray path = QFile::encodeName(socket);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here: exit 10 when connected but given no answer.
        const uid_t nobody = 65534;
        // Groups and group id are changed while still root, since giving up the user id first
        // would take away the right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(2);
        // The supervisor may close the connection before the request has been sent. MSG_NOSIGNAL
        // keeps SIGPIPE from killing the child, which would hide its exit code, and a failed send
        // doesn't matter because only an answer counts.
        ssize_t ignored = ::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
        (void)ignored;
        ::shutdown(fd, SHUT_WR);
        // An end of file or a read error both lead to 10, so a closed and a reset connection count
        // alike as no answer.
        char buf[256];
        ::_exit(::read(fd, buf, sizeof buf) > 0 ? 3 : 10);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 10) << "1: could not switch account, 2: could not connect, 3: was answered";
    // Must come before the next control command, which won't accept the runtime folder as its own
    // while it is open to others.
    setModes(0700, 0600);

    EXPECT_FALSE(row(QStringLiteral("intruder")));
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("/ran")));
    EXPECT_TRUE(readFile(log).contains("refused a connection from uid 65534")) << readFile(log).constData();
}

} // namespace
