#include "control/SystemService.h"
#include "records/EngineModel.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

// The body is plain sh without a shebang, which is prepended here.
void writeScript(const QString& path, const QByteArray& body)
{
    writeFile(path, "#!/bin/sh\n" + body);
    // The owner's execute bit is what lets the probe launch the script as if it were the real
    // tool.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Asking for port 0 makes the kernel choose an unused one. The probe socket closes on return so
// that another program can bind the number; 0 means that listening failed.
int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// A child that is never waited for while the test looks at it.
class Child {
public:
    Child(const QString& program, const QStringList& args)
    {
        m_process.start(program, args);
        // The pid is known only once the process has started, so the constructor waits before
        // pid() can be called.
        m_process.waitForStarted();
    }
    ~Child()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // QProcess reports 0 when nothing is running, which is why the test asserts a pid above 0
    // before using it.
    pid_t pid() const { return static_cast<pid_t>(m_process.processId()); }

private:
    QProcess m_process;
};

TEST(SystemServiceProbes, PidFileNamesOnlyALiveProgramInsideTheBinariesFolder)
{
    TempHome home;
    const QString root = home.file(QStringLiteral("shared/mysql"));
    const QString version = root + QStringLiteral("/8.0.33");
    QDir().mkpath(version + QStringLiteral("/bin"));
    // "8.0.3" is a string prefix of "8.0.33", so comparing paths without a folder boundary would
    // wrongly accept this sibling.
    QDir().mkpath(root + QStringLiteral("/8.0.3"));
    const QString server = version + QStringLiteral("/bin/mysqld");
    // A copy of sleep gives a long-lived process whose executable really lies under the version
    // folder.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), server));
    QFile::setPermissions(server, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(QFile::link(version, home.file(QStringLiteral("current"))));

    const Child running(server, {QStringLiteral("1000")});
    const Child unrelated(QStringLiteral("/bin/sleep"), {QStringLiteral("1000")});
    ASSERT_GT(running.pid(), 0);
    // A server that has exited but is not reaped yet.
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent, so
    // the child leaves no trace in the test's own output.
    if (zombie == 0)
        ::_exit(0);
    // In /proc/<pid>/stat the state letter follows the command name in parentheses, so ") Z "
    // appears once the child has exited and is still unreaped.
    ASSERT_TRUE(waitUntil([&] { return readFile(QStringLiteral("/proc/%1/stat").arg(zombie)).contains(") Z "); }));
    // The zombie must be ours to wait for, and lie under the folder: the test program itself is not there, so
    // give it a folder that holds its executable.
    const QString ownFolder = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();

    const QString p = QString::number(running.pid());
    struct Case {
        const char* name;
        QString binaries;
        QByteArray content;
        EngineStatus expected;
    };
    // The first line must be a whole number: a leading plus passes and later lines are ignored,
    // but a trailing blank fails. 4294967296 is 2^32, which would wrap to 0 if cut to 32 bits
    // instead of being rejected.
    const std::vector<Case> cases = {
        {"its own version", version, p.toUtf8() + "\n1234\n", EngineStatus::running},
        {"no line break", version, p.toUtf8(), EngineStatus::running},
        {"a plus sign", version, "+" + p.toUtf8() + "\n", EngineStatus::running},
        {"the folder through a link", home.file(QStringLiteral("current")), p.toUtf8() + "\n", EngineStatus::running},
        {"a trailing blank", version, p.toUtf8() + " \n", EngineStatus::stopped},
        {"a version that is a prefix", root + QStringLiteral("/8.0.3"), p.toUtf8() + "\n", EngineStatus::stopped},
        {"no binaries folder", QString(), p.toUtf8() + "\n", EngineStatus::stopped},
        {"an unrelated program", version, QByteArray::number(unrelated.pid()) + "\n", EngineStatus::stopped},
        {"a zombie", ownFolder, QByteArray::number(zombie) + "\n", EngineStatus::stopped},
        {"not a number", version, "abc\n", EngineStatus::stopped},
        {"beyond 32 bits", version, "4294967296\n", EngineStatus::stopped},
        {"empty", version, "", EngineStatus::stopped},
    };
    EngineModel record;
    record.type = QStringLiteral("MySQL");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.binaries = c.binaries;
        const QString pidFile = home.file(QStringLiteral("server.pid"));
        writeFile(pidFile, c.content);
        EXPECT_EQ(SystemService::pidFileStatus(record, pidFile), c.expected);
    }
    record.binaries = ownFolder;
    // The folder is one that holds a live program, so only the absence of the file can give
    // stopped here.
    EXPECT_EQ(SystemService::pidFileStatus(record, home.file(QStringLiteral("missing.pid"))), EngineStatus::stopped);
    // The child is reaped only now, because waiting for it earlier would remove its /proc entry
    // and the zombie case would test a pid that no longer exists.
    int status = 0;
    ::waitpid(zombie, &status, 0);
}

TEST(SystemServiceProbes, ListeningAddressesComeFromLsofFieldOutput)
{
    TempHome home;
    const QString fake = home.file(QStringLiteral("lsof"));
    // Both the path and the variable stay the same for the whole test; only the script behind them
    // is rewritten per case.
    home.setEnv("ORVANE_LSOF", fake);
    struct Case {
        const char* name;
        QByteArray output;
        int exitStatus;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"both families", "p4242\nf7\ntIPv6\nn*:5432\nf8\ntIPv4\nn*:5432\n", 0, {QStringLiteral("::1"), QStringLiteral("127.0.0.1")}},
        {"a bracketed host", "p4242\nf7\ntIPv6\nn[::1]:5432\n", 0, {QStringLiteral("::1")}},
        {"a longer port", "p4242\nf7\ntIPv4\nn127.0.0.1:54321\n", 0, {}},
        {"no family line", "p4242\nn*:5432\n", 0, {QStringLiteral("127.0.0.1")}},
        {"duplicates kept", "tIPv4\nn127.0.0.1:5432\nn127.0.0.1:5432\n", 0, {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1")}},
        {"lsof found nothing", "tIPv4\nn127.0.0.1:5432\n", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script records its arguments next to itself, prints the case's output and adds noise
        // on standard error that must not reach the result. The output is used as the printf
        // format, so a case must not contain a percent sign or a single quote.
        writeScript(fake, "printf '%s\\n' \"$*\" > \"$0.args\"\nprintf '" + c.output + "'\necho noise >&2\nexit "
                              + QByteArray::number(c.exitStatus) + "\n");
        EXPECT_EQ(SystemService::listeningAddresses(QStringLiteral("4242"), 5432), c.expected);
        // Without -a lsof would join the pid and port filters with OR and report other processes
        // on that port. -nP keeps hosts and ports numeric, as the parser expects.
        EXPECT_EQ(readFile(fake + QStringLiteral(".args")), QByteArray("-nP -a -p 4242 -iTCP:5432 -sTCP:LISTEN -Ftn\n"));
    }
}

TEST(SystemServiceProbes, RealLsofSeesThisProcessListening)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    EXPECT_EQ(SystemService::listeningAddresses(QString::number(::getpid()), server.serverPort()),
              QStringList{QStringLiteral("127.0.0.1")});
    // The pid is unchanged and does own a listener, so the empty result comes from the port filter
    // alone.
    EXPECT_TRUE(SystemService::listeningAddresses(QString::number(::getpid()), server.serverPort() + 1).isEmpty());
}

// Runs a real redis-server on its own loopback port. A started process is not yet a listening one,
// so callers poll listening() before they connect.
class RedisServer {
public:
    // Arguments in extra go after the common ones, for example to require a password.
    explicit RedisServer(const QString& folder, const QStringList& extra = {}) : m_port(freePort())
    {
        m_process.start(QStringLiteral("/usr/bin/redis-server"),
                        QStringList{QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--bind"),
                                    QStringLiteral("127.0.0.1"), QStringLiteral("--save"), QString(),
                                    QStringLiteral("--appendonly"), QStringLiteral("no"), QStringLiteral("--dir"), folder}
                            + extra);
        m_process.waitForStarted();
    }
    ~RedisServer()
    {
        // SIGTERM lets Redis shut itself down, and the wait reaps it before the QProcess member is
        // destroyed.
        m_process.terminate();
        m_process.waitForFinished();
    }
    std::int32_t pid() const { return static_cast<std::int32_t>(m_process.processId()); }
    int port() const { return m_port; }
    bool listening() const { return !SystemService::listeningAddresses(QString::number(pid()), m_port).isEmpty(); }

private:
    int m_port;
    QProcess m_process;
};

// Answers every connection once with a fixed reply and holds it open until the client closes it.
class ReplyServer {
public:
    explicit ReplyServer(QByteArray reply) : m_reply(std::move(reply))
    {
        // Close-on-exec keeps the socket out of programs the test launches meanwhile, such as
        // lsof, so this process stays its only holder.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 8);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The address was bound with port 0, so the number chosen by the kernel is read back
        // through getsockname, in network byte order.
        m_port = ntohs(addr.sin_port);
        // Started last, since the thread uses m_fd and m_reply as soon as it runs.
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the blocked accept fail, which ends serve(). The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still holds it.
    ~ReplyServer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    // Handles one connection at a time, so a client that stays connected holds up the next one.
    void serve()
    {
        for (;;) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[128];
            // The reply waits for the client's first bytes. MSG_NOSIGNAL turns a vanished client
            // into a send error instead of a SIGPIPE that would end the test program.
            if (::recv(c, buf, sizeof buf, 0) > 0)
                ::send(c, m_reply.constData(), static_cast<size_t>(m_reply.size()), MSG_NOSIGNAL);
            // Further input is thrown away until recv returns 0 on the client's close, or an
            // error.
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        }
    }

    QByteArray m_reply;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

// The caller owns the returned list and releases it with freeaddrinfo; null means the lookup
// failed. The numeric flags rule out any DNS or service lookup, and the stream type avoids extra
// entries for other socket types.
addrinfo* resolve(int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* out = nullptr;
    ::getaddrinfo("127.0.0.1", QByteArray::number(port).constData(), &hints, &out);
    return out;
}

TEST(SystemServiceProbes, RedisAnswersOnlyFromTheRedisProcessItself)
{
    TempHome home;
    const RedisServer open(home.file(QString()));
    const RedisServer locked(home.file(QString()), {QStringLiteral("--requirepass"), QStringLiteral("sesame")});
    ASSERT_TRUE(waitUntil([&] { return open.listening() && locked.listening(); }));

    EXPECT_TRUE(SystemService::redisAnswers(open.pid(), open.port()));
    EXPECT_TRUE(SystemService::redisAnswers(locked.pid(), locked.port())) << "-NOAUTH still proves a Redis server";
    EXPECT_FALSE(SystemService::redisAnswers(locked.pid(), open.port())) << "another process's port";
    EXPECT_FALSE(SystemService::redisAnswers(::getpid(), open.port()));

    // Through a forwarder the PING is answered, but the connection is the forwarder's, not Redis's.
    const int forwardPort = freePort();
    // With fork, socat serves each connection in a child, while the parent, whose pid is polled
    // below, keeps listening.
    const Child forwarder(QStringLiteral("/usr/bin/socat"),
                          {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(forwardPort),
                           QStringLiteral("TCP:127.0.0.1:%1").arg(open.port())});
    ASSERT_TRUE(waitUntil([&] { return !SystemService::listeningAddresses(QString::number(forwarder.pid()), forwardPort).isEmpty(); }));
    addrinfo* viaForwarder = resolve(forwardPort);
    ASSERT_NE(viaForwarder, nullptr);
    // Pairs the Redis pid with the forwarder's port: the reply is genuine, so only the check on
    // who owns the connection can refuse it.
    EXPECT_FALSE(SystemService::pingRedisAt(*viaForwarder, open.pid(), forwardPort));
    ::freeaddrinfo(viaForwarder);
    addrinfo* direct = resolve(open.port());
    ASSERT_NE(direct, nullptr);
    EXPECT_TRUE(SystemService::pingRedisAt(*direct, open.pid(), open.port()));
    ::freeaddrinfo(direct);

    // A server in this very process, so the connection check passes and the reply alone decides.
    for (const auto& [reply, answers] : std::vector<std::pair<QByteArray, bool>>{{"+PONG\r\n", true},
                                                                                  {"-NOPERM no\r\n", true},
                                                                                  {"-ERR unknown command\r\n", false},
                                                                                  {"+PONGS\r\n", false}}) {
        SCOPED_TRACE(reply.constData());
        ReplyServer server(reply);
        // Permission errors count as proof of Redis, a generic -ERR does not, and "+PONGS" shows
        // that the reply is compared as a whole rather than by prefix.
        EXPECT_EQ(SystemService::redisAnswers(::getpid(), server.port()), answers);
    }

    struct Case {
        const char* name;
        QString port;
        QByteArray pidFile;
        bool ready;
    };
    // The last case names two live Redis servers, but the pid of one with the port of the other,
    // so neither being alive nor answering is enough.
    const std::vector<Case> cases = {
        {"running", QString::number(open.port()), QByteArray::number(open.pid()) + "\n", true},
        {"a password", QString::number(locked.port()), QByteArray::number(locked.pid()), true},
        {"pid of init", QString::number(open.port()), "1\n", false},
        {"no port", QString(), QByteArray::number(open.pid()), false},
        {"port not a number", QStringLiteral("63x"), QByteArray::number(open.pid()), false},
        {"wrong pid for the port", QString::number(open.port()), QByteArray::number(locked.pid()), false},
    };
    EngineModel record;
    record.type = QStringLiteral("Redis");
    record.dbPath = home.file(QStringLiteral("redis-data"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.port = c.port;
        // The probe receives only the record, so the pid reaches it through redis.pid in the data
        // folder and the port through record.port.
        writeFile(record.dbPath + QStringLiteral("/redis.pid"), c.pidFile);
        EXPECT_EQ(SystemService::isRedisReady(record), c.ready);
    }
}

TEST(SystemServiceProbes, LaunchctlOutputIsReadWholeAndJobsMatchByTheirFullLabel)
{
    TempHome home;
    const QString fake = home.file(QStringLiteral("launchctl"));
    home.setEnv("ORVANE_LAUNCHCTL", fake);

    // Far more error output than a pipe holds, written before any standard output.
    writeScript(fake, "head -c 300000 /dev/zero | tr '\\0' e >&2\nprintf 'done'\nexit 3\n");
    const auto flooded = SystemService::runLaunchctl({QStringLiteral("print"), QStringLiteral("gui/0/x")});
    EXPECT_EQ(flooded.status, 3);
    EXPECT_EQ(flooded.standardOutput, QStringLiteral("done"));
    // The script reaches its printf only after standard error has been drained. A reader that
    // emptied standard output first would block forever, and one that dropped data would miss the
    // exact size.
    EXPECT_EQ(flooded.standardError.size(), 300000);

    // The row with "-" goes through %s because printf could take a format that begins with a dash
    // for an option.
    writeScript(fake, "printf 'PID\\tStatus\\tLabel\\n'\n"
                      "printf '812\\t0\\tcom.vostral.Orvane.redis-server-12\\n'\n"
                      "printf '%s\\t%s\\t%s\\n' - -9 com.vostral.Orvane.redis-server-7\n"
                      "printf '900\\t0\\tcom.vostral.Orvane.redis-server-5\\textra\\n'\n"
                      "printf '77\\t\\t0\\tcom.vostral.Orvane.redis-server-3\\n'\n");
    struct Case {
        const char* id;
        bool plist;
        // Empty when no row of exactly three fields carries the full label.
        std::optional<SystemService::LaunchdJobRow> row;
        // Needs both the plist in the data folder and a row with a real pid; "-" in the pid column
        // means the job is loaded but not running.
        bool agentRunning;
    };
    // Rows are split at tabs and empty pieces dropped: "77, empty, 0, label" shrinks to three
    // fields and is accepted, while the row for 5 keeps four and is refused.
    const std::vector<Case> cases = {
        {"1", true, std::nullopt, false},  // listed only inside a longer label
        {"12", true, SystemService::LaunchdJobRow{QStringLiteral("812"), QStringLiteral("0")}, true},
        {"12", false, SystemService::LaunchdJobRow{QStringLiteral("812"), QStringLiteral("0")}, false},
        {"7", true, SystemService::LaunchdJobRow{QStringLiteral("-"), QStringLiteral("-9")}, false},
        {"5", true, std::nullopt, false},  // four fields
        {"3", true, SystemService::LaunchdJobRow{QStringLiteral("77"), QStringLiteral("0")}, true},  // empty field dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QString label = QStringLiteral("com.vostral.Orvane.redis-server-") + QLatin1String(c.id);
        const auto row = SystemService::launchdJob(label);
        // An assertion that stops the test, because the comparisons below dereference the expected
        // row.
        ASSERT_EQ(row.has_value(), c.row.has_value());
        if (row) {
            EXPECT_EQ(row->pid, c.row->pid);
            EXPECT_EQ(row->status, c.row->status);
        }
        EngineModel record;
        record.id = QLatin1String(c.id);
        record.type = QStringLiteral("Redis");
        // The suffix gives the two cases with id 12 separate folders; otherwise the plist written
        // for the first would still be found by the second.
        record.dbPath = home.file(QStringLiteral("data-") + QLatin1String(c.id) + (c.plist ? "" : "-none"));
        QDir().mkpath(record.dbPath);
        if (c.plist)
            writeFile(record.dbPath + QLatin1Char('/') + label + QStringLiteral(".plist"), "<plist/>");
        EXPECT_EQ(SystemService::isRedisAgentRunning(record), c.agentRunning);
    }

    home.setEnv("ORVANE_LAUNCHCTL", home.file(QStringLiteral("no-such-tool")));
    // A tool that cannot be started yields -1, which no exit status of a script can equal.
    EXPECT_EQ(SystemService::runLaunchctl({QStringLiteral("list")}).status, -1);
}

} // namespace
