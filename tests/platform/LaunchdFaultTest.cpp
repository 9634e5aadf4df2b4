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

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace launchd_testing;
using testing_support::pumpFor;

// Long enough for a loaded machine, far shorter than the half minute a hung supervisor costs every client.
constexpr int kAnswerLimitMs = 5000;

QList<pid_t> pidsIn(const QString& path)
{
    QList<pid_t> pids;
    for (const QByteArray& line : readFile(path).split('\n')) {
        if (!line.trimmed().isEmpty())
            pids.append(pid_t(line.trimmed().toInt()));
    }
    return pids;
}

bool groupIsEmpty(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

// Files that would hold a supervisor that waits for them, or crash or exhaust one that trusts them: each is
// refused or listed as a failed run, and the supervisor goes on answering.
TEST_F(LaunchdTest, StillAnswersWhileBootstrappingFilesThatWouldHoldOrCrashIt)
{
    ASSERT_EQ(ctl({QStringLiteral("list")}).status, 0);
    const pid_t supervisor = supervisorPid();
    const QString fifo = m_home.file(QStringLiteral("out.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString agentFifo = m_home.file(QStringLiteral("agent.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(agentFifo).constData(), 0600), 0);

    const auto nested = [&](const char* name, int levels) {
        const QString path = m_home.file(QLatin1String(name));
        writeFile(path, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>deep</string>"
                        "<key>ProgramArguments</key><array><string>/bin/true</string></array><key>X</key>"
                            + QByteArray("<array>").repeated(levels) + QByteArray("</array>").repeated(levels)
                            + "</dict></plist>");
        return path;
    };
    const QString oversized = m_home.file(QStringLiteral("oversized.plist"));
    QVariantMap big = agent(QStringLiteral("big"), {QStringLiteral("/bin/true")});
    big.insert(QStringLiteral("Padding"), QString(2 * 1024 * 1024, QLatin1Char('x')));
    writeFile(oversized, PropertyList::toXml(big));

    QVariantMap toFifo = agent(QStringLiteral("stdout.fifo"), shell(QStringLiteral("echo hi")));
    toFifo.insert(QStringLiteral("StandardOutPath"), fifo);
    QVariantMap errFifo = agent(QStringLiteral("stderr.fifo"), shell(QStringLiteral("echo hi >&2")));
    errFifo.insert(QStringLiteral("StandardErrorPath"), fifo);

    struct Case {
        const char* name;
        QString path;
        const char* refusal;   // in the bootstrap's error; nullptr: loads and lists a run that could not start
        const char* label;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {"a FIFO as StandardOutPath", writeAgent(toFifo), nullptr, "stdout.fifo", "cannot open StandardOutPath"},
        {"a FIFO as StandardErrorPath", writeAgent(errFifo), nullptr, "stderr.fifo", "cannot open StandardErrorPath"},
        {"a FIFO as the agent file", agentFifo, "not a regular file", nullptr, nullptr},
        {"a device as the agent file", QStringLiteral("/dev/zero"), "not a regular file", nullptr, nullptr},
        {"200,000 nested arrays", nested("deep.plist", 200'000), "larger than", nullptr, nullptr},
        {"600 nested arrays", nested("nested.plist", 600), "nested deeper than", nullptr, nullptr},
        {"a file over the size cap", oversized, "larger than", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CtlRun loaded = ctl({QStringLiteral("bootstrap"), QStringLiteral("gui/") + uidText(), c.path}, kAnswerLimitMs);
        if (c.refusal) {
            EXPECT_NE(loaded.status, 0);
            EXPECT_TRUE(loaded.err.startsWith(QStringLiteral("Bootstrap failed"))) << loaded.err.toStdString();
            EXPECT_TRUE(loaded.err.contains(QLatin1String(c.refusal))) << loaded.err.toStdString();
        } else {
            EXPECT_EQ(loaded.status, 0) << loaded.err.toStdString();
            EXPECT_TRUE(waitForRow(QLatin1String(c.label), QStringLiteral("-"), QStringLiteral("78")));
            const CtlRun printed = ctl({QStringLiteral("print"), target(QLatin1String(c.label))}, kAnswerLimitMs);
            EXPECT_TRUE(printed.out.contains(QLatin1String(c.printed))) << printed.out.toStdString();
        }
        const CtlRun listed = ctl({QStringLiteral("list")}, kAnswerLimitMs);
        EXPECT_EQ(listed.status, 0) << listed.err.toStdString();
        EXPECT_EQ(supervisorPid(), supervisor);
        EXPECT_TRUE(isAlive(supervisor));
    }
}

// What the main process leaves in its group (here a child that ignores SIGTERM) ends with the job: asked to stop,
// killed after ExitTimeOut, and the job leaves the list or runs again only once its group is empty.
TEST_F(LaunchdTest, AJobEndsWithItsProcessGroupNotWithItsMainProcess)
{
    const QString leftover = QStringLiteral("sh -c 'trap \"\" TERM; echo $$ >> kids; exec sleep 1005' & ");
    struct Case {
        const char* label;
        QString script;
        bool keepAlive;
        bool killMain;   // the test kills the main process instead of booting the job out
        bool shutDown;   // the supervisor is sent SIGTERM instead
    };
    const std::vector<Case> cases = {
        {"main.exits.at.bootout", leftover + QStringLiteral("trap 'exit 0' TERM; while :; do sleep 0.1; done"), false, false, false},
        {"main.killed", leftover + QStringLiteral("echo $$ > main; while :; do sleep 0.1; done"), false, true, false},
        {"crash.loop",
         QStringLiteral("if [ -f kids ] && kill -0 $(tail -n 1 kids) 2>/dev/null; then echo overlap >> log; fi; ")
             + leftover + QStringLiteral("sleep 0.3; exit 1"),
         true, false, false},
        {"supervisor.shutdown", leftover + QStringLiteral("trap 'exit 0' TERM; while :; do sleep 0.1; done"), false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString label = QLatin1String(c.label);
        const QString work = dir(label);
        QVariantMap a = agent(label, shell(c.script));
        a.insert(QStringLiteral("WorkingDirectory"), work);
        a.insert(QStringLiteral("ExitTimeOut"), 1);
        if (c.keepAlive)
            a.insert(QStringLiteral("KeepAlive"), true);
        ASSERT_EQ(bootstrap(a).status, 0);
        const QString kids = work + QStringLiteral("/kids");
        ASSERT_TRUE(waitUntil([&] { return pidsIn(kids).size() >= (c.keepAlive ? 3 : 1); }, 20s));
        const pid_t group = ::getpgid(pidsIn(kids).last());

        if (c.killMain) {
            ASSERT_TRUE(waitUntil([&] { return !readFile(work + QStringLiteral("/main")).isEmpty(); }));
            ASSERT_EQ(::kill(readFile(work + QStringLiteral("/main")).trimmed().toInt(), SIGKILL), 0);
            EXPECT_TRUE(waitForRow(label, QStringLiteral("-"), QStringLiteral("-9")));
            EXPECT_TRUE(waitUntil([&] { return !isAlive(pidsIn(kids).last()); }, 10s)) << "the leftover is killed";
            EXPECT_TRUE(row(label)) << "the job itself stays loaded";
        }
        if (c.shutDown) {
            ASSERT_EQ(::kill(supervisorPid(), SIGTERM), 0);
            ASSERT_TRUE(waitUntil([&] { return supervisorGone(); }, 10s));
        } else {
            ASSERT_EQ(ctl({QStringLiteral("bootout"), target(label)}).status, 0);
            ASSERT_TRUE(waitUntil([&] { return !row(label); }, 10s));
        }
        // Gone from the list (or with its supervisor) means gone altogether.
        for (const pid_t kid : pidsIn(kids))
            EXPECT_FALSE(isAlive(kid)) << kid;
        if (group > 1) {
            EXPECT_TRUE(waitUntil([&] { return groupIsEmpty(group); }, 2s));
        }
        EXPECT_FALSE(readFile(work + QStringLiteral("/log")).contains("overlap")) << "a run began beside the last one's leftovers";
    }
}

// A supervisor killed outright (or sent any signal that would end it by default) leaves its jobs running; the
// next one takes them over: listed with their pid, never started a second time, stopped on request, and
// kept alive by their rule.
TEST_F(LaunchdTest, AKilledSupervisorIsFollowedByOneThatTakesItsJobsOver)
{
    const QString label = QStringLiteral("survives.the.supervisor");
    const QVariantMap a = agent(label, {QStringLiteral("/bin/sleep"), QStringLiteral("1000")});
    QVariantMap kept = agent(QStringLiteral("kept.alive"), {QStringLiteral("/bin/sleep"), QStringLiteral("1000")});
    kept.insert(QStringLiteral("KeepAlive"), true);
    ASSERT_EQ(bootstrap(a).status, 0);
    ASSERT_EQ(bootstrap(kept).status, 0);
    const pid_t job = row(label)->pid.toInt();
    const pid_t keptJob = row(QStringLiteral("kept.alive"))->pid.toInt();
    const pid_t first = supervisorPid();

    for (const int sig : {SIGUSR1, SIGUSR2, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE}) {
        SCOPED_TRACE(sig);
        ASSERT_EQ(::kill(first, sig), 0);
        EXPECT_EQ(ctl({QStringLiteral("list")}).status, 0);
        EXPECT_TRUE(isAlive(first));
    }

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return supervisorGone(); }));
    EXPECT_TRUE(isAlive(job));

    const auto listed = row(label);
    ASSERT_TRUE(listed) << "a new supervisor lists the job it took over";
    EXPECT_EQ(listed->pid, QString::number(job));
    EXPECT_NE(supervisorPid(), first);
    const CtlRun again = bootstrap(a);
    EXPECT_NE(again.status, 0);
    EXPECT_TRUE(again.err.contains(QStringLiteral("already loaded"))) << again.err.toStdString();
    EXPECT_TRUE(ctl({QStringLiteral("print"), target(label)}).out.contains(QStringLiteral("pid = %1").arg(job)));

    // Not its child, yet its end is seen and its rule applies.
    ASSERT_EQ(::kill(keptJob, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] {
        const auto r = row(QStringLiteral("kept.alive"));
        return r && r->pid != QLatin1String("-") && r->pid != QString::number(keptJob);
    }));

    ASSERT_EQ(ctl({QStringLiteral("bootout"), target(label)}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return !isAlive(job); }));
    EXPECT_TRUE(waitUntil([&] { return !row(label); }));
}

// The first caller's folder, umask and ignored signals reach neither the supervisor nor any job.
TEST_F(LaunchdTest, JobsStartFromAFixedStateWhateverStartedTheSupervisor)
{
    const QString callerFolder = dir(QStringLiteral("caller"));
    QProcess caller;
    caller.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && umask 000 && trap '' QUIT && exec \"$0\" list"),
                                             Paths::launchctl(), callerFolder});
    ASSERT_TRUE(caller.waitForFinished(60'000));
    ASSERT_EQ(caller.exitCode(), 0) << caller.readAllStandardError().constData();
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(supervisorPid())).symLinkTarget(), QStringLiteral("/"));

    const QString out = m_home.file(QStringLiteral("state.out"));
    QVariantMap a = agent(QStringLiteral("fixed.state"), shell(QStringLiteral("umask; pwd; grep SigIgn /proc/$$/status")));
    a.insert(QStringLiteral("StandardOutPath"), out);
    ASSERT_EQ(bootstrap(a).status, 0);
    ASSERT_TRUE(waitForRow(QStringLiteral("fixed.state"), QStringLiteral("-"), QStringLiteral("0")));
    EXPECT_EQ(readFile(out), QByteArray("0022\n/\nSigIgn:\t0000000000000000\n"));
}

// Every session of the account reaches the same supervisor, with or without a runtime folder of its own, and a
// supervisor whose socket file was removed makes it again.
TEST_F(LaunchdTest, OneSupervisorPerAccountWhateverTheSessionAndItsSocketComesBack)
{
    const QString label = QStringLiteral("seen.everywhere");
    ASSERT_EQ(bootstrap(agent(label, {QStringLiteral("/bin/sleep"), QStringLiteral("1000")})).status, 0);
    const pid_t supervisor = supervisorPid();
    const QString otherRuntime = dir(QStringLiteral("other-runtime"));
    ::chmod(QFile::encodeName(otherRuntime).constData(), 0700);
    for (const QString& runtime : {otherRuntime, QString()}) {
        SCOPED_TRACE(runtime.toStdString());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (runtime.isEmpty())
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        else
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(Paths::launchctl(), {QStringLiteral("print"), target(label)});
        ASSERT_TRUE(p.waitForFinished(60'000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    }
    EXPECT_EQ(supervisorPid(), supervisor);

    const QString socket = LaunchProtocol::socketPath();
    ASSERT_TRUE(QFile::remove(socket));
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(socket); }));
    EXPECT_TRUE(row(label));
    EXPECT_EQ(supervisorPid(), supervisor) << "served by the same supervisor, not a second one";

    // The whole folder cleaned away: a supervisor with a job makes its place again, lock included.
    const QString folder = QFileInfo(socket).absolutePath();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(socket) && QFileInfo::exists(LaunchProtocol::pidFilePath()); }));
    EXPECT_TRUE(row(label));
    EXPECT_EQ(supervisorPid(), supervisor);
    EXPECT_FALSE(supervisorGone()) << "its pid file is locked again";
}

// A supervisor without jobs whose folder was cleaned away (a removed temporary home, say) leaves instead of
// making it again; the next client starts one afresh.
TEST_F(LaunchdTest, ASupervisorWithoutJobsLeavesWhenItsFolderIsRemoved)
{
    ASSERT_EQ(ctl({QStringLiteral("list")}).status, 0);
    const pid_t supervisor = supervisorPid();
    ASSERT_TRUE(QDir(QFileInfo(LaunchProtocol::socketPath()).absolutePath()).removeRecursively());
    EXPECT_TRUE(waitUntil([&] { return !isAlive(supervisor); }));
    EXPECT_EQ(ctl({QStringLiteral("list")}).status, 0);
    EXPECT_NE(supervisorPid(), supervisor);
}

// A supervisor without jobs whose folder was replaced under it, lock included, leaves the place to whoever holds
// the new lock instead of serving beside it.
TEST_F(LaunchdTest, ASupervisorWithoutJobsLeavesWhenAnotherTookItsPlace)
{
    ASSERT_EQ(ctl({QStringLiteral("list")}).status, 0);
    const pid_t supervisor = supervisorPid();
    const QString folder = LaunchProtocol::folder();
    const QByteArray pidFile = QFile::encodeName(LaunchProtocol::pidFilePath());
    int lock = -1;
    // The supervisor looks at its place about once a second; should it look between the removal and the new
    // lock, it takes the place back, and the removal is repeated.
    for (int attempt = 0; attempt < 5 && lock < 0; ++attempt) {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        const int fd = ::open(pidFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            lock = fd;
        else if (fd >= 0)
            ::close(fd);
        if (lock < 0)
            pumpFor(200ms);
    }
    ASSERT_GE(lock, 0);
    EXPECT_TRUE(waitUntil([&] { return !isAlive(supervisor); }));
    ::close(lock);
    EXPECT_EQ(ctl({QStringLiteral("list")}).status, 0) << "a new supervisor takes the free place";
    EXPECT_NE(supervisorPid(), supervisor);
}

// A full connection table makes newcomers wait in the listen queue; they are not closed unanswered.
TEST_F(LaunchdTest, AtItsConnectionCapNewcomersWaitInsteadOfBeingDropped)
{
    ASSERT_EQ(ctl({QStringLiteral("list")}).status, 0);
    const QByteArray path = QFile::encodeName(LaunchProtocol::socketPath());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        held.push_back(fd);
    }
    QProcess late;
    late.start(Paths::launchctl(), {QStringLiteral("list")});
    ASSERT_TRUE(late.waitForStarted());
    pumpFor(1s);
    for (const int fd : held)
        ::close(fd);
    ASSERT_TRUE(late.waitForFinished(30'000));
    EXPECT_EQ(late.exitCode(), 0) << late.readAllStandardError().constData();
    EXPECT_TRUE(late.readAllStandardOutput().startsWith("PID\tStatus\tLabel\n"));
}

// A supervisor that accepts nothing at all (here: stopped, its listen queue filled) costs a client its
// deadline, not its life: the call ends with a failure instead of waiting in connect for ever, and the same
// supervisor serves again once it runs.
TEST_F(LaunchdTest, AClientOfAHungSupervisorGivesUpAtItsDeadline)
{
    ASSERT_EQ(ctl({QStringLiteral("list")}).status, 0);
    const pid_t supervisor = supervisorPid();
    const QByteArray path = QFile::encodeName(LaunchProtocol::socketPath());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ASSERT_EQ(::kill(supervisor, SIGSTOP), 0);
    std::vector<int> queued;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    const CtlRun hung = ctl({QStringLiteral("list")}, 90'000);
    ::kill(supervisor, SIGCONT);
    for (const int fd : queued)
        ::close(fd);
    EXPECT_EQ(hung.status, 1) << hung.err.toStdString();
    EXPECT_TRUE(hung.err.startsWith(QStringLiteral("launchctl: "))) << hung.err.toStdString();
    EXPECT_EQ(ctl({QStringLiteral("list")}).status, 0);
    EXPECT_EQ(supervisorPid(), supervisor);
}

// Labels that would forge or split rows of the list are refused; an exit timeout too large for the timer is held
// to a day, so it neither kills at once nor overflows.
TEST_F(LaunchdTest, ControlCharactersInLabelsAndHugeExitTimeOuts)
{
    for (const QString& label : {QStringLiteral("a\n4242\t0\tforged"), QStringLiteral("tab\tbed"), QStringLiteral("bell\a")}) {
        const CtlRun r = bootstrap(agent(label, {QStringLiteral("/bin/true")}));
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(r.err.contains(QStringLiteral("control character"))) << r.err.toStdString();
    }
    EXPECT_EQ(ctl({QStringLiteral("list")}).out, QStringLiteral("PID\tStatus\tLabel\n"));

    const QString label = QStringLiteral("huge.timeout");
    const QString work = dir(label);
    QVariantMap a = agent(label, shell(QStringLiteral("trap '' TERM; echo $$ > pid; while :; do sleep 0.1; done")));
    a.insert(QStringLiteral("WorkingDirectory"), work);
    a.insert(QStringLiteral("ExitTimeOut"), qint64(9223372036854775807LL));
    ASSERT_EQ(bootstrap(a).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !readFile(work + QStringLiteral("/pid")).isEmpty(); }));
    const pid_t pid = readFile(work + QStringLiteral("/pid")).trimmed().toInt();
    EXPECT_TRUE(ctl({QStringLiteral("print"), target(label)}).out.contains(QStringLiteral("exit timeout = 86400")));
    ASSERT_EQ(ctl({QStringLiteral("bootout"), target(label)}).status, 0);
    pumpFor(1500ms);
    EXPECT_TRUE(isAlive(pid)) << "not killed at once";
    EXPECT_TRUE(ctl({QStringLiteral("print"), target(label)}).out.contains(QStringLiteral("state = stopping")));
    ::kill(-pid, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !row(label); }));
}

// A kept-alive job whose program is missing retries at the throttle, and says why once, not at every retry.
TEST_F(LaunchdTest, AMissingKeptAliveProgramIsLoggedOnce)
{
    QVariantMap a = agent(QStringLiteral("missing.kept"), {QStringLiteral("/nonexistent/prog")});
    a.insert(QStringLiteral("KeepAlive"), true);
    ASSERT_EQ(bootstrap(a).status, 0);
    ASSERT_TRUE(waitUntil([&] {
        return ctl({QStringLiteral("print"), target(QStringLiteral("missing.kept"))}).out.contains(QStringLiteral("runs = 4"));
    }, 20s));
    EXPECT_EQ(readFile(LaunchProtocol::logPath()).count("cannot execute /nonexistent/prog"), 1) << readFile(LaunchProtocol::logPath()).constData();
}

} // namespace
