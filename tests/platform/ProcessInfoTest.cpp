/*
 * Compares what ProcessInfo reports about processes with facts the tests know on their own, from
 * system calls or from having started the process. Child supplies a live process with a known
 * program and folder and removes it at the end of the scope, also when an assertion leaves the
 * test early. A spawned child does not show its own program until it has executed it, so tests
 * wait on hasExecuted before asking for details. The zombie test uses a bare fork instead, because
 * it must decide itself when the process is reaped.
 */
#include "platform/proc/ProcessInfo.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the child gets the environment of this process.
extern char** environ;

namespace {

// A child of this test process, killed and reaped when the object goes.
class Child {
public:
    // Starts the program with the single argument 60, so it has to be sleep or a copy of it. The
    // path is used as given, without a search of PATH. An empty workingDirectory leaves the child
    // in the folder of this process.
    explicit Child(const QString& program, const QString& workingDirectory = {})
    {
        // These byte arrays must stay alive until the spawn returns, because argv and the file
        // actions are built from pointers into them.
        const QByteArray path = QFile::encodeName(program);
        const QByteArray seconds("60");
        char* argv[] = {const_cast<char*>(path.constData()), const_cast<char*>(seconds.constData()), nullptr};
        const QByteArray folder = QFile::encodeName(workingDirectory);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!folder.isEmpty())
            posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
        // posix_spawn returns an error number on failure and may leave the pid undefined, so it is
        // set back to -1 for the destructor and for pid().
        if (::posix_spawn(&m_pid, path.constData(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        // The guard matters because kill with pid -1 would signal every process this account may
        // signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            reap();
        }
    }
    // A copy would kill and reap the same pid a second time, when it might already belong to
    // another process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // Blocks until the child ends, starting again when a signal interrupts the wait, and returns
    // the raw wait status for WIFSIGNALED and its relatives. Clearing m_pid keeps the destructor
    // from signalling a pid that the system may have given away again.
    int reap()
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return status;
    }
    // True once the program has replaced the spawned copy of this process (its exe is the program's).
    bool hasExecuted(const QString& program) const
    {
        // The canonical form is needed because /bin is a link to /usr/bin on many systems.
        return ProcessInfo::executablePath(m_pid) == QFileInfo(program).canonicalFilePath();
    }

private:
    pid_t m_pid = -1;
};

// Joins both parts into one number since the epoch, so that it compares with the clock: 2 seconds
// and 500000 microseconds give 2500000.
qint64 microsecondsOf(const ProcessInfo::Identity& identity)
{
    return identity.startSeconds * 1'000'000 + identity.startMicroseconds;
}

// Reads the state letter without ProcessInfo, so the zombie test does not rely on the code it
// checks. The name in parentheses may itself contain a parenthesis, hence the search from the end:
// in "12 (a) b) S 1" the last one is at index 8 and the state at 10. Text without that shape gives
// '?'.
char procState(pid_t pid)
{
    const QByteArray stat = testing_support::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
}

} // namespace

TEST(ProcessInfo, IdentityOfSelfIsStableAndInThePast)
{
    const auto first = ProcessInfo::identity(::getpid());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->pid, ::getpid());
    EXPECT_EQ(ProcessInfo::identity(::getpid()), first);
    EXPECT_GE(first->startMicroseconds, 0);
    EXPECT_LT(first->startMicroseconds, 1'000'000);
    EXPECT_LE(microsecondsOf(*first), QDateTime::currentMSecsSinceEpoch() * 1000 + 1'000'000);
    EXPECT_TRUE(ProcessInfo::isAlive(::getpid()));
    EXPECT_EQ(ProcessInfo::parent(::getpid()), std::optional<pid_t>(::getppid()));
    EXPECT_EQ(ProcessInfo::workingDirectory(::getpid()), QDir::currentPath());
}

TEST(ProcessInfo, DescribesAChild)
{
    QTemporaryDir dir;
    // Taken before the spawn, while after is taken once the program runs, so the real start time
    // lies between the two.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() * 1000;
    // The folder is made canonical because the system reports a working directory with its links
    // resolved.
    Child child(QStringLiteral("/bin/sleep"), QFileInfo(dir.path()).canonicalFilePath());
    ASSERT_GT(child.pid(), 0);
    // Until the exec happens the child can still show the name and path of this test program.
    ASSERT_TRUE(testing_support::waitUntil([&] { return child.hasExecuted(QStringLiteral("/bin/sleep")); }));
    const qint64 after = QDateTime::currentMSecsSinceEpoch() * 1000;

    const auto identity = ProcessInfo::identity(child.pid());
    ASSERT_TRUE(identity.has_value());
    // The boot time is whole seconds and the start clock ticks are coarse: allow a second either side.
    EXPECT_GE(microsecondsOf(*identity), before - 1'000'000);
    EXPECT_LE(microsecondsOf(*identity), after + 1'000'000);
    EXPECT_NE(identity, ProcessInfo::identity(::getpid()));
    EXPECT_EQ(ProcessInfo::parent(child.pid()), std::optional<pid_t>(::getpid()));
    EXPECT_EQ(ProcessInfo::executablePath(child.pid()), QFileInfo(QStringLiteral("/bin/sleep")).canonicalFilePath());
    EXPECT_EQ(ProcessInfo::workingDirectory(child.pid()), QFileInfo(dir.path()).canonicalFilePath());
    EXPECT_EQ(ProcessInfo::commandName(child.pid()), QStringLiteral("sleep"));
    const auto children = ProcessInfo::children(::getpid());
    EXPECT_NE(std::find(children.begin(), children.end(), child.pid()), children.end());
    EXPECT_TRUE(ProcessInfo::children(child.pid()).empty());
}

TEST(ProcessInfo, ZombieAndReapedProcessesCountAsGone)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program, which would otherwise run or be printed twice.
    if (pid == 0)
        ::_exit(0);
    // The child stays a zombie from here on, because nothing has waited for it yet.
    ASSERT_TRUE(testing_support::waitUntil([&] { return procState(pid) == 'Z'; }));
    // The first round sees the zombie and ends by reaping it, and the second sees a pid without a
    // process. The second waitpid finds no child, and its result is not used.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "zombie" : "reaped");
        EXPECT_EQ(ProcessInfo::identity(pid), std::nullopt);
        EXPECT_FALSE(ProcessInfo::isAlive(pid));
        EXPECT_EQ(ProcessInfo::parent(pid), std::nullopt);
        EXPECT_FALSE(ProcessInfo::signalIfSame(ProcessInfo::Identity{pid, 0, 0}, SIGTERM));
        const auto children = ProcessInfo::children(::getpid());
        EXPECT_EQ(std::find(children.begin(), children.end(), pid), children.end());
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

TEST(ProcessInfo, CommandNamesWithBlanksAndParentheses)
{
    QTemporaryDir dir;
    // These names would mislead a parser that splits at blanks or stops at the first closing
    // parenthesis, or that takes part of the name for state letters and numbers. They also stay
    // within the 15 bytes that Linux keeps of a command name.
    for (const QString& name : {QStringLiteral("a) b"), QStringLiteral(") (x) 1 2 ("), QStringLiteral("S R Z")}) {
        SCOPED_TRACE(name.toStdString());
        const QString program = dir.filePath(name);
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
        ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        Child child(program);
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(testing_support::waitUntil([&] { return child.hasExecuted(program); }));
        EXPECT_EQ(ProcessInfo::commandName(child.pid()), name);
        EXPECT_EQ(ProcessInfo::parent(child.pid()), std::optional<pid_t>(::getpid()));
        EXPECT_TRUE(ProcessInfo::isAlive(child.pid()));
        const auto identity = ProcessInfo::identity(child.pid());
        ASSERT_TRUE(identity.has_value());
        // A child cannot start before its parent, so a misread start field is likely to show here.
        EXPECT_GE(identity->startSeconds, ProcessInfo::identity(::getpid())->startSeconds);
    }
}

TEST(ProcessInfo, SignalIfSameSignalsOnlyTheSameProcess)
{
    Child child(QStringLiteral("/bin/sleep"));
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(testing_support::waitUntil([&] { return child.hasExecuted(QStringLiteral("/bin/sleep")); }));
    const auto identity = ProcessInfo::identity(child.pid());
    ASSERT_TRUE(identity.has_value());

    // The same pid with another start time stands for a pid that was given to a new process. The
    // remainder keeps the microseconds in range: 995000 plus 10000 becomes 5000.
    const ProcessInfo::Identity others[] = {
        {identity->pid, identity->startSeconds - 1, identity->startMicroseconds},
        {identity->pid, identity->startSeconds, (identity->startMicroseconds + 10'000) % 1'000'000},
        {identity->pid, identity->startSeconds + 1, identity->startMicroseconds},
    };
    for (const auto& other : others) {
        EXPECT_FALSE(ProcessInfo::signalIfSame(other, SIGTERM));
        EXPECT_TRUE(ProcessInfo::isAlive(child.pid()));
    }
    EXPECT_TRUE(ProcessInfo::signalIfSame(*identity, SIGTERM));
    // Waits for the signal to take effect, so no polling is needed, and leaves the destructor
    // nothing to kill.
    const int status = child.reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
