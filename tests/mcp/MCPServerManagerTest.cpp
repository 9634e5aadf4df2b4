/*
 * Runs a real MCP server manager inside a temporary home and checks what it stores, announces,
 * writes to disk and answers over HTTP. The fixture builds a new manager for a test, records the
 * states it announces and gives it a handler that echoes request bodies. Tests that need a live
 * endpoint start it, pump until it leaves the starting state, take the port from that state and
 * the token from the bridge file, then connect over loopback. Preferences, bundle identity,
 * notification centre and umask belong to the whole process, so what a test changes there has to
 * be put back or set again. Teardown retires any start still in flight before it stops the
 * manager.
 */
#include "mcp/MCPServerManager.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefs/UserDefaults.h"
#include "platform/proc/ProcessInfo.h"
#include "records/Logger.h"
#include "tests/mcp/RawHttpClient.h"
#include "tests/mcp/RawSocket.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::waitUntil;

namespace {

// Gives the permission bits of a path, or -1 when stat fails. No real mode equals -1, so a missing
// file fails a comparison instead of passing by chance.
int modeOf(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type and keeps setuid, setgid and sticky: a private regular file
    // reads as 0100600 and comes out as 0600, and a stray special bit would still show.
    return int(st.st_mode & 07777);
}

// A manager of its own in a temporary home, with the states it announced recorded in order.
class MCPServerManagerTest : public ::testing::Test {
protected:
    // The identity and clean preferences come before the manager, so nothing it reads can stem
    // from an earlier test. The version given here, 3.2.1, is the one the bridge file is expected
    // to carry.
    void SetUp() override
    {
        BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("mcp_tests"),
            QStringLiteral("3.2.1"), QStringLiteral("321") });
        UserDefaults::resetForTesting();
        m_manager = MCPServerManager::create();
        // The centre is shared, so the object is compared to leave out what other senders post.
        // The state is read at delivery, not taken from the notification: the list holds what a
        // listener would see if it asked at that moment.
        m_observer = NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(MCPServerManager::kStatusDidChange), [this](const Notification& notification) {
                if (notification.object == m_manager->notificationObject())
                    m_announced.append(m_manager->state());
            });
        // The prefix proves that a request got as far as the handler: a body of {} comes back as
        // posted:{}, which no refusal could produce.
        m_manager->setPostHandler([](const MCPHTTPRequest& request, MCPHTTPServer::Respond respond) {
            respond(MCPHTTPResponse { 200, { { QStringLiteral("Content-Type"), QStringLiteral("application/json") } },
                "posted:" + request.body });
        });
    }

    // The observer's lambda uses m_manager, so it is removed before the pointer is reset. It is
    // still registered during terminate(), which may announce a last change.
    void TearDown() override
    {
        terminate();
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        m_manager.reset();
        UserDefaults::resetForTesting();
    }

    // What the application does when it quits.
    void terminate()
    {
        // The generation moves first, so that a start still under way belongs to an older one when
        // its result arrives and cannot bring the endpoint back after the stop.
        m_manager->incrementGeneration();
        m_manager->stop();
        m_manager->setState(MCPServerState::stopped());
    }

    // Starts the manager and pumps until it is running or has failed. If the wait gives up, the
    // state returned is still starting, so callers check its kind. The enabled setting need not be
    // on: several tests come here with the stored defaults, where it is false.
    MCPServerState startAndWait()
    {
        m_manager->start();
        // This relies on start() having left the previous state by the time it returns. On a
        // restart, a state still reading running would end the wait at once and hand back the old
        // port.
        waitUntil([&] { return m_manager->state().kind != MCPServerState::Kind::starting; });
        return m_manager->state();
    }

    // Text that is not a JSON object gives an empty object, and lookups in it give an empty string
    // or 0. A broken file therefore shows up as a wrong value in the caller's expectation, not as
    // an error here.
    QJsonObject bridgeFile() const { return QJsonDocument::fromJson(testing_support::readFile(bridgePath())).object(); }
    // The path is spelled out instead of being asked of the manager, so a change of location makes
    // the tests fail. Other programs have to find the file in this place.
    QString bridgePath() const
    {
        return m_home.path() + QStringLiteral("/data/com.vostral.Orvane/MCP/mcp-server.json");
    }
    // Read from disk on each call, the way a client learns it. A restart changes the token, so a
    // value kept from before is out of date.
    QString token() const { return bridgeFile().value(QStringLiteral("token")).toString(); }

    // A kernel-chosen port held by a listener of the test's own.
    static std::unique_ptr<QTcpServer> holdPort(quint16 port = 0)
    {
        auto holder = std::make_unique<QTcpServer>();
        // A port already in use gives nullptr, which callers that ask for a particular number must
        // check. The port stays taken as long as the returned object lives.
        if (!holder->listen(QHostAddress::LocalHost, port))
            return nullptr;
        return holder;
    }

    // Declared before the manager, so the folder is there when SetUp creates it and is destroyed
    // after the manager pointer.
    TempHome m_home;
    std::shared_ptr<MCPServerManager> m_manager;
    NotificationCenter::Token m_observer = 0;
    QList<MCPServerState> m_announced;
};

// A value that is missing, of the wrong type or out of range falls back on its own, without
// affecting the other two. The fallbacks are disabled, port 51004 and approval required for
// deletion.
TEST_F(MCPServerManagerTest, SettingsReadOnlyValuesOfTheRightTypeAndRange)
{
    // The port has to be judged before it is narrowed to 16 bits: 70000 would wrap to 4464, which
    // looks like a valid port. A stored 0 for the approval is a number, not a boolean, so it
    // leaves approval on.
    const struct {
        const char* name;
        QVariantMap stored;
        MCPServerSettings expected;
    } cases[] = {
        { "nothing stored", {}, { false, 51004, true } },
        { "valid values",
            { { "MCPServerEnabled", true }, { "MCPServerPort", qint64(2000) }, { "MCPDeleteApproval", false } },
            { true, 2000, false } },
        { "port below the range", { { "MCPServerPort", qint64(80) } }, { false, 51004, true } },
        { "port above the range", { { "MCPServerPort", qint64(70000) } }, { false, 51004, true } },
        { "highest port", { { "MCPServerPort", qint64(65535) } }, { false, 65535, true } },
        { "values of other types count as missing",
            { { "MCPServerEnabled", QStringLiteral("YES") }, { "MCPServerPort", QStringLiteral("2000") },
                { "MCPDeleteApproval", qint64(0) } },
            { false, 51004, true } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults& defaults = UserDefaults::standard();
        // The store outlives a case, so all three keys are cleared first. Otherwise port 2000 from
        // the second case would still be there in the third and hide a missing fallback.
        for (const char* key : { "MCPServerEnabled", "MCPServerPort", "MCPDeleteApproval" })
            defaults.remove(QString::fromLatin1(key));
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
            defaults.setValue(it.key(), it.value());
        const MCPServerSettings settings = MCPServerManager::settings();
        EXPECT_EQ(settings.enabled, c.expected.enabled);
        EXPECT_EQ(settings.port, c.expected.port);
        EXPECT_EQ(settings.deleteApproval, c.expected.deleteApproval);
    }

    // The range is also enforced on writing. The stored number is read directly because settings()
    // would turn a stored 70000 into 51004 anyway and hide the difference.
    MCPServerManager::saveSettings(true, 70000, false);
    EXPECT_EQ(UserDefaults::standard().value(QStringLiteral("MCPServerPort")).toLongLong(), 51004);
    EXPECT_EQ(UserDefaults::standard().value(QStringLiteral("MCPServerEnabled")), QVariant(true));
}

// The configured port comes first, then up to ten above it, then 0, which asks the kernel for any
// free port. 51004 gives eleven numbers and the 0, 65530 gives six and the 0, and 65535 gives
// itself and the 0.
TEST_F(MCPServerManagerTest, CandidatePortsStopAtTheTopOfTheRange)
{
    auto range = [](int from, int to) {
        QList<quint16> ports;
        // The counter is an int on purpose: a 16-bit one would wrap from 65535 to 0 and the loop
        // would not end.
        for (int p = from; p <= to; ++p)
            ports.append(quint16(p));
        ports.append(0);
        return ports;
    };
    EXPECT_EQ(MCPServerManager::candidatePorts(51004), range(51004, 51014));
    EXPECT_EQ(MCPServerManager::candidatePorts(65530), range(65530, 65535));
    EXPECT_EQ(MCPServerManager::candidatePorts(65535), range(65535, 65535));
}

// The failure message and the port count as part of the state. Going from port 5 to port 6 is a
// change although the kind stays the same, while the same message twice is announced once.
TEST_F(MCPServerManagerTest, SetStateAnnouncesOnlyRealChanges)
{
    using S = MCPServerState;
    const struct {
        const char* name;
        QList<S> sequence;
        QList<S> announced;
    } cases[] = {
        { "same state again", { S::stopped() }, {} },
        { "same failure twice", { S::failed("x"), S::failed("x") }, { S::failed("x") } },
        { "another failure message", { S::failed("x"), S::failed("y") }, { S::failed("x"), S::failed("y") } },
        { "same port twice", { S::running(5), S::running(5) }, { S::running(5) } },
        { "another port", { S::running(5), S::running(6), S::stopped() },
            { S::running(5), S::running(6), S::stopped() } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins from stopped, and the list is cleared afterwards so that this reset is
        // not counted. Nothing is pumped before the comparison, so announcements have to be
        // delivered within setState().
        m_manager->setState(S::stopped());
        m_announced.clear();
        for (const S& state : c.sequence)
            m_manager->setState(state);
        EXPECT_EQ(m_announced, c.announced);
    }
}

TEST_F(MCPServerManagerTest, BridgeFileIsPrivateFromTheStartAndNamesTheEndpoint)
{
    // Taking the configured port pushes the endpoint to a later candidate. The port in the file
    // can then be told apart from the one in the settings.
    auto held = holdPort();
    ASSERT_TRUE(held);
    MCPServerManager::saveSettings(true, held->serverPort(), true);
    const mode_t previousUmask = ::umask(0); // a careless umask must not loosen the modes
    const MCPServerState state = startAndWait();
    ::umask(previousUmask);

    ASSERT_EQ(state.kind, MCPServerState::Kind::running);
    EXPECT_GT(state.port, held->serverPort());
    EXPECT_LE(state.port, held->serverPort() + 10);
    // With the umask at 0, a folder made with default modes would be 0777 and a file 0666. These
    // values can only come from modes the manager sets itself.
    EXPECT_EQ(modeOf(QFileInfo(bridgePath()).path()), 0700);
    EXPECT_EQ(modeOf(m_home.path() + QStringLiteral("/data/com.vostral.Orvane")), 0700);
    EXPECT_EQ(modeOf(bridgePath()), 0600);

    const QByteArray raw = testing_support::readFile(bridgePath());
    // The whole text is pinned down, not just its values: keys in alphabetical order, four spaces
    // of indent, a final newline and a token of 64 lowercase hex digits. A new key would break the
    // match.
    const QRegularExpression layout(QStringLiteral(
        "^\\{\\n    \"pid\": (\\d+),\\n    \"port\": (\\d+),\\n    \"protocolVersion\": \"2025-11-25\",\\n"
        "    \"token\": \"([0-9a-f]{64})\",\\n    \"version\": \"3.2.1\"\\n\\}\\n$"));
    const auto match = layout.match(QString::fromUtf8(raw));
    ASSERT_TRUE(match.hasMatch()) << raw.toStdString();
    EXPECT_EQ(match.captured(1).toLongLong(), qint64(::getpid()));
    EXPECT_EQ(match.captured(2).toInt(), int(state.port));

    // Called here to see the file go, and again by TearDown, so quitting twice has to be harmless.
    terminate();
    EXPECT_FALSE(QFile::exists(bridgePath()));
}

// Private modes apply to folders the manager creates. One that already exists keeps the mode its
// owner chose, and the token is then protected by the 0600 of the file itself.
TEST_F(MCPServerManagerTest, ExistingFolderKeepsItsMode)
{
    const QString folder = m_home.path() + QStringLiteral("/data/com.vostral.Orvane/MCP");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The mode mkpath() gives depends on the umask of whoever runs the tests, so it is set
    // explicitly.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    MCPServerManager::saveSettings(true, 0, true); // out of range: the default port, or its fallbacks
    ASSERT_EQ(startAndWait().kind, MCPServerState::Kind::running);
    EXPECT_EQ(modeOf(folder), 0755);
    EXPECT_EQ(modeOf(bridgePath()), 0600);
}

// A process that has come and gone: its pid names nothing now.
qint64 deadPid()
{
    const pid_t child = ::fork();
    // _exit() skips the exit handlers and stream flushing the child inherited, which would
    // otherwise run a second time on behalf of the test program.
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The number is free only once the child has been waited for. Until then it is a zombie and
    // its pid still counts as existing.
    return child;
}

// The file survives a stop if its pid belongs to a different, living process that runs a program
// of the same name. Any other content is treated as a leftover and removed, including text that
// cannot be parsed.
TEST_F(MCPServerManagerTest, StopKeepsOnlyALiveInstanceFile)
{
    // A live process of this account whose program has this program's name stands for a second instance.
    const QString instance = m_home.path() + QStringLiteral("/other/")
        + QFileInfo(ProcessInfo::executablePath(::getpid())).fileName();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(instance).path()));
    // The copy lies in another folder, so just the file name matches this program, not the full
    // path. QFile::copy() carries the permissions over, which keeps it executable.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), instance));
    QProcess otherInstance;
    otherInstance.start(instance, { QStringLiteral("60") });
    QProcess otherProgram;
    otherProgram.start(QStringLiteral("/bin/sleep"), { QStringLiteral("60") });
    // processId() is 0 until the program has started, so the table below must not be built
    // earlier.
    ASSERT_TRUE(otherInstance.waitForStarted());
    ASSERT_TRUE(otherProgram.waitForStarted());

    auto fileOf = [](qint64 pid) {
        return QByteArray(R"({"pid": )") + QByteArray::number(pid)
            + R"(, "port": 4000, "protocolVersion": "2025-11-25", "token": "abc", "version": "1.0"})";
    };
    const struct {
        const char* name;
        QByteArray content;
        bool kept;
    } cases[] = {
        { "this process", fileOf(::getpid()), false },
        { "a crashed instance", fileOf(deadPid()), false },
        { "a reused pid of another program", fileOf(otherProgram.processId()), false },
        { "another live instance", fileOf(otherInstance.processId()), true },
        { "not JSON", "{\"pid\": ", false },
        { "no pid", R"({"port": 4000})", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::writeFile(bridgePath(), c.content);
        // The manager has not been started at this point. A stop must look at the file even when
        // it has no endpoint of its own to close.
        m_manager->stop();
        EXPECT_EQ(QFile::exists(bridgePath()), c.kept);
        if (c.kept) {
            // Existence alone would not reveal a rewrite. The other instance's port and token have
            // to stay as they were, byte for byte.
            EXPECT_EQ(testing_support::readFile(bridgePath()), c.content);
        }
    }
    otherInstance.kill();
    otherProgram.kill();
    otherInstance.waitForFinished();
    otherProgram.waitForFinished();

    // A start goes through a stop first: the crashed instance's file is replaced by this one's.
    testing_support::writeFile(bridgePath(), fileOf(deadPid()));
    ASSERT_EQ(startAndWait().kind, MCPServerState::Kind::running);
    EXPECT_EQ(bridgeFile().value(QStringLiteral("pid")).toInteger(), qint64(::getpid()));
    m_manager->stop();
    EXPECT_FALSE(QFile::exists(bridgePath()));
}

// Failing to write the file is not a failed start: the endpoint runs and the problem goes to the
// log.
TEST_F(MCPServerManagerTest, UnwritableBridgeFileIsLoggedAndTheEndpointRuns)
{
    // A folder in the file's place: the final rename cannot replace it.
    ASSERT_TRUE(QDir().mkpath(bridgePath()));
    const MCPServerState state = startAndWait();
    EXPECT_EQ(state.kind, MCPServerState::Kind::running);
    // The log is read back from disk, so pending lines have to be written out first.
    Logger::flush();
    const QByteArray log = testing_support::readFile(Logger::logFileURL());
    EXPECT_TRUE(log.contains("Could not write MCP server info: ")) << log.toStdString();
    // The message about the failed write must not give away the token, so no run of 64 hex digits
    // may appear anywhere in the log.
    EXPECT_FALSE(QRegularExpression(QStringLiteral("[0-9a-f]{64}")).match(QString::fromUtf8(log)).hasMatch());
}

TEST_F(MCPServerManagerTest, AllCandidatesTakenFallsBackToASystemPort)
{
    // Eleven consecutive ports held by real sockets.
    std::vector<std::unique_ptr<QTcpServer>> held;
    // Other programs may own a port in the middle of the run, so the search is repeated up to 20
    // times. Each attempt first releases what the last one held.
    for (int attempt = 0; attempt < 20 && held.size() < 11; ++attempt) {
        held.clear();
        held.push_back(holdPort());
        const quint16 first = held.front()->serverPort();
        // Ten more ports must fit above the first. 65525 is the highest that works, since 65525 +
        // 10 is 65535.
        if (first < 1024 || first > 65535 - 10)
            continue;
        for (int i = 1; i <= 10; ++i) {
            auto next = holdPort(quint16(first + i));
            // A gap ends this attempt with fewer than eleven sockets, which sends the outer loop
            // round again.
            if (!next)
                break;
            held.push_back(std::move(next));
        }
    }
    ASSERT_EQ(held.size(), 11u);
    const quint16 first = held.front()->serverPort();
    MCPServerManager::saveSettings(true, first, true);
    const MCPServerState state = startAndWait();
    ASSERT_EQ(state.kind, MCPServerState::Kind::running);
    // With first to first + 10 all taken, just the final candidate 0 can succeed, and the kernel
    // cannot hand out a port that is held here.
    EXPECT_TRUE(state.port < first || state.port > first + 10) << state.port;
    // The file must name the port actually bound, not the 0 that was asked for.
    EXPECT_EQ(bridgeFile().value(QStringLiteral("port")).toInt(), int(state.port));
}

// The second start overtakes the first, whose result must then be dropped. One starting and one
// running are announced: the second starting equals the state already set, so it stays silent.
TEST_F(MCPServerManagerTest, TwoStartsInARowAnnounceOneRun)
{
    m_manager->start();
    m_manager->start();
    ASSERT_TRUE(waitUntil([&] { return m_manager->state().kind == MCPServerState::Kind::running; }));
    testing_support::pumpFor(std::chrono::milliseconds(100)); // let the first start's late result arrive
    ASSERT_EQ(m_announced.size(), 2);
    EXPECT_EQ(m_announced[0], MCPServerState::starting());
    EXPECT_EQ(m_announced[1], m_manager->state());
    // Each start moves the generation on by one, and that is how a late result is recognised as
    // belonging to an earlier start.
    EXPECT_EQ(m_manager->generation(), 2);
}

TEST_F(MCPServerManagerTest, QuitDuringAStartLeavesNoBridgeFile)
{
    m_manager->start();
    // Nothing is pumped between the two calls, so the start has had no chance to deliver its
    // result when the quit happens.
    terminate();
    testing_support::pumpFor(std::chrono::milliseconds(200)); // the retired start's result comes and goes
    EXPECT_EQ(m_manager->state(), MCPServerState::stopped());
    EXPECT_FALSE(QFile::exists(bridgePath()));
}

// One request and the answer it must get. A null origin or host leaves that header out of the
// request.
struct RouteCase {
    const char* name;
    const char* method;
    const char* target;
    const char* origin; // nullptr: no header
    const char* host;
    // The form of the Authorization header to send. The real token is known only after the start,
    // so the table names a variant and the loop builds the text.
    enum class Auth { none, right, lowerCaseScheme, spaced, oneShort, oneLonger, oneChanged, basic, schemeOnly } auth;
    int status;
    const char* body; // exact, nullptr: not checked
    // Unlike body, a null here is checked: the answer must then have no Allow header at all.
    const char* allow;
};

// Path, Origin and Host are each judged before the token, and the token before the method. A wrong
// path without a token gives 404, a foreign origin without one gives 403, and GET without one
// gives 401, not 405.
TEST_F(MCPServerManagerTest, RoutesAndAuthorisesInOrder)
{
    using A = RouteCase::Auth;
    const char* const notFound = "Not found. The MCP endpoint is /mcp";
    const char* const unauthorised = R"({"error":"Connect through orvane-mcp, inside Orvane.app/Contents/MacOS"})";
    const RouteCase cases[] = {
        { "endpoint", "POST", "/mcp", nullptr, nullptr, A::right, 200, "posted:{}", nullptr },
        { "endpoint with slash", "POST", "/mcp/", nullptr, nullptr, A::right, 200, "posted:{}", nullptr },
        { "query ignored", "POST", "/mcp?x=1", nullptr, nullptr, A::right, 200, "posted:{}", nullptr },
        { "path is case-sensitive", "POST", "/MCP", nullptr, nullptr, A::right, 404, notFound, nullptr },
        { "no sub-paths", "POST", "/mcp/x", nullptr, nullptr, A::right, 404, notFound, nullptr },
        { "path before token", "GET", "/", nullptr, nullptr, A::none, 404, notFound, nullptr },
        { "origin localhost with port", "POST", "/mcp", "http://localhost:3000", nullptr, A::right, 200, nullptr,
            nullptr },
        { "origin bracketed ::1, other scheme", "POST", "/mcp", "https://[::1]:8443", nullptr, A::right, 200, nullptr,
            nullptr },
        { "origin with user information", "POST", "/mcp", "http://me@127.0.0.1", nullptr, A::right, 200, nullptr,
            nullptr },
        { "origin null", "POST", "/mcp", "null", nullptr, A::right, 403, "Forbidden origin", nullptr },
        { "origin foreign", "POST", "/mcp", "http://example.com", nullptr, A::right, 403, "Forbidden origin", nullptr },
        { "origin only begins with loopback", "POST", "/mcp", "http://127.0.0.1.evil", nullptr, A::right, 403,
            "Forbidden origin", nullptr },
        { "origin loopback as user information", "POST", "/mcp", "http://localhost@evil.com", nullptr, A::right, 403,
            "Forbidden origin", nullptr },
        { "origin other 127 address", "POST", "/mcp", "http://127.0.0.2", nullptr, A::right, 403, "Forbidden origin",
            nullptr },
        { "origin before token", "POST", "/mcp", "http://example.com", nullptr, A::none, 403, "Forbidden origin",
            nullptr },
        { "host with port", "POST", "/mcp", nullptr, "127.0.0.1:51004", A::right, 200, nullptr, nullptr },
        { "host in capitals", "POST", "/mcp", nullptr, "LOCALHOST", A::right, 200, nullptr, nullptr },
        { "host bracketed ::1", "POST", "/mcp", nullptr, "[::1]:80", A::right, 200, nullptr, nullptr },
        { "host unbracketed ::1", "POST", "/mcp", nullptr, "::1", A::right, 403, "Forbidden host", nullptr },
        { "host on the local network", "POST", "/mcp", nullptr, "192.168.1.2:80", A::right, 403, "Forbidden host",
            nullptr },
        { "host with trailing dot", "POST", "/mcp", nullptr, "localhost.", A::right, 403, "Forbidden host", nullptr },
        { "host before token", "POST", "/mcp", nullptr, "evil.com", A::none, 403, "Forbidden host", nullptr },
        { "no token", "POST", "/mcp", nullptr, nullptr, A::none, 401, unauthorised, nullptr },
        { "token one short", "POST", "/mcp", nullptr, nullptr, A::oneShort, 401, unauthorised, nullptr },
        { "token one longer", "POST", "/mcp", nullptr, nullptr, A::oneLonger, 401, unauthorised, nullptr },
        { "token one changed", "POST", "/mcp", nullptr, nullptr, A::oneChanged, 401, unauthorised, nullptr },
        { "basic scheme", "POST", "/mcp", nullptr, nullptr, A::basic, 401, unauthorised, nullptr },
        { "scheme alone", "POST", "/mcp", nullptr, nullptr, A::schemeOnly, 401, unauthorised, nullptr },
        { "scheme in lower case", "POST", "/mcp", nullptr, nullptr, A::lowerCaseScheme, 200, "posted:{}", nullptr },
        { "spaces around the token", "POST", "/mcp", nullptr, nullptr, A::spaced, 200, "posted:{}", nullptr },
        { "delete", "DELETE", "/mcp", nullptr, nullptr, A::right, 204, "", nullptr },
        { "get", "GET", "/mcp", nullptr, nullptr, A::right, 405, "Method not allowed", "POST, DELETE" },
        { "put", "PUT", "/mcp", nullptr, nullptr, A::right, 405, "Method not allowed", "POST, DELETE" },
        { "options", "OPTIONS", "/mcp", nullptr, nullptr, A::right, 405, "Method not allowed", "POST, DELETE" },
        { "head", "HEAD", "/mcp", nullptr, nullptr, A::right, 405, "", "POST, DELETE" },
        { "get without token", "GET", "/mcp", nullptr, nullptr, A::none, 401, unauthorised, nullptr },
    };

    ASSERT_EQ(startAndWait().kind, MCPServerState::Kind::running);
    const QString secret = token();
    ASSERT_EQ(secret.size(), 64);
    QString changed = secret;
    // Swapping one digit for a or b gives a token that surely differs but is still 64 hex digits
    // long, so neither its length nor its alphabet can be the reason for the refusal.
    changed[10] = changed[10] == u'a' ? u'b' : u'a';

    // On one kept-alive connection while it lasts: no answer may put the stream out of step. A refused request
    // closes it, so its body is never read.
    auto client = std::make_unique<RawHttpClient>(m_manager->state().port);
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!client->isConnected())
            client = std::make_unique<RawHttpClient>(m_manager->state().port);
        QByteArray request = QByteArray(c.method) + ' ' + c.target + " HTTP/1.1\r\n";
        if (c.origin)
            request += QByteArray("Origin: ") + c.origin + "\r\n";
        if (c.host)
            request += QByteArray("Host: ") + c.host + "\r\n";
        switch (c.auth) {
        case A::none:
            break;
        case A::right:
            request += "Authorization: Bearer " + secret.toLatin1() + "\r\n";
            break;
        case A::lowerCaseScheme:
            request += "Authorization: bearer " + secret.toLatin1() + "\r\n";
            break;
        case A::spaced:
            request += "Authorization:   Bearer    " + secret.toLatin1() + "  \r\n";
            break;
        case A::oneShort:
            request += "Authorization: Bearer " + secret.chopped(1).toLatin1() + "\r\n";
            break;
        case A::oneLonger:
            request += "Authorization: Bearer " + secret.toLatin1() + "0\r\n";
            break;
        case A::oneChanged:
            request += "Authorization: Bearer " + changed.toLatin1() + "\r\n";
            break;
        case A::basic:
            request += "Authorization: Basic " + secret.toLatin1() + "\r\n";
            break;
        case A::schemeOnly:
            request += "Authorization: Bearer\r\n";
            break;
        }
        // The two body bytes go out with every method, GET and HEAD included. If an answer that
        // keeps the connection left them unread, they would become the start of the next request
        // line and the following case would fail.
        request += "Content-Length: 2\r\n\r\n{}";
        client->send(request);
        // An answer to HEAD has no body whatever its Content-Length says, so the reader must be
        // told not to wait for one.
        const auto response = client->readResponse(QByteArray(c.method) == "HEAD");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        if (c.body) {
            EXPECT_EQ(response->body, QByteArray(c.body));
        }
        EXPECT_EQ(
            response->header("Allow"), c.allow ? std::optional<QString>(QString::fromLatin1(c.allow)) : std::nullopt);
        EXPECT_EQ(response->header("Cache-Control"), QStringLiteral("no-store"));
        if (c.status == 401) {
            EXPECT_EQ(response->header("WWW-Authenticate"), QStringLiteral("Bearer realm=\"Orvane MCP\""));
            EXPECT_EQ(response->header("Content-Type"), QStringLiteral("application/json"));
        }
        if (c.status == 204) {
            EXPECT_EQ(response->header("Content-Length"), QStringLiteral("0"));
        }
        // Refusals by path, origin, host or token close the connection. A 405 comes after the
        // token was accepted, so it keeps the connection open like a success.
        const bool refused = c.status == 401 || c.status == 403 || c.status == 404;
        EXPECT_EQ(response->header("Connection"), refused ? QStringLiteral("close") : QStringLiteral("keep-alive"));
        if (refused) {
            // The header is just a promise; this checks that the server really hangs up.
            EXPECT_TRUE(client->waitClosed());
        }
    }
}

// A second start on a running manager makes a new token, and the old one stops working at once,
// without a separate stop.
TEST_F(MCPServerManagerTest, RestartRetiresTheOldToken)
{
    ASSERT_EQ(startAndWait().kind, MCPServerState::Kind::running);
    const QString oldToken = token();
    ASSERT_EQ(startAndWait().kind, MCPServerState::Kind::running);
    const QString newToken = token();
    EXPECT_NE(oldToken, newToken);

    for (const auto& [presented, status] : { std::pair { oldToken, 401 }, std::pair { newToken, 200 } }) {
        // A new connection for each token, because the 401 for the first one closes its own.
        RawHttpClient client(m_manager->state().port);
        client.send("POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + presented.toLatin1() + "\r\n\r\n");
        const auto response = client.readResponse();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, status);
    }
}

TEST_F(MCPServerManagerTest, RefusalComesBeforeTheBody)
{
    ASSERT_EQ(startAndWait().kind, MCPServerState::Kind::running);
    // Only the header block of the largest body allowed: the answer may not wait for the body.
    RawSocket peer(m_manager->state().port);
    // The announced length is 8 × 1024 × 1024 bytes and none of them follow. A server that read
    // the body before checking the token would wait here and send nothing.
    ASSERT_TRUE(peer.sendAll("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 8388608\r\n\r\n"));
    // The answer is compared byte for byte, header order included. The length of 72 is that of the
    // JSON text, so rewording the message means changing the number too.
    EXPECT_EQ(peer.readUntilClosed(),
        QByteArray("HTTP/1.1 401 Unauthorized\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: 72\r\n"
                   "Content-Type: application/json\r\nWWW-Authenticate: Bearer realm=\"Orvane MCP\"\r\n\r\n"
                   R"({"error":"Connect through orvane-mcp, inside Orvane.app/Contents/MacOS"})"));
}

// The project's own test client could share a misreading of HTTP with the server. curl checks
// status lines, framing and the empty answers to DELETE and HEAD independently.
TEST_F(MCPServerManagerTest, AnsweredByAClientNobodyHereWrote)
{
    const QString curl = QStringLiteral("/usr/bin/curl");
    if (!QFile::exists(curl))
        GTEST_SKIP() << "curl is not installed";
    ASSERT_EQ(startAndWait().kind, MCPServerState::Kind::running);
    const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_manager->state().port);
    const QString auth = QStringLiteral("Authorization: Bearer ") + token();

    const struct {
        QStringList arguments;
        QStringList expected;
    } cases[] = {
        { { "-sS", "-i", "-H", auth, "-H", "Content-Type: application/json", "--data-binary", R"({"id":1})", url },
            { "HTTP/1.1 200 OK", "Cache-Control: no-store", "posted:{\"id\":1}" } },
        { { "-sS", "-i", "-X", "DELETE", "-H", auth, url }, { "HTTP/1.1 204 No Content" } },
        { { "-sS", "-I", "-H", auth, url }, { "HTTP/1.1 405 Method Not Allowed", "Allow: POST, DELETE" } },
        { { "-sS", "-i", url }, { "HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Bearer realm=\"Orvane MCP\"" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        QProcess process;
        // curl's own limit of 20 seconds is shorter than the 30 allowed below, so a hanging answer
        // ends as a curl error with a message rather than as a bare timeout.
        process.start(curl, QStringList { "--max-time", "20" } + c.arguments);
        ASSERT_TRUE(process.waitForFinished(30'000));
        // Without its fail option curl exits with 0 even on 401 or 405. Another code therefore
        // means that the transfer itself went wrong, for instance through a body shorter than
        // announced.
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        for (const QString& expected : c.expected) {
            EXPECT_TRUE(output.contains(expected)) << output.toStdString();
        }
    }
}

} // namespace
