/*
 * Checks notifications that travel between processes as JSON datagrams over Unix sockets in a
 * shared runtime folder. A center that observes has a socket file there, and post sends to the
 * sockets it finds, including the sender's own. To get a real second process, startHelper runs
 * this same binary with a role in the environment, and the disabled helper test acts on that role.
 * Raw sockets stand in for other receivers and for senders of bad data. Where a test must show
 * that something did not arrive, it posts a marker last and waits for that.
 */
#include "platform/dispatch/Dispatch.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessRunner.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::waitUntil;

namespace {

const QString helperObject = QStringLiteral("com.vostral.OrvaneMenuHelper");
// Names the variable that tells a started copy of this program which part to play.
constexpr const char* helperRoleVariable = "ORVANE_NOTIFY_TEST_HELPER_ROLE";

QString notifyFolder() { return Paths::productRuntimeSubdir(QStringLiteral("notify")); }

// Sockets are neither files nor folders to QDir; it lists them under the System filter.
QStringList socketFiles() { return QDir(notifyFolder()).entryList({QStringLiteral("*.sock")}, QDir::System); }

sockaddr_un addressOf(const QString& path)
{
    // The zeroed structure supplies the terminator after the copied bytes, so the path has to be
    // shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    return address;
}

// A raw datagram socket bound in the folder, standing for another process's receiver.
int bindRawSocket(const QString& path)
{
    // Non-blocking, so that a sender or reader in the test cannot hang on it.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = addressOf(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendRaw(const QString& path, const QByteArray& datagram)
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    // True means that the kernel accepted the whole datagram for the socket. The receiver may
    // still drop it after reading.
    const bool sent = ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                               reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == datagram.size();
    ::close(fd);
    return sent;
}

// A valid datagram of exactly the given size.
QByteArray datagramOfSize(qsizetype size)
{
    // The fixed text around the padding is 47 + 3 = 50 bytes, so a size of 60 gets ten letters of
    // padding. A size below 50 cannot be built.
    const QByteArray head = R"({"name":"Sized","object":"","userInfo":{"pad":")";
    const QByteArray tail = R"("}})";
    return head + QByteArray(size - head.size() - tail.size(), 'p') + tail;
}

// Runs this test program again as a helper in the given role, on a pool thread, so the caller can keep pumping.
struct HelperRun {
    // Set after outcome has been written. A reader must see true here before touching outcome,
    // which has no lock of its own.
    std::atomic<bool> finished{false};
    ProcessRunner::Outcome outcome;
};

std::shared_ptr<HelperRun> startHelper(const QString& role)
{
    auto run = std::make_shared<HelperRun>();
    const QString program = QCoreApplication::applicationFilePath();
    // The pool thread holds its own reference to run, so a test that gives up early does not pull
    // the result away from under it.
    dispatch::global(dispatch::QoS::userInitiated, [run, program, role] {
        ProcessRunner::Options options;
        options.environment.insert(QString::fromLatin1(helperRoleVariable), role);
        options.mergeStandardError = true;
        options.timeout = 120s;   // a stuck helper fails the test instead of hanging it
        run->outcome = ProcessRunner::run(
            program,
            {QStringLiteral("--gtest_filter=DistributedNotificationHelper.DISABLED_ActsForAnotherProcess"),
             QStringLiteral("--gtest_also_run_disabled_tests")},
            options);
        run->finished = true;
    });
    return run;
}

void expectHelperSucceeded(const HelperRun& run)
{
    // A filter that matches no test exits with 0 as well, so callers also check that the helper's
    // notification arrived.
    EXPECT_TRUE(run.outcome.exitedNormally()) << run.outcome.standardOutput.toStdString();
    EXPECT_EQ(run.outcome.exitStatus, 0) << run.outcome.standardOutput.toStdString();
}

} // namespace

// Not a test of its own: the body another process runs when the tests below start this program as a helper.
TEST(DistributedNotificationHelper, DISABLED_ActsForAnotherProcess)
{
    const QString role = qEnvironmentVariable(helperRoleVariable);
    auto& center = DistributedNotificationCenter::defaultCenter();
    if (role == QLatin1String("post")) {
        // The process number goes in as an integer and reaches the observer as text.
        center.post(QStringLiteral("OrvaneTestFromHelper"), helperObject,
                    {{QStringLiteral("id"), QStringLiteral("helper")}, {QStringLiteral("pid"), ::getpid()}});
        return;
    }
    // An unknown or missing role fails here and so shows up in the helper's exit status.
    ASSERT_EQ(role, QStringLiteral("echo"));
    std::optional<Notification> ping;
    center.addObserver(QStringLiteral("OrvaneTestPing"), [&](const Notification& n) { ping = n; });
    // Shorter than the 120 seconds the parent allows, so a lost ping fails here with a message
    // before the helper is stopped.
    ASSERT_TRUE(waitUntil([&] { return ping.has_value(); }, 60s));
    QVariantMap echoed = ping->userInfo;
    // Sending the object back inside the user info lets the parent check that it survived the
    // first trip too.
    echoed.insert(QStringLiteral("pingObject"), ping->object.toString());
    center.post(QStringLiteral("OrvaneTestPong"), helperObject, echoed);
}

TEST(DistributedNotification, SenderReceivesItsOwnNotificationLaterOnTheMainQueue)
{
    // Declared before the center and so destroyed after it: the center can still clean up its
    // socket in the temporary home.
    TempHome home;
    DistributedNotificationCenter center;
    std::vector<Notification> received;
    bool onMainThread = false;
    center.addObserver(QStringLiteral("EngineStatusChanged"), [&](const Notification& n) {
        received.push_back(n);
        onMainThread = dispatch::isMainThread();
    });
    center.post(QStringLiteral("EngineStatusChanged"), QStringLiteral("com.vostral.Orvane"),
                {{QStringLiteral("status"), QStringLiteral("running")}, {QStringLiteral("port"), 5432}});
    EXPECT_TRUE(received.empty());   // never delivered inside post
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(received[0].name, QStringLiteral("EngineStatusChanged"));
    EXPECT_EQ(received[0].object, QVariant(QStringLiteral("com.vostral.Orvane")));
    // User info travels as text.
    EXPECT_EQ(received[0].userInfo, (QVariantMap{{QStringLiteral("status"), QStringLiteral("running")},
                                                 {QStringLiteral("port"), QStringLiteral("5432")}}));

    // Posting from a worker must not move delivery there. The observer sets onMainThread anew on
    // each delivery, so the check below speaks for this second one.
    std::thread worker([&] { center.post(QStringLiteral("EngineStatusChanged"), QStringLiteral("w")); });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(received[1].object, QVariant(QStringLiteral("w")));
}

TEST(DistributedNotification, ObserversAreFilteredByNameAndObjectText)
{
    TempHome home;
    DistributedNotificationCenter center;
    // An empty name or object in the filter matches everything. The object "x" without a name
    // catches A/x and B/x, while A without an object also catches the post whose object is empty.
    // B/z reaches none of the four.
    const struct {
        QString name;
        QString object;
        QStringList expected;   // "<name>/<object>" of what reaches this observer, in order
    } observers[] = {
        {"A", "", {"A/x", "A/y", "A/"}},
        {"", "x", {"A/x", "B/x"}},
        {"A", "x", {"A/x"}},
        {"C", "", {}},
    };
    std::vector<QStringList> seen(std::size(observers));
    for (size_t i = 0; i < std::size(observers); ++i) {
        // The index is captured by value because the observer runs long after the loop has moved
        // on.
        center.addObserver(observers[i].name, [&seen, i](const Notification& n) {
            seen[i] << n.name + QLatin1Char('/') + n.object.toString();
        }, observers[i].object);
    }
    bool done = false;
    center.addObserver(QStringLiteral("Done"), [&](const Notification&) { done = true; });
    for (const auto& [name, object] : {std::pair{"A", "x"}, {"A", "y"}, {"B", "x"}, {"A", ""}, {"B", "z"}})
        center.post(QString::fromLatin1(name), QString::fromLatin1(object));
    // Posted last and delivered in order, so once it arrives the earlier posts have been handed
    // out. Without it, the observer of C could look right merely because nothing had arrived yet.
    center.post(QStringLiteral("Done"), {});
    ASSERT_TRUE(waitUntil([&] { return done; }));
    for (size_t i = 0; i < std::size(observers); ++i)
        EXPECT_EQ(seen[i].join(QLatin1Char(',')).toStdString(), observers[i].expected.join(QLatin1Char(',')).toStdString()) << "observer " << i;
}

TEST(DistributedNotification, NotificationFromAnotherProcessArrives)
{
    TempHome home;
    DistributedNotificationCenter center;
    std::optional<Notification> received;
    center.addObserver(QStringLiteral("OrvaneTestFromHelper"), [&](const Notification& n) { received = n; },
                       helperObject);
    const auto helper = startHelper(QStringLiteral("post"));
    // Longer than the helper's own limit of 120 seconds, so a stuck helper is reported through its
    // outcome rather than as a plain timeout here.
    ASSERT_TRUE(waitUntil([&] { return helper->finished.load(); }, 150s));
    expectHelperSucceeded(*helper);
    ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
    EXPECT_EQ(received->object, QVariant(helperObject));
    EXPECT_EQ(received->userInfo.value(QStringLiteral("id")), QStringLiteral("helper"));
    // A different process number shows that the notification did not come from this process.
    const QString helperPid = received->userInfo.value(QStringLiteral("pid")).toString();
    EXPECT_FALSE(helperPid.isEmpty());
    EXPECT_NE(helperPid, QString::number(::getpid()));
    // A process that only posts never binds a socket of its own.
    EXPECT_EQ(socketFiles().size(), 1);
}

TEST(DistributedNotification, AnotherProcessReceivesOursAndAnswers)
{
    TempHome home;
    DistributedNotificationCenter center;
    std::optional<Notification> pong;
    center.addObserver(QStringLiteral("OrvaneTestPong"), [&](const Notification& n) { pong = n; });
    // Adding the observer has already bound this process's socket, which is the baseline for the
    // count of two below.
    ASSERT_EQ(socketFiles().size(), 1);
    const auto helper = startHelper(QStringLiteral("echo"));
    // The helper observes once its socket is there; only then can it receive what we post.
    ASSERT_TRUE(waitUntil([&] { return socketFiles().size() == 2 || helper->finished.load(); }, 150s));
    // The wait above also ends when the helper dies early; this turns that case into a failure
    // that shows the helper's output.
    ASSERT_FALSE(helper->finished.load()) << helper->outcome.standardOutput.toStdString();
    // A fresh token ties the answer to this very ping.
    const QString token = QUuid::createUuid().toString();
    center.post(QStringLiteral("OrvaneTestPing"), QStringLiteral("com.vostral.Orvane"),
                {{QStringLiteral("token"), token}});
    ASSERT_TRUE(waitUntil([&] { return pong.has_value(); }, 150s));
    EXPECT_EQ(pong->object, QVariant(helperObject));
    EXPECT_EQ(pong->userInfo.value(QStringLiteral("token")), token);
    EXPECT_EQ(pong->userInfo.value(QStringLiteral("pingObject")), QStringLiteral("com.vostral.Orvane"));
    // The pong is sent while the helper is still running. Its socket file can be expected to be
    // gone after it has exited.
    ASSERT_TRUE(waitUntil([&] { return helper->finished.load(); }, 150s));
    expectHelperSucceeded(*helper);
    // The helper removed its socket file when it exited.
    EXPECT_EQ(socketFiles().size(), 1);
}

TEST(DistributedNotification, PostRemovesStaleSocketsAndKeepsLiveOnes)
{
    TempHome home;
    const QString folder = notifyFolder();
    const QString stale = folder + QStringLiteral("/999999.sock");
    // Binding creates the file and closing the descriptor does not remove it, which leaves a name
    // with nobody listening.
    const int staleFd = bindRawSocket(stale);
    ASSERT_GE(staleFd, 0);
    ::close(staleFd);   // the file stays behind, as after a crash
    // Kept open and unread: the datagram stays in the kernel's buffer until the recv below.
    const QString live = folder + QStringLiteral("/999998.sock");
    const int liveFd = bindRawSocket(live);
    ASSERT_GE(liveFd, 0);
    // The name fits the pattern but it is an ordinary file, so clearing up must leave it alone.
    const QString notASocket = folder + QStringLiteral("/junk.sock");
    testing_support::writeFile(notASocket, "x");

    // No observer is added, so the clearing up seen below is the work of post itself.
    DistributedNotificationCenter center;
    center.post(QStringLiteral("EngineDataChanged"), QStringLiteral("com.vostral.Orvane"),
                {{QStringLiteral("id"), QStringLiteral("42")}});
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(live));
    EXPECT_TRUE(QFile::exists(notASocket));

    // No message is sent above this size, so the buffer cannot cut one short.
    QByteArray buffer(DistributedNotificationCenter::maxDatagramSize, '\0');
    // Reading without waiting also shows that post hands the datagram to the kernel before it
    // returns. A helper that posts and then exits depends on that.
    const ssize_t n = ::recv(liveFd, buffer.data(), size_t(buffer.size()), MSG_DONTWAIT);
    ::close(liveFd);
    ASSERT_GT(n, 0);
    // This is the format that processes share: one object with name, object and userInfo, whose
    // values are text. Changing a key breaks the exchange with a process that uses the old one.
    const QJsonObject message = QJsonDocument::fromJson(buffer.left(n)).object();
    EXPECT_EQ(message.value(QStringLiteral("name")).toString(), QStringLiteral("EngineDataChanged"));
    EXPECT_EQ(message.value(QStringLiteral("object")).toString(), QStringLiteral("com.vostral.Orvane"));
    EXPECT_EQ(message.value(QStringLiteral("userInfo")).toObject().value(QStringLiteral("id")).toString(),
              QStringLiteral("42"));
}

TEST(DistributedNotification, MalformedAndOversizedDatagramsAreDropped)
{
    TempHome home;
    DistributedNotificationCenter center;
    QStringList received;
    // An empty name observes every notification, so anything wrongly let through would appear in
    // the list.
    center.addObserver({}, [&](const Notification& n) { received << n.name; });
    const QStringList sockets = socketFiles();
    // With a single socket in the folder it must be our own, and the raw datagrams below go
    // straight to it.
    ASSERT_EQ(sockets.size(), 1);
    const QString path = notifyFolder() + QLatin1Char('/') + sockets.first();

    const qsizetype limit = DistributedNotificationCenter::maxDatagramSize;
    // The limit itself is still accepted and one byte more is not. A name that is missing or not
    // text makes a message invalid, while a missing object or userInfo does not, as "Plain" shows.
    const struct {
        QByteArray datagram;
        bool delivered;
    } cases[] = {
        {datagramOfSize(limit), true},
        {datagramOfSize(limit + 1), false},
        {"not json", false},
        {R"(["name","X"])", false},
        {R"({"object":"o"})", false},
        {R"({"name":7})", false},
        {R"({"name":"Plain"})", true},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(sendRaw(path, c.datagram)) << c.datagram.left(40).toStdString();
    // Posting more than the limit sends nothing.
    center.post(QStringLiteral("TooBig"), {}, {{QStringLiteral("pad"), QString(int(limit), QLatin1Char('p'))}});
    // The raw datagrams and this one go through the same socket in order, so its arrival means
    // that the earlier ones have been judged. It also shows that the center keeps working after
    // bad input.
    center.post(QStringLiteral("Marker"), {});
    ASSERT_TRUE(waitUntil([&] { return received.contains(QStringLiteral("Marker")); }));
    // TooBig is absent as well: the size limit holds for the sender's own copy too.
    EXPECT_EQ(received.join(QLatin1Char(',')).toStdString(), "Sized,Plain,Marker");
}

TEST(DistributedNotification, DatagramsFromAnotherAccountAreDropped)
{
    if (!testing_support::isRoot())
        GTEST_SKIP() << "sending as another account needs root";
    TempHome home;
    DistributedNotificationCenter center;
    QStringList received;
    center.addObserver({}, [&](const Notification& n) { received << n.name; });
    const QString path = notifyFolder() + QLatin1Char('/') + socketFiles().value(0);

    // The child leaves through _exit on each path, so it does not run the parent's destructors,
    // which would clear the temporary home, nor go on with the remaining tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Connect while still allowed into the 0700 folder, then send as "nobody": the kernel stamps the
        // credentials of the moment of sending.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        const sockaddr_un address = addressOf(path);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(2);
        // The group has to change first, because after giving up root the process may no longer do
        // so.
        if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            ::_exit(3);
        // Well-formed on purpose, so the sender's account is the one reason to drop it. The size
        // passed below leaves out the terminating zero, which would not be valid JSON.
        const char datagram[] = R"({"name":"Foreign","object":"","userInfo":{}})";
        ::_exit(::send(fd, datagram, sizeof(datagram) - 1, 0) == ssize_t(sizeof(datagram) - 1) ? 0 : 4);
    }
    int status = 0;
    // Waiting for the child puts its datagram in the socket ahead of the marker posted afterwards.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Zero means that the datagram was really sent; 2, 3 and 4 stand for a failed connect, change
    // of account and send. Without this check the test would pass when nothing had been sent.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    center.post(QStringLiteral("Marker"), {});
    ASSERT_TRUE(waitUntil([&] { return received.contains(QStringLiteral("Marker")); }));
    EXPECT_EQ(received.join(QLatin1Char(',')).toStdString(), "Marker");
}
