#include "platform/fs/FileLock.h"
#include "platform/fs/FileSystem.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Mode = FileLock::Mode;

FileLock openLock(const QString& path)
{
    auto opened = FileLock::open(path);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? std::string() : opened.error().message().toStdString());
    return opened.ok() ? std::move(opened).value() : FileLock();
}

// util-linux flock(1) in non-blocking mode: exit 0 when it got the lock, 1 when another holder conflicts.
int flockTool(const QString& path, bool shared)
{
    QStringList args{QStringLiteral("-n")};
    if (shared)
        args << QStringLiteral("-s");
    args << path << QStringLiteral("true");
    QProcess tool;
    tool.start(QStringLiteral("flock"), args);
    if (!tool.waitForFinished(30'000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

void stopChild(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A plain fork+exec child that keeps running (posix_spawn closes nothing on its own). The call returns as
// soon as the kernel has swapped the child's memory, a moment before it closes the close-on-exec descriptors,
// so the child first reports through a pipe that it runs its new program.
pid_t spawnSleeper()
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    char shell[] = "sh";
    char command[] = "-c";
    char script[] = "echo ready; exec sleep 30";
    char* argv[] = {shell, command, script, nullptr};
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    char buffer[6] = {};
    ssize_t got = 0;
    while (spawned == 0 && got < 6) {
        const ssize_t n = ::read(pipeFds[0], buffer + got, sizeof buffer - static_cast<size_t>(got));
        if (n > 0)
            got += n;
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    if (spawned != 0)
        return -1;
    if (got != 6) {
        stopChild(pid);
        return -1;
    }
    return pid;
}

bool childIsRunning(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

} // namespace

TEST(FileLock, TwoDescriptorsOfOneProcessConflict)
{
    TempHome home;
    const QString path = home.file(QStringLiteral("two.lock"));
    const struct {
        Mode held;
        Mode wanted;
        bool granted;
    } cases[] = {
        {Mode::exclusive, Mode::exclusive, false},
        {Mode::exclusive, Mode::shared, false},
        {Mode::shared, Mode::exclusive, false},
        {Mode::shared, Mode::shared, true},
    };
    for (const auto& c : cases) {
        FileLock first = openLock(path);
        FileLock second = openLock(path);
        ASSERT_TRUE(first.tryLock(c.held).valueOr(false));
        auto attempt = second.tryLock(c.wanted);
        ASSERT_TRUE(attempt.ok());
        EXPECT_EQ(attempt.value(), c.granted) << int(c.held) << "/" << int(c.wanted);
        first.unlock();
        if (!c.granted) {
            EXPECT_TRUE(second.tryLock(c.wanted).valueOr(false));
            second.unlock();
        }
    }
    // The blocking form takes a free lock at once, and a moved lock keeps holding.
    FileLock holder = openLock(path);
    ASSERT_TRUE(holder.lock(Mode::exclusive).ok());
    FileLock moved = std::move(holder);
    EXPECT_FALSE(holder.isOpen());
    EXPECT_FALSE(openLock(path).tryLock(Mode::shared).valueOr(true));
    moved.close();
    EXPECT_TRUE(openLock(path).tryLock(Mode::exclusive).valueOr(false));
}

TEST(FileLock, ConflictsWithAnotherProcessAndStaysInPlace)
{
    TempHome home;
    const QString path = home.file(QStringLiteral("locks/operation.lock"));
    ASSERT_TRUE(FileSystem::ensureDirectory(home.file(QStringLiteral("locks"))).ok());
    {
        FileLock lock = openLock(path);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        ASSERT_TRUE(lock.tryLock(Mode::exclusive).valueOr(false));
        EXPECT_EQ(flockTool(path, false), 1);
        EXPECT_EQ(flockTool(path, true), 1);
        lock.unlock();
        EXPECT_EQ(flockTool(path, false), 0);

        ASSERT_TRUE(lock.tryLock(Mode::shared).valueOr(false));
        EXPECT_EQ(flockTool(path, true), 0);
        EXPECT_EQ(flockTool(path, false), 1);
    }
    // Gone out of scope: unlocked, and the file is still there for the next process to meet on.
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(flockTool(path, false), 0);

    EXPECT_FALSE(FileLock::open(home.file(QStringLiteral("missing/operation.lock"))).ok());
    FileLock never;
    EXPECT_FALSE(never.tryLock(Mode::exclusive).ok());
    EXPECT_FALSE(never.lock(Mode::exclusive).ok());
}

// A child started while the lock is held must not keep it: once this process closes its descriptor, the
// lock is free even though the child runs on. A descriptor opened without close-on-exec shows the failure
// this guards against.
TEST(FileLock, ChildStartedWhileHeldDoesNotKeepTheLock)
{
    TempHome home;
    const QString path = home.file(QStringLiteral("inherit.lock"));
    const QByteArray name = QFile::encodeName(path);

    for (const bool closeOnExec : {true, false}) {
        int rawFd = -1;
        FileLock lock;
        if (closeOnExec) {
            lock = openLock(path);
            ASSERT_TRUE(lock.tryLock(Mode::exclusive).valueOr(false));
        } else {
            rawFd = ::open(name.constData(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(rawFd, 0);
            ASSERT_EQ(::flock(rawFd, LOCK_EX | LOCK_NB), 0);
        }
        const pid_t child = spawnSleeper();
        ASSERT_GT(child, 0);
        if (closeOnExec)
            lock.close();
        else
            ::close(rawFd);

        FileLock other = openLock(path);
        EXPECT_EQ(other.tryLock(Mode::exclusive).valueOr(false), closeOnExec) << "close-on-exec " << closeOnExec;
        EXPECT_TRUE(childIsRunning(child));
        stopChild(child);
        // With the child gone the lock is free in both cases.
        EXPECT_TRUE(other.tryLock(Mode::exclusive).valueOr(false));
    }
}
