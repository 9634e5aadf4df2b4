/*
 * Checks how lock files, starting markers and launchctl's job list combine into a server's status,
 * and which notifications follow. The tests take real flock locks on files named after the
 * record's id, then ask operationStatus, pendingAction and liveStatus what they see; a held
 * operation lock overrules what job and process would say. A fake launchctl script supplies the
 * job list and logs its calls, so the readiness watcher's looks can be counted. The notification
 * fixture listens through a centre of its own, and a sentinel post tells it when earlier posts
 * have arrived.
 */
#include "control/SystemService.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "records/EngineModel.h"
#include "records/Logger.h"
#include "tests/control/TestRedisServer.h"
#include "records/NotificationService.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

const std::optional<QString> none;

void writeScript(const QString& path, const QByteArray& body)
{
    writeFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A launchctl whose "list" prints the file "<script>.jobs" (absent: no jobs) and notes each call in "<script>.calls".
QString installFakeLaunchctl(TempHome& home)
{
    // $0 is the script's own path, which puts the two side files next to it. Arguments are joined
    // by $*, so one call adds one line, which callCount relies on. The closing exit 0 is needed
    // because the check for a missing jobs file would otherwise end the script with status 1.
    const QString fake = home.file(QStringLiteral("launchctl"));
    writeScript(fake, "echo \"$*\" >> \"$0.calls\"\n"
                      "printf 'PID\\tStatus\\tLabel\\n'\n"
                      "[ -f \"$0.jobs\" ] && cat \"$0.jobs\"\n"
                      "exit 0\n");
    home.setEnv("ORVANE_LAUNCHCTL", fake);
    return fake;
}

int callCount(const QString& fakeLaunchctl)
{
    return static_cast<int>(readFile(fakeLaunchctl + QStringLiteral(".calls")).count('\n'));
}

QString operationsFolder(const TempHome& home)
{
    const QString folder = SystemService::appSupportURL(SystemService::operationsFolder).value_or(QString());
    EXPECT_TRUE(folder.startsWith(home.path() + QLatin1Char('/'))) << "inside the test's own home";
    return folder;
}

EngineModel recordWithId(const QString& id, const QString& type = QStringLiteral("MySQL"))
{
    EngineModel record;
    record.id = id;
    record.type = type;
    return record;
}

// An exclusive lock held by this process on a descriptor of its own, with the given content.
class HeldLock {
public:
    HeldLock(const EngineModel& record, bool pending, const QByteArray& content)
        : m_fd(SystemService::openOperationLock(record, pending))
    {
        // The lock comes before the file is emptied and written, so another holder's byte isn't
        // touched. LOCK_NB makes a taken lock show up as ok() being false instead of a hang.
        m_locked = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
        if (m_locked && ::ftruncate(m_fd, 0) == 0 && !content.isEmpty())
            m_written = ::pwrite(m_fd, content.constData(), static_cast<size_t>(content.size()), 0) == content.size();
        else
            m_written = m_locked;
    }
    // There is no separate unlock: closing the last descriptor of the opened file is what ends a
    // flock lock.
    ~HeldLock() { release(); }
    // Two objects with one descriptor would close it twice, so copies are ruled out.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool ok() const { return m_locked && m_written; }
    int fd() const { return m_fd; }
    // Hands the descriptor over with its lock still held. Setting m_fd to -1 leaves the closing to
    // the caller, and the destructor then does nothing.
    int take()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    bool m_locked = false;
    bool m_written = false;
};

// Starts a program and returns its pid, or -1 if it can't be started. The first argument must be a
// full path, as posix_spawn doesn't search PATH.
pid_t spawn(const std::vector<QByteArray>& arguments)
{
    std::vector<char*> argv;
    for (const QByteArray& a : arguments)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Waiting after the kill reaps the child; until then its pid would live on as a zombie.
void endChild(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(SystemServiceLocks, LockFilesAreNamedByTheDigestOfTheUtf8Id)
{
    TempHome home;
    struct Case {
        const char* name;
        QString id;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"empty id", QString(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"a UUID", QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
         "4ce2fd613784683058d98db0456ce08ed6ec20cbc450c97353f6733c1fca0768"},
        // Hashed as Latin-1 or UTF-16 this would give another name.
        {"outside ASCII", QStringLiteral("Café-データ"), "19ac4975e38b09942fe2c1981d0ca86c30f7a4fe54d1dd1f02d43e0a12a45de7"},
    };
    // base is the operation lock's own path. The pending lock and the starting marker add .pending
    // and .starting to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString base = operationsFolder(home) + QLatin1Char('/') + QLatin1String(c.digest);
        const EngineModel record = recordWithId(c.id);
        EXPECT_EQ(SystemService::startingMarkerURL(record), base + QStringLiteral(".starting"));

        for (const bool pending : {false, true}) {
            const QString path = base + (pending ? QStringLiteral(".pending") : QString());
            const int fd = SystemService::openOperationLock(record, pending);
            ASSERT_GE(fd, 0);
            struct stat byDescriptor {};
            struct stat byName {};
            ASSERT_EQ(::fstat(fd, &byDescriptor), 0);
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &byName), 0);
            EXPECT_EQ(byDescriptor.st_ino, byName.st_ino) << "the descriptor is the file of that name";
            // Read and write for the owner and nothing else; the mask removes the file type from
            // the mode.
            EXPECT_EQ(byName.st_mode & 07777, 0600u);
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
            // Without close-on-exec a program started under the lock would inherit the descriptor
            // and could keep the lock after the operation has ended.
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            ::close(fd);
            EXPECT_TRUE(QFileInfo::exists(path)) << "lock files stay in place";
        }
        // Another record of the same id meets on the same files.
        EngineModel other = recordWithId(c.id, QStringLiteral("Redis"));
        // Type and name differ while the paths agree, so neither enters them.
        other.name = QStringLiteral("other");
        EXPECT_EQ(SystemService::startingMarkerURL(other), SystemService::startingMarkerURL(record));
    }
}

TEST(SystemServiceLocks, AHeldLockReadsItsByteAndAFreeOneReadsNothing)
{
    TempHome home;
    const EngineModel record = recordWithId(QStringLiteral("locks-table"));
    struct Case {
        bool pending;
        QByteArray content;
        std::optional<QString> held;  // what the query answers while another descriptor holds the lock
    };
    // The first byte decides, as the two-byte case shows. For the operation lock 1 is starting, 2
    // is stopping, and the other byte or an empty file is working; for the pending lock 2 is
    // delete and the rest is edit.
    const std::vector<Case> cases = {
        {false, "\x01", QStringLiteral("starting")},
        {false, "\x02", QStringLiteral("stopping")},
        {false, "\x07", QStringLiteral("working")},
        {false, "", QStringLiteral("working")},
        {false, "\x02\x01", QStringLiteral("stopping")},
        {true, "\x01", QStringLiteral("edit")},
        {true, "\x02", QStringLiteral("delete")},
        {true, "\x07", QStringLiteral("edit")},
        {true, "", QStringLiteral("edit")},
    };
    const auto query = [&](bool pending) {
        return pending ? SystemService::pendingAction(record) : SystemService::operationStatus(record);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pending ? "pending " : "operation ") + c.content.toHex().constData());
        {
            // The lock lives to the end of the inner block; the checks after that meet a free
            // file.
            HeldLock lock(record, c.pending, c.content);
            ASSERT_TRUE(lock.ok());
            EXPECT_EQ(query(c.pending), c.held);
            EXPECT_EQ(query(!c.pending), none) << "the other lock is free";
            if (!c.pending) {
                EXPECT_EQ(SystemService::liveStatus(record), *c.held) << "a running operation decides";
            }
            // A second descriptor of this very process is refused as another process would be.
            const int second = SystemService::openOperationLock(record, c.pending);
            // flock ties a lock to one opening of the file, not to the process, which is why a
            // second open conflicts even here.
            ASSERT_GE(second, 0);
            EXPECT_NE(::flock(second, LOCK_EX | LOCK_NB), 0);
            EXPECT_EQ(errno, EWOULDBLOCK);
            ::close(second);
            EXPECT_EQ(query(c.pending), c.held) << "the query dropped its own descriptor";
        }
        // The same byte left in a free file means nothing.
        const int fd = SystemService::openOperationLock(record, c.pending);
        ASSERT_GE(fd, 0);
        // Written without a lock, as an ended operation may leave it; the status must come from
        // the lock and not from the byte.
        ASSERT_EQ(::pwrite(fd, c.content.constData(), static_cast<size_t>(c.content.size()), 0), c.content.size());
        ::close(fd);
        EXPECT_EQ(query(c.pending), none);
        EXPECT_EQ(SystemService::liveStatus(record), QStringLiteral("stopped"));
    }

    // Held by another process, which wrote its byte through its own descriptor.
    const QByteArray path = QFile::encodeName(operationsFolder(home) + QLatin1Char('/')
                                              + QFileInfo(*SystemService::startingMarkerURL(record)).completeBaseName());
    // The path arrives as $0. 9<> opens the file without emptying it, and exec turns the shell
    // into sleep under the same pid, with descriptor 9 still open, so killing that pid ends the
    // lock.
    const pid_t holder = spawn({"/bin/sh", "-c", "exec 9<>\"$0\" && flock -x 9 && printf '\\002' >&9 && exec sleep 1000",
                                path});
    ASSERT_GT(holder, 0);
    // The query can run before the child has its lock, or between the lock and the byte, when it
    // reads as working; hence the waiting.
    EXPECT_TRUE(waitUntil([&] { return SystemService::operationStatus(record) == QStringLiteral("stopping"); }));
    endChild(holder);
    // The kernel may drop a killed process's last file reference, and with it the lock, just after the parent
    // has reaped it.
    EXPECT_TRUE(waitUntil([&] { return SystemService::operationStatus(record) == none; }, std::chrono::seconds(2)))
        << "the lock went with its process";
}

TEST(SystemServiceLocks, AChildStartedWhileALockIsHeldDoesNotKeepIt)
{
    TempHome home;
    const EngineModel record = recordWithId(QStringLiteral("cloexec"));
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "pending" : "operation");
        HeldLock lock(record, pending, "\x01");
        ASSERT_TRUE(lock.ok());
        // The child reports once it runs its own program: the kernel may let a spawn return before the exec has
        // closed the inherited descriptors.
        const QString ready = home.file(QStringLiteral("ready"));
        // The file from the first round would otherwise let the second go on before its child has
        // run.
        QFile::remove(ready);
        const pid_t child = spawn({"/bin/sh", "-c", "echo ready > \"$0\" && exec sleep 1000", QFile::encodeName(ready)});
        ASSERT_GT(child, 0);
        ASSERT_TRUE(waitUntil([&] { return readFile(ready) == "ready\n"; }));
        lock.release();
        // The child is still asleep here, so a descriptor it had inherited would keep the lock
        // held.
        EXPECT_EQ(pending ? SystemService::pendingAction(record) : SystemService::operationStatus(record), none);
        const int again = SystemService::openOperationLock(record, pending);
        ASSERT_GE(again, 0);
        EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the child holds no copy of the descriptor";
        ::close(again);
        endChild(child);
    }
}

TEST(SystemServiceLocks, LockFilesThatCannotBeHadReadAsIdle)
{
    TempHome home;
    const EngineModel record = recordWithId(QStringLiteral("nowhere"));

    // A folder where the operation lock belongs.
    const QString blocked = operationsFolder(home) + QLatin1Char('/')
                            + QFileInfo(*SystemService::startingMarkerURL(record)).completeBaseName();
    // A folder can't be opened for writing, so no lock can be had under this name.
    ASSERT_TRUE(QDir().mkpath(blocked));
    EXPECT_EQ(SystemService::openOperationLock(record, false), -1);
    EXPECT_EQ(SystemService::operationStatus(record), none);
    EXPECT_EQ(SystemService::liveStatus(record), QStringLiteral("stopped"));
    EXPECT_GE(SystemService::openOperationLock(record, true), 0) << "only the blocked file is affected";

    SystemService::Hooks hooks;
    // With no support folder there is no path for locks or marker, and the queries answer as for
    // an idle server.
    hooks.appSupportURL = [](const QString&) { return std::optional<QString>(); };
    SystemService::setHooks(hooks);
    EXPECT_EQ(SystemService::openOperationLock(record, false), -1);
    EXPECT_EQ(SystemService::openOperationLock(record, true), -1);
    EXPECT_EQ(SystemService::pendingAction(record), none);
    EXPECT_EQ(SystemService::operationStatus(record), none);
    EXPECT_EQ(SystemService::startingMarkerURL(record), none);
    EXPECT_FALSE(SystemService::isStillStarting(record, true));
    EXPECT_EQ(SystemService::liveStatus(record), QStringLiteral("stopped"));
    // The hooks would otherwise stay in place for tests that follow in the same process.
    SystemService::resetHooks();
}

TEST(SystemServiceLocks, TheStartingMarkerFollowsTheJobAndItsPort)
{
    TempHome home;
    const QString launchctl = installFakeLaunchctl(home);
    EngineModel record = recordWithId(QStringLiteral("marker"));
    record.dbPath = home.file(QStringLiteral("data"));
    QDir().mkpath(record.dbPath);
    const QString label = QStringLiteral("com.vostral.Orvane.mysqld-marker");
    const QString marker = *SystemService::startingMarkerURL(record);

    // This socket stays open throughout the test, so a job listed with the test's own pid counts
    // as listening on port.
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(listening.serverPort());
    // Opening and closing a socket yields a port number on which nothing listens.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString silentPort = QString::number(closed.serverPort());
    closed.close();
    const QByteArray me = QByteArray::number(::getpid());
    const QString pidFile = home.file(QStringLiteral("server.pid"));

    struct Case {
        const char* name;
        std::optional<QByteArray> marker;  // nothing: no marker
        QByteArray jobs;                   // the job list below the header
        bool running;
        QString port;
        std::optional<QByteArray> pidFile;  // nothing: no such file
        bool stillStarting;
        bool markerKept;
    };
    // A marker holds the job's label on its first line and, where there is one, the path of the
    // server's pid file on the second.
    const QByteArray bare = label.toUtf8() + "\n";
    const QByteArray withPidFile = bare + pidFile.toUtf8();
    // The columns are pid, last exit status and label, separated by tabs; a dash stands for a job
    // without a process.
    const QByteArray listed = me + "\t0\t" + label.toUtf8() + "\n";
    const QByteArray idle = "-\t0\t" + label.toUtf8() + "\n";
    // With a bare marker the job's pid is checked; with a pid file in the marker, that file's pid
    // is checked instead. So an idle job counts as started if the pid file names the listener,
    // while a listening job still counts as starting if the pid file can't be read. When the
    // answer is no, the marker goes, except one that isn't UTF-8, which is ignored and kept. The
    // label must match whole: mysqld-marker0 is another job.
    const std::vector<Case> cases = {
        {"no marker", std::nullopt, listed, true, port, std::nullopt, false, false},
        {"job gone, not running", bare, "", false, port, std::nullopt, false, false},
        {"job without process, not running", bare, idle, false, port, std::nullopt, false, false},
        {"job gone, still running", bare, "", true, port, std::nullopt, true, true},
        {"job listens", bare, listed, false, port, std::nullopt, false, false},
        {"job does not listen yet", bare, listed, true, silentPort, std::nullopt, true, true},
        {"port empty", bare, listed, true, QString(), std::nullopt, true, true},
        {"port with a sign", bare, listed, true, QLatin1Char('+') + port, std::nullopt, false, false},
        {"port not a number", bare, listed, true, port + QLatin1Char('x'), std::nullopt, true, true},
        {"job pid 1", bare, "1\t0\t" + label.toUtf8() + "\n", true, port, std::nullopt, true, true},
        {"job listed without process, running", bare, idle, true, port, std::nullopt, true, true},
        {"job only inside a longer label", bare, me + "\t0\t" + label.toUtf8() + "0\n", false, port, std::nullopt,
         false, false},
        {"pid file listens", withPidFile, idle, true, port, " \n" + me + "\n\n", false, false},
        {"pid file unreadable", withPidFile, listed, true, port, std::nullopt, true, true},
        {"pid file names no number", withPidFile, listed, true, port, "pid\n", true, true},
        {"pid file of a non-listener", withPidFile, listed, true, port, "2\n", true, true},
        {"marker not UTF-8", QByteArray("\xff\xfe\n"), listed, true, port, std::nullopt, false, true},
    };
    // Removing the marker first covers the cases that have none, where the round before may have
    // left one.
    const auto stage = [&](const std::optional<QByteArray>& content, const QByteArray& jobs) {
        QFile::remove(marker);
        if (content)
            writeFile(marker, *content);
        writeFile(launchctl + QStringLiteral(".jobs"), jobs);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage(c.marker, c.jobs);
        QFile::remove(pidFile);
        if (c.pidFile)
            writeFile(pidFile, *c.pidFile);
        record.port = c.port;
        // Asked before the marker is looked for, as this call is what removes a marker that has
        // served its purpose.
        EXPECT_EQ(SystemService::isStillStarting(record, c.running), c.stillStarting);
        EXPECT_EQ(QFileInfo::exists(marker), c.markerKept);
    }

    // The live status of a marked server, with its process found through the pid file in its data folder.
    const QString binaries = home.file(QStringLiteral("shared/mysql/8.0.36"));
    QDir().mkpath(binaries + QStringLiteral("/bin"));
    // A copy of sleep under the server's name and path gives a live process that passes for mysqld
    // but listens nowhere.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), binaries + QStringLiteral("/bin/mysqld")));
    QFile::setPermissions(binaries + QStringLiteral("/bin/mysqld"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    record.binaries = binaries;
    const pid_t server = spawn({QFile::encodeName(binaries + QStringLiteral("/bin/mysqld")), "1000"});
    ASSERT_GT(server, 0);
    const QString serverPidFile = record.dbPath + QStringLiteral("/mysql.pid");
    const QByteArray serverJob = QByteArray::number(server) + "\t0\t" + label.toUtf8() + "\n";
    struct LiveCase {
        const char* name;
        std::optional<QByteArray> marker;
        QByteArray jobs;
        QByteArray pidFile;
        QString status;
        bool markerKept;
    };
    // A live process with a marker is unready, and the same process without one is started
    // although its port is silent. In the last case neither job nor pid file leads to a process,
    // so the server is stopped and the marker goes.
    const std::vector<LiveCase> live = {
        {"marked and not listening", bare, serverJob, QByteArray::number(server), QStringLiteral("unready"), true},
        {"not marked", std::nullopt, serverJob, QByteArray::number(server), QStringLiteral("started"), false},
        // The pid file names a process that has gone while the job waits for a restart.
        {"marked, job idle, no process", bare + serverPidFile.toUtf8(), idle, "999999999", QStringLiteral("stopped"),
         false},
    };
    for (const LiveCase& c : live) {
        SCOPED_TRACE(c.name);
        stage(c.marker, c.jobs);
        writeFile(serverPidFile, c.pidFile);
        record.port = silentPort;
        EXPECT_EQ(SystemService::liveStatus(record), c.status);
        EXPECT_EQ(QFileInfo::exists(marker), c.markerKept);
    }
    endChild(server);
}

TEST(SystemServiceLocks, RedisLiveStatusAsksTheServerItself)
{
    TempHome home;
    const QString launchctl = installFakeLaunchctl(home);
    const TestRedisServer open(home.file(QString()));
    // A server that demands a password answers PING with an error; the case below expects that to
    // count as an answer.
    const TestRedisServer locked(home.file(QString()), {QStringLiteral("--requirepass"), QStringLiteral("sesame")});
    ASSERT_TRUE(waitUntil([&] { return open.listening() && locked.listening(); }));

    EngineModel record = recordWithId(QStringLiteral("cache"), QStringLiteral("Redis"));
    record.dbPath = home.file(QStringLiteral("redis-data"));
    record.binaries = QStringLiteral("/usr/bin");
    const QString label = QStringLiteral("com.vostral.Orvane.redis-server-cache");
    // The job's process is the shell wrapper, not the server, whose pid comes from redis.pid.
    const QByteArray wrapperJob = "4242\t0\t" + label.toUtf8() + "\n";
    struct Case {
        const char* name;
        QByteArray pidFile;
        int port;
        bool agentPlist;
        QByteArray jobs;
        QByteArray operationByte;  // empty: no operation runs
        QString status;
    };
    // In the third case the port does answer, but through the other server, so the pid and the
    // port have to belong together. With no live pid in redis.pid a listed wrapper process still
    // makes the server unready, though just if its agent file exists. A running stop overrules a
    // server that answers.
    const std::vector<Case> cases = {
        {"answers PING", QByteArray::number(open.pid()), open.port(), true, wrapperJob, {}, QStringLiteral("started")},
        {"asks for a password", QByteArray::number(locked.pid()) + "\n", locked.port(), true, wrapperJob, {},
         QStringLiteral("started")},
        {"runs, but not on its port", QByteArray::number(open.pid()), locked.port(), true, wrapperJob, {},
         QStringLiteral("unready")},
        {"wrapper runs, no live pid", "999999999", open.port(), true, wrapperJob, {}, QStringLiteral("unready")},
        {"wrapper job without process", "999999999", open.port(), true, "-\t0\t" + label.toUtf8() + "\n", {},
         QStringLiteral("stopped")},
        {"job listed but no agent file", "999999999", open.port(), false, wrapperJob, {}, QStringLiteral("stopped")},
        {"a stop runs", QByteArray::number(open.pid()), open.port(), true, wrapperJob, "\x02", QStringLiteral("stopping")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(record.dbPath + QStringLiteral("/redis.pid"), c.pidFile);
        record.port = QString::number(c.port);
        const QString plist = record.dbPath + QLatin1Char('/') + label + QStringLiteral(".plist");
        // The case without an agent file must not find the one from the round before.
        QFile::remove(plist);
        if (c.agentPlist)
            writeFile(plist, "<plist/>");
        writeFile(launchctl + QStringLiteral(".jobs"), c.jobs);
        // Declared inside the loop so that the lock is dropped before the next case.
        std::unique_ptr<HeldLock> operation;
        if (!c.operationByte.isEmpty()) {
            operation = std::make_unique<HeldLock>(record, false, c.operationByte);
            ASSERT_TRUE(operation->ok());
        }
        EXPECT_EQ(SystemService::liveStatus(record), c.status);
    }
}

// The watcher and the release post to every process of the account. The fixture listens through a centre of
// its own, bound in this test's home, as another process would.
class SystemServiceLockNotifications : public ::testing::Test {
protected:
    // Statuses and the sentinel are heard through the fixture's own centre, updateEngine through
    // the default centre of this process, where the thread of delivery is checked as well.
    void SetUp() override
    {
        m_statusToken = m_center.addObserver(
            QString(NotificationService::engineStatusChanged), [this](const Notification& n) { m_statuses.push_back(n); });
        m_sentinelToken = m_center.addObserver(
            QStringLiteral("LocksTestSentinel"), [this](const Notification&) { m_sentinels.fetch_add(1); });
        m_updateToken = NotificationCenter::defaultCenter().addObserver(
            QString(NotificationService::updateEngine), [this](const Notification&) {
                m_updates.fetch_add(1);
                if (!dispatch::isMainThread())
                    m_updatesOffMain.fetch_add(1);
            });
    }
    // The callbacks hold this, and the default centre outlives the fixture, so the observers have
    // to go first.
    void TearDown() override
    {
        m_center.removeObserver(m_statusToken);
        m_center.removeObserver(m_sentinelToken);
        NotificationCenter::defaultCenter().removeObserver(m_updateToken);
    }

    // Every status posted so far has been delivered once a post made after them has.
    void drainStatuses()
    {
        // The count is compared with its value before the post, as sentinels from earlier calls
        // have been counted already.
        const int before = m_sentinels.load();
        DistributedNotificationCenter::defaultCenter().post(QStringLiteral("LocksTestSentinel"), QStringLiteral("test"));
        ASSERT_TRUE(waitUntil([&] { return m_sentinels.load() > before; }));
    }

    // Returns the statuses of one record in order of arrival. m_statuses isn't emptied during a
    // test, so the loops below give each round its own id.
    QStringList statusesFor(const EngineModel& record) const
    {
        QStringList out;
        for (const Notification& n : m_statuses) {
            if (n.userInfo.value(QStringLiteral("id")).toString() == record.id) {
                EXPECT_EQ(n.userInfo.value(QStringLiteral("type")).toString(), record.type);
                out.append(n.userInfo.value(QStringLiteral("status")).toString());
            }
        }
        return out;
    }

    // A Redis server whose agent file exists, so that a listed job with a process reads as "unready".
    EngineModel redisRecord(const QString& id) const
    {
        EngineModel record = recordWithId(id, QStringLiteral("Redis"));
        record.dbPath = m_home.file(QStringLiteral("data-") + id);
        record.port = QStringLiteral("6379");
        writeFile(record.dbPath + QStringLiteral("/com.vostral.Orvane.redis-server-") + id + QStringLiteral(".plist"),
                  "<plist/>");
        return record;
    }

    static QByteArray jobLine(const EngineModel& record)
    {
        return "4242\t0\tcom.vostral.Orvane.redis-server-" + record.id.toUtf8() + "\n";
    }

    // Declared before m_center, so the home exists when the centre is built and until after it is
    // gone.
    TempHome m_home;
    DistributedNotificationCenter m_center;
    std::vector<Notification> m_statuses;
    std::atomic<int> m_sentinels{0};
    std::atomic<int> m_updates{0};
    std::atomic<int> m_updatesOffMain{0};

private:
    DistributedNotificationCenter::Token m_statusToken = 0;
    DistributedNotificationCenter::Token m_sentinelToken = 0;
    NotificationCenter::Token m_updateToken = 0;
};

TEST_F(SystemServiceLockNotifications, ReleasingAPendingChangeEmptiesItsFileAndAsksForARedraw)
{
    const EngineModel record = recordWithId(QStringLiteral("pending-release"), QStringLiteral("PostgreSQL"));
    HeldLock lock(record, true, "\x02");
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ(SystemService::pendingAction(record), QStringLiteral("delete"));
    const QString path = *SystemService::startingMarkerURL(record);
    const QString pendingPath = path.left(path.size() - QStringLiteral(".starting").size()) + QStringLiteral(".pending");

    // take() passes the descriptor on, so the HeldLock no longer closes it and the release is what
    // ends the lock.
    SystemService::releasePendingLock(lock.take(), record);
    EXPECT_EQ(QFileInfo(pendingPath).size(), 0);
    EXPECT_EQ(SystemService::pendingAction(record), none);
    ASSERT_TRUE(waitUntil([&] { return !statusesFor(record).isEmpty() && m_updates.load() > 0; }));
    // Both kinds of post have arrived by now; draining brings out a possible second status, which
    // the next check rules out.
    drainStatuses();
    EXPECT_EQ(statusesFor(record), QStringList{QStringLiteral("refresh")});
    EXPECT_EQ(m_updatesOffMain.load(), 0) << "UpdateEngine goes through the main queue";
}

TEST_F(SystemServiceLockNotifications, TheWatcherPostsTheFirstSettledStatus)
{
    const QString launchctl = installFakeLaunchctl(m_home);
    struct Case {
        const char* name;
        std::optional<QString> pidFile;
        QByteArray marker;
    };
    const std::vector<Case> cases = {
        {"without a pid file", std::nullopt, "com.vostral.Orvane.redis-server-a\n"},
        {"with a pid file", QStringLiteral("/srv/es/elasticsearch.pid"),
         "com.vostral.Orvane.redis-server-a\n/srv/es/elasticsearch.pid"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The watcher sleeps by this clock, so its 3 s waits are counted and not sat out.
        testing_support::FakeClock clock;
        const EngineModel record = redisRecord(QStringLiteral("watch-%1").arg(++run));
        // The new script counts its own calls, including the present one, so the count must start
        // from no file. Calls 1 and 2 are below 3 and print the job, call 3 doesn't. Tabs and line
        // feeds are turned into escapes for the shell's printf to expand.
        QFile::remove(launchctl + QStringLiteral(".calls"));
        // Listed with a process for two passes, then gone: "unready" twice, then "stopped".
        writeScript(launchctl, "echo \"$*\" >> \"$0.calls\"\n"
                               "printf 'PID\\tStatus\\tLabel\\n'\n"
                               "[ $(wc -l < \"$0.calls\") -lt 3 ] && printf '" + jobLine(record).replace("\t", "\\t").replace("\n", "\\n") + "'\n"
                               "exit 0\n");
        const int updatesBefore = m_updates.load();
        // Writing the marker also sets the watcher going; the test doesn't start one itself.
        SystemService::writeStartingMarker(record, QStringLiteral("com.vostral.Orvane.redis-server-a"), c.pidFile);
        EXPECT_EQ(readFile(*SystemService::startingMarkerURL(record)), c.marker);

        ASSERT_TRUE(waitUntil([&] { return !statusesFor(record).isEmpty(); }));
        EXPECT_TRUE(waitUntil([&] { return m_updates.load() > updatesBefore; }));
        drainStatuses();
        // The two looks that found the server unready were not posted; the watcher ends at the
        // first settled status.
        EXPECT_EQ(statusesFor(record), QStringList{QStringLiteral("stopped")});
        EXPECT_EQ(callCount(launchctl), 3);
        EXPECT_EQ(clock.sleepCount(), 3) << "one 3 s sleep before each look";
        EXPECT_EQ(m_updatesOffMain.load(), 0);
    }
}

TEST_F(SystemServiceLockNotifications, TheWatcherGivesUpSilentlyAfterHalfAnHour)
{
    const QString launchctl = installFakeLaunchctl(m_home);
    struct Case {
        const char* name;
        bool operationRuns;  // the lock is held throughout, so the server is never looked at
        // The launchctl calls expected: one per sleep, or none while the lock is held, though the
        // sleeps go on.
        int looks;
    };
    const std::vector<Case> cases = {
        {"never ready", false, 600},
        {"an operation holds the lock", true, 0},
    };
    // One clock for both watchers: a watcher that has made its last look still reads it once more to end.
    testing_support::FakeClock clock;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is shared by both rounds, so the sleeps are counted as a difference.
        const int sleepsBefore = clock.sleepCount();
        const EngineModel record = redisRecord(QStringLiteral("patient-%1").arg(++run));
        QFile::remove(launchctl + QStringLiteral(".calls"));
        // A process in the job list and the agent file from redisRecord make the server read as
        // unready at each look, so the watcher has nothing to settle on.
        writeFile(launchctl + QStringLiteral(".jobs"), jobLine(record));
        std::unique_ptr<HeldLock> operation;
        if (c.operationRuns) {
            operation = std::make_unique<HeldLock>(record, false, "\x01");
            ASSERT_TRUE(operation->ok());
        }
        const int updatesBefore = m_updates.load();

        SystemService::watchReadiness(record);
        // 1800 s in 3 s steps; the last look comes after the last sleep.
        ASSERT_TRUE(waitUntil([&] { return clock.sleepCount() - sleepsBefore == 600 && callCount(launchctl) == c.looks; }, 60s));
        drainStatuses();
        // Gives the main queue time to deliver an update that should not have been posted, before
        // the counts are compared.
        testing_support::pumpFor(50ms);
        EXPECT_EQ(clock.sleepCount() - sleepsBefore, 600);
        EXPECT_EQ(callCount(launchctl), c.looks);
        EXPECT_TRUE(statusesFor(record).isEmpty());
        EXPECT_EQ(m_updates.load(), updatesBefore);
    }
}

} // namespace

// The list redraws by probing the lock files; a start or stop that meets such a probe must not report that
// another operation is under way.
TEST(OperationLockProbes, AStatusQueryNeverMakesAnOperationLookBusy)
{
    TempHome home;
    auto record = EngineModel::fromDictionary({});
    record->id = QStringLiteral("probed");
    record->type = QStringLiteral("Homebrew");  // outside the engine table: the start itself fails at once
    std::atomic<bool> stop{false};
    // The thread probes both locks without a pause, so that many of the starts below meet a probe.
    std::thread prober([&] {
        while (!stop) {
            static_cast<void>(SystemService::operationStatus(*record));
            static_cast<void>(SystemService::pendingAction(*record));
        }
    });
    int busy = 0;
    for (int i = 0; i < 300; ++i) {
        // Another error is expected here, as the type is unknown; just a report of another
        // operation counts.
        if (SystemService::guardedStart(*record) == EngineError::operationInProgress)
            ++busy;
    }
    stop = true;
    // Joined before the thread object goes away, since destroying one that is still joinable ends
    // the program.
    prober.join();
    EXPECT_EQ(busy, 0);

    // A real holder is still refused.
    const int held = SystemService::openOperationLock(*record, false);
    // This lock stays until held is closed, unlike a probe's, so tryExclusiveLock must give up.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const int other = SystemService::openOperationLock(*record, false);
    EXPECT_FALSE(SystemService::tryExclusiveLock(other));
    ::close(other);
    ::close(held);
    Logger::flush();
}
