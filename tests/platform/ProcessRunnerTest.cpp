/*
 * Runs small system programs through ProcessRunner and compares the result with what they are
 * known to do. A table covers output, input, environment and exit status of runs that finish, and
 * separate tests cover full pipes, programs that cannot start, timeouts and leaked descriptors.
 * Several scripts print their own pid, which lets the test look in /proc or call waitpid
 * afterwards to see that nothing was left behind. The last tests cover detached processes, which
 * outlive the call and so are observed through their pid or the files they write.
 */
#include "platform/proc/ProcessInfo.h"
#include "platform/proc/ProcessRunner.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// One command with its options and the complete result expected from it. The label becomes part of
// the test name, so it must be unique and free of blanks and punctuation.
struct RunCase {
    const char* label;
    QString program;
    QStringList arguments;
    ProcessRunner::Options options;
    QByteArray standardOutput;
    QByteArray standardError;
    // Is -1 when a signal ended the program, in which case signal holds its number. Otherwise
    // signal is 0.
    int exitStatus;
    int signal;
};

ProcessRunner::Options withInput(const QByteArray& input)
{
    ProcessRunner::Options o;
    o.standardInput = input;
    return o;
}

ProcessRunner::Options merged()
{
    ProcessRunner::Options o;
    o.mergeStandardError = true;
    return o;
}

ProcessRunner::Options discarded()
{
    ProcessRunner::Options o;
    o.discardStandardError = true;
    return o;
}

// Also changes the environment of the test process itself, since a variable has to be present
// before its removal can be seen. This happens while the case table is built, not when the case
// runs, and the variable stays set afterwards.
ProcessRunner::Options withEnvironment()
{
    qputenv("ORVANE_RUNNER_TEST_UNSET", "present");
    ProcessRunner::Options o;
    o.environment.insert(QStringLiteral("ORVANE_RUNNER_TEST_ADDED"), QStringLiteral("a b"));
    o.environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    o.unsetEnvironment << QStringLiteral("ORVANE_RUNNER_TEST_UNSET");
    return o;
}

ProcessRunner::Options inFolder(const QString& folder)
{
    ProcessRunner::Options o;
    o.workingDirectory = folder;
    return o;
}

const QString sh = QStringLiteral("/bin/sh");

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

class ProcessRunnerRun : public ::testing::TestWithParam<RunCase> {};

} // namespace

TEST_P(ProcessRunnerRun, ReportsOutputAndStatusExactly)
{
    const RunCase& c = GetParam();
    const ProcessRunner::Outcome outcome = ProcessRunner::run(c.program, c.arguments, c.options);
    ASSERT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.standardOutput, c.standardOutput);
    EXPECT_EQ(outcome.standardError, c.standardError);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    EXPECT_EQ(outcome.terminatingSignal, c.signal);
    // A non-zero exit still counts as normal: the case that exits with 3 expects true here, and
    // the one ended by SIGTERM expects false.
    EXPECT_EQ(outcome.exitedNormally(), c.signal == 0);
}

// Byte arrays with a NUL need an explicit length, as the literal would otherwise end there: the
// first expected output is 8 bytes long. In the environment case ${NAME-gone} prints "gone" for an
// unset variable but not for an empty one, so setting it to empty would fail. The last case offers
// 4 MiB to a child that reads nothing. That is more than a pipe normally holds, so the runner has
// to survive writing to a closed pipe.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessRunnerRun,
    ::testing::Values(
        // Output is handed back raw: no trimming, no decoding, NUL bytes kept.
        RunCase{"rawBytes", "/usr/bin/printf", {"  a\\n\\0b \\n"}, {}, QByteArray("  a\n\0b \n", 8), "", 0, 0},
        RunCase{"separateStreams", sh, {"-c", "echo out; echo err >&2; exit 3"}, {}, "out\n", "err\n", 3, 0},
        RunCase{"mergedStreams", sh, {"-c", "echo out; echo err >&2"}, merged(), "out\nerr\n", "", 0, 0},
        RunCase{"discardedErrors", sh, {"-c", "echo out; echo err >&2"}, discarded(), "out\n", "", 0, 0},
        RunCase{"standardInput", "/bin/cat", {}, withInput(QByteArray("x\0y\n", 4)), QByteArray("x\0y\n", 4), "", 0, 0},
        RunCase{"noInputIsDevNull", sh, {"-c", "cat; echo end"}, {}, "end\n", "", 0, 0},
        RunCase{"argumentsAreNotShellWords", "/usr/bin/printf", {"%s|", "a b", "$HOME", ";ls"}, {}, "a b|$HOME|;ls|", "", 0, 0},
        RunCase{"environment", sh, {"-c", "echo \"$ORVANE_RUNNER_TEST_ADDED|${ORVANE_RUNNER_TEST_UNSET-gone}\""},
                withEnvironment(), "a b|gone\n", "", 0, 0},
        RunCase{"workingDirectory", "/bin/pwd", {}, inFolder("/usr/share"), "/usr/share\n", "", 0, 0},
        RunCase{"killedBySignal", sh, {"-c", "echo before; kill -TERM $$; echo after"}, {}, "before\n", "", -1, SIGTERM},
        RunCase{"childClosesInputEarly", sh, {"-c", "exit 0"}, withInput(QByteArray(4 << 20, 'i')), "", "", 0, 0}),
    [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.label); });

TEST(ProcessRunner, ReadsBothFullPipesTogether)
{
    // The child fills stderr before writing a byte of stdout: reading one pipe to its end first would hang.
    ProcessRunner::Options options;
    options.timeout = 120s;   // only a safety net so a regression fails instead of hanging the suite
    // Each stream gets 1048576 bytes, well above the usual 64 KiB of a pipe, so the child blocks
    // unless the runner keeps emptying stderr while it waits for stdout.
    const auto outcome = ProcessRunner::run(
        sh, {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"}, options);
    ASSERT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError.size(), 1 << 20);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text. The size
    // check before it reports the useful number.
    EXPECT_TRUE(outcome.standardError == QByteArray(1 << 20, 'e'));
    EXPECT_EQ(outcome.standardOutput.size(), 1 << 20);
    EXPECT_TRUE(outcome.standardOutput == QByteArray(1 << 20, 'o'));
}

TEST(ProcessRunner, ProgramThatCannotBeRunIsNotStarted)
{
    QTemporaryDir dir;
    const QString notExecutable = dir.filePath(QStringLiteral("script"));
    testing_support::writeFile(notExecutable, "#!/bin/sh\necho hi\n");
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QDir().mkpath(folder);
    // Paired with /bin/true, which can run, so the missing folder is the one reason for that case
    // to fail.
    ProcessRunner::Options missingFolder;
    missingFolder.workingDirectory = dir.filePath(QStringLiteral("missing"));
    // Covers a missing path, a name not on PATH, a file without execute permission, a folder, a
    // missing working directory and an empty program name. In these cases started must be false,
    // which sets them apart from a program that ran and returned an error.
    const struct {
        QString program;
        ProcessRunner::Options options;
    } cases[] = {
        {QStringLiteral("/nonexistent/program"), {}},
        {QStringLiteral("orvane-no-such-program-on-path"), {}},
        {notExecutable, {}},
        {folder, {}},
        {QStringLiteral("/bin/true"), missingFolder},
        {QString(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        const auto outcome = ProcessRunner::run(c.program, {}, c.options);
        EXPECT_FALSE(outcome.started);
        EXPECT_FALSE(outcome.exitedNormally());
        EXPECT_TRUE(outcome.standardOutput.isEmpty());
    }
}

TEST(ProcessRunner, ProgramFoundOnPath)
{
    // A name without a slash is looked up on PATH, unlike the full paths used in the other runs.
    const auto outcome = ProcessRunner::run(QStringLiteral("echo"), {"found"});
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.standardOutput, "found\n");
}

TEST(ProcessRunner, TimeoutKillsTheChildAndItIsReaped)
{
    ProcessRunner::Options options;
    options.timeout = 300ms;
    // The exec makes sleep take over the shell's process, so the printed pid is that of the
    // process the timeout kills. Without it sleep could be a child of the shell and survive. The
    // pid printed before the timeout must still be handed back.
    const auto outcome = ProcessRunner::run(sh, {"-c", "echo $$; exec sleep 60"}, options);
    ASSERT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.terminatingSignal, SIGKILL);
    EXPECT_FALSE(outcome.exitedNormally());
    // toInt gives 0 for text that is not a number, so the next assertion also catches missing
    // output.
    const pid_t child = pid_t(outcome.standardOutput.trimmed().toInt());
    ASSERT_GT(child, 0);
    // Neither running nor a zombie: /proc has no entry for it any more.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(child)));
}

TEST(ProcessRunner, EveryChildIsReaped)
{
    // The scripts end normally, with an error, by a signal, and with stdout closed 0.2 seconds
    // before the exit. The last shows that the end of the output must not be taken for the end of
    // the process.
    const struct {
        QString script;
    } cases[] = {{"echo $$"}, {"echo $$; exit 9"}, {"echo $$; kill -KILL $$"}, {"echo $$; exec 1>&-; sleep 0.2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.toStdString());
        const auto outcome = ProcessRunner::run(sh, {"-c", c.script});
        ASSERT_TRUE(outcome.started);
        const pid_t child = pid_t(outcome.standardOutput.trimmed().toInt());
        ASSERT_GT(child, 0);
        EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(child)));
        int status = 0;
        // The result -1 means that this pid is no longer a child to wait for, while 0 would mean
        // it is still running.
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1);
    }
}

TEST(ProcessRunner, DescriptorsOpenedWithoutCloseOnExecDoNotReachTheChild)
{
    const int leaked = ::open("/dev/null", O_RDONLY);   // deliberately without O_CLOEXEC
    // Anything below 3 would be a standard stream, which the child is meant to have.
    ASSERT_GE(leaked, 3);
    // F_DUPFD picks the lowest free number from 200 up and leaves close-on-exec off, so a runner
    // that closes just the first few descriptors would fail here.
    const int leakedHigh = ::fcntl(leaked, F_DUPFD, 200);
    ASSERT_GE(leakedHigh, 200);
    const auto outcome = ProcessRunner::run(sh, {"-c", "ls /proc/$$/fd"});
    ::close(leaked);
    ::close(leakedHigh);
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.standardOutput, "0\n1\n2\n");
}

TEST(ProcessRunner, SpawnDetachedStartsALiveProcessInItsOwnSessionThatIsNotOurChild)
{
    const pid_t pid = ProcessRunner::spawnDetached(QStringLiteral("/bin/sleep"), {"60"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessInfo::isAlive(pid));
    // A session of its own keeps the process from being hit when the terminal of the caller goes
    // away.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_NE(ProcessInfo::parent(pid), std::optional<pid_t>(::getpid()));
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    // Saved at once because the assertions that follow may change errno.
    const int waitError = errno;
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(waitError, ECHILD);
    // The intermediate process was reaped: no child of ours is left behind, not even a zombie.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    ::kill(pid, SIGKILL);
}

TEST(ProcessRunner, SpawnDetachedAppendsToLogFiles)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.log"));
    const QString err = dir.filePath(QStringLiteral("err.log"));
    // Existing content makes the difference visible between appending and truncating. The other
    // log does not exist yet, so its creation and mode are tested as well.
    testing_support::writeFile(out, "earlier\n");
    ProcessRunner::Options options;
    options.workingDirectory = dir.path();
    options.environment.insert(QStringLiteral("ORVANE_DETACHED"), QStringLiteral("v"));
    // The marker comes last, so once it exists both log lines have been written. Waiting for it is
    // necessary because spawnDetached does not wait for the script to finish.
    const pid_t pid = ProcessRunner::spawnDetached(sh, {"-c", "echo \"$ORVANE_DETACHED\"; pwd >&2; echo done > marker"},
                                                   options, out, err);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing_support::waitUntil([&] { return QFile::exists(dir.filePath(QStringLiteral("marker"))); }));
    EXPECT_EQ(testing_support::readFile(out), "earlier\nv\n");
    EXPECT_EQ(testing_support::readFile(err), dir.path().toUtf8() + "\n");
    // The umask can be read just by setting it, so it is cleared for a moment and put back by the
    // next call.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(err).constData(), &st), 0);
    // The new log is expected to respect the umask: 022 gives 0644 and 077 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask);
}

// A failure to start has to reach the caller as -1, although the program would run in a process
// that is not its child. An unusable working directory counts as such a failure, even for a
// program that exists.
TEST(ProcessRunner, SpawnDetachedOfAMissingProgramFails)
{
    EXPECT_EQ(ProcessRunner::spawnDetached(QStringLiteral("/nonexistent/program"), {}), -1);
    ProcessRunner::Options missingFolder;
    missingFolder.workingDirectory = QStringLiteral("/nonexistent/folder");
    EXPECT_EQ(ProcessRunner::spawnDetached(QStringLiteral("/bin/true"), {}, missingFolder), -1);
}
