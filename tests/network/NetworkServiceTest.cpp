/*
 * Exercises the network client's JSON GET and file download against a local fixture server and
 * checks what the result callbacks receive. Each test sets up routes with canned replies, starts a
 * request, polls with waitUntil until the callback has filled an optional, then compares kind,
 * status and content. The download tests share a fixture that owns the target directory, the
 * server and a helper that runs one download to its end. Failure cases also read the application
 * log from a remembered offset, so that offset must be taken before the download starts.
 */
#include "control/NetworkService.h"

#include "platform/dispatch/Dispatch.h"
#include "records/Logger.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <mutex>

using testing_support::readFile;
using testing_support::waitUntil;
using Kind = NetworkService::Result<QVariant>::Kind;

namespace {

// A loopback port that refuses connections: bound once, then closed.
quint16 closedPort()
{
    // Listening on port 0 lets the system choose a free port. The number has to be read before
    // close(), because a QTcpServer that is not listening reports port 0.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

// The error lines the client writes to the application log from now on.
class LogCapture {
public:
    // Remembers the current size of the log in bytes, so construct this before the action whose
    // log lines are wanted.
    LogCapture()
        : m_start(readFile(Logger::logFileURL()).size())
    {
    }
    QStringList lines() const
    {
        // Flushes first so that lines still held by the logger reach the file before it is read.
        // The offset is in bytes, so mid() cuts the raw data and only the remainder is decoded as
        // UTF-8. Each call reads the file again and may return more lines than the last.
        Logger::flush();
        QStringList out;
        for (const QString& line :
            QString::fromUtf8(readFile(Logger::logFileURL()).mid(m_start)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out.append(line);
        return out;
    }

private:
    qsizetype m_start;
};

// One reply and the outcome expected for it. The name is both the route path and the trace label,
// so it must be unique and usable in a URL.
struct GetCase {
    const char* name;
    FixtureServer::Reply reply;
    Kind kind;
    int status; // failure only
};

} // namespace

TEST(NetworkServiceGet, AnswersAsTheJSONRulesSay)
{
    FixtureServer server;
    const GetCase cases[] = {
        { "json", FixtureServer::Reply::http(200, "application/json", R"({"Drivers":["Redis"],"n":2})"), Kind::success,
            0 },
        { "jsonWithCharset", FixtureServer::Reply::http(200, "application/json; charset=utf-8", R"({"a":1})"),
            Kind::success, 0 },
        { "textJavascript", FixtureServer::Reply::http(200, "text/javascript", R"({"a":1})"), Kind::success, 0 },
        { "jsonWithoutLength", FixtureServer::Reply::http(200, "text/json", R"({"a":1})", false), Kind::success, 0 },
        { "notFound", FixtureServer::Reply::http(404, "application/json", R"({"error":1})"), Kind::failure, 404 },
        { "html", FixtureServer::Reply::http(200, "text/html", "<html>hi</html>"), Kind::failure, 200 },
        { "brokenJSON", FixtureServer::Reply::http(200, "application/json", R"({"a":)"), Kind::failure, 200 },
        { "serverError", FixtureServer::Reply::http(500, "application/json", "{}"), Kind::failure, 500 },
        { "cutMidWay",
            [] {
                // The body is 4000 spaces and then "{}", 4002 bytes that would parse as JSON if
                // they all arrived, since leading whitespace is allowed. Breaking off after 200
                // bytes therefore tests the lost connection and not bad syntax. The expected
                // status is -1 even though the reply began as a 200.
                auto r = FixtureServer::Reply::http(200, "application/json", QByteArray(4000, ' ') + "{}");
                r.breakAfter = 200;
                return r;
            }(),
            Kind::failure, -1 },
    };
    for (const auto& c : cases)
        server.route(QStringLiteral("/") + QLatin1String(c.name), c.reply);
    // Leads to the "json" route registered by the loop above, so the redirect check further down
    // can look for that body's Drivers list.
    server.route(
        QStringLiteral("/moved"), FixtureServer::Reply::redirect(server.url(QStringLiteral("/json")).toLatin1()));

    NetworkService client(NetworkService::Options {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<NetworkService::Result<QVariant>> result;
        client.get(server.url(QStringLiteral("/") + QLatin1String(c.name)), {}, [&](const auto& r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->kind, c.kind);
        // Status is compared for failures only, so the 0 in the success rows is a filler. For
        // successes, "a" must be 1 where present; the "json" body has no "a", so the default of 1
        // lets it pass.
        if (c.kind == Kind::failure)
            EXPECT_EQ(result->status, c.status);
        else
            EXPECT_EQ(result->value->toMap().value(QStringLiteral("a"), 1).toInt(), 1);
    }

    std::optional<NetworkService::Result<QVariant>> moved;
    client.get(server.url(QStringLiteral("/moved")), {}, [&](const auto& r) { moved = r; });
    ASSERT_TRUE(waitUntil([&] { return moved.has_value(); }));
    ASSERT_TRUE(moved->isSuccess());
    EXPECT_EQ(
        moved->value->toMap().value(QStringLiteral("Drivers")).toStringList(), QStringList { QStringLiteral("Redis") });
}

TEST(NetworkServiceGet, NoHTTPAnswerGivesMinusOneOnTheMainQueue)
{
    NetworkService client(NetworkService::Options {});
    // Four ways to get no HTTP answer: a refused connection, plain HTTP to another host, a scheme
    // other than HTTP, and text with no scheme at all. All must end alike, as a failure with
    // status -1.
    const QString urls[] = {
        QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort()),
        QStringLiteral("http://orvane.invalid/osx/engines"), // plain HTTP off this machine is never sent
        QStringLiteral("file:///etc/passwd"),
        QStringLiteral("not a url"),
    };
    for (const QString& url : urls) {
        SCOPED_TRACE(url.toStdString());
        std::optional<NetworkService::Result<QVariant>> result;
        // Starts as false and is set inside the callback, because only there can the delivering
        // thread be seen.
        bool onMain = false;
        client.get(url, {}, [&](const auto& r) {
            onMain = dispatch::isMainThread();
            result = r;
        });
        EXPECT_FALSE(result.has_value()); // never inside the call
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_TRUE(onMain);
        EXPECT_EQ(result->kind, Kind::failure);
        EXPECT_EQ(result->status, -1);
    }
}

// Shared ground for the download tests. Each test creates its client as a local, so the client is
// destroyed before the server and the home directory held here.
class NetworkServiceDownload : public ::testing::Test {
protected:
    struct Outcome {
        std::optional<NetworkService::Result<NetworkService::Response>> result;
        QList<QPair<qint64, qint64>> progress;
        std::mutex mutex;
    };

    // Starts one download to target() and waits up to 20 seconds for its result. Both callbacks
    // hold the outcome by shared pointer, so it stays alive as long as either of them does, even
    // if the wait gives up.
    std::shared_ptr<Outcome> run(NetworkService& client, const QString& url)
    {
        auto outcome = std::make_shared<Outcome>();
        client.download(
            QUrl(url), target(),
            [outcome](std::int64_t done, std::int64_t total) {
                std::lock_guard lock(outcome->mutex);
                outcome->progress.append({ done, total });
            },
            [outcome](const auto& r) { outcome->result = r; });
        // EXPECT is used because gtest's ASSERT macros need a function returning void. After a
        // timeout the outcome still comes back with an empty result, so callers must check it
        // before reading it.
        EXPECT_TRUE(waitUntil([&] { return outcome->result.has_value(); }, std::chrono::seconds(20)));
        return outcome;
    }
    QString target() const { return m_home.file(QStringLiteral("archive.zip")); }
    // Hidden files are listed too, so a partial file left beside the target under a dot name would
    // show up. Subdirectories are not searched.
    QStringList leftovers() const { return QDir(m_home.path()).entryList(QDir::Files | QDir::Hidden); }

    TempHome m_home;
    FixtureServer m_server;
    // 300003 bytes with a distinct ending, so a comparison with the saved file also proves that
    // the tail arrived.
    QByteArray m_body = QByteArray(300000, 'z') + QByteArray("end");
};

TEST_F(NetworkServiceDownload, CompleteBodiesArriveWithOrWithoutALength)
{
    m_server.route(QStringLiteral("/with"), FixtureServer::Reply::http(200, "application/zip", m_body, true));
    m_server.route(QStringLiteral("/without"), FixtureServer::Reply::http(200, "application/zip", m_body, false));
    m_server.route(
        QStringLiteral("/moved"), FixtureServer::Reply::redirect(m_server.url(QStringLiteral("/with")).toLatin1()));
    NetworkService client(NetworkService::Options {});

    for (const char* path : { "/with", "/without", "/moved" }) {
        SCOPED_TRACE(path);
        // Clears the previous pass's archive; otherwise its identical content could satisfy the
        // checks below without a new file being written.
        QFile::remove(target());
        auto outcome = run(client, m_server.url(QLatin1String(path)));
        ASSERT_TRUE(outcome->result && outcome->result->isSuccess());
        EXPECT_EQ(outcome->result->value->statusCode, 200);
        EXPECT_EQ(readFile(target()), m_body);
        EXPECT_EQ(leftovers(), QStringList { QStringLiteral("archive.zip") });
        ASSERT_FALSE(outcome->progress.isEmpty());
        // The last progress report carries the total. With no length sent it must be zero or
        // negative; for "/moved" it must be the size of the final body, 300003, and not that of
        // the redirect reply.
        const qint64 total = outcome->progress.last().second;
        if (QByteArray(path) == "/without")
            EXPECT_LE(total, 0);
        else
            EXPECT_EQ(total, m_body.size());
    }
}

TEST_F(NetworkServiceDownload, FailuresLeaveNoFileAndAreLogged)
{
    auto cut = FixtureServer::Reply::http(200, "application/zip", m_body, true);
    // Breaks the connection after 100000 bytes, well short of the 300003-byte body, so some data
    // has arrived before the failure.
    cut.breakAfter = 100000;
    m_server.route(QStringLiteral("/cut"), cut);
    m_server.route(QStringLiteral("/error"), FixtureServer::Reply::http(500, "text/plain", "boom"));
    m_server.route(QStringLiteral("/toPlainRemote"), FixtureServer::Reply::redirect("http://orvane.invalid/x.zip"));
    NetworkService client(NetworkService::Options {});

    // The log text tells apart cases that share status -1. A redirect from the local server to a
    // plain HTTP host must log "Redirect", while asking for such a host directly must log "Only
    // HTTPS".
    const struct {
        QString url;
        int status;
        QString logStart;
    } cases[] = {
        { m_server.url(QStringLiteral("/error")), 500, QStringLiteral("Download failed: 500 ") },
        { m_server.url(QStringLiteral("/cut")), -1, QStringLiteral("Download failed: -1 ") },
        { m_server.url(QStringLiteral("/toPlainRemote")), -1, QStringLiteral("Download failed: -1 Redirect") },
        { QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort()), -1, QStringLiteral("Download failed: -1 ") },
        { QStringLiteral("http://orvane.invalid/x.zip"), -1, QStringLiteral("Download failed: -1 Only HTTPS") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        // Created anew for each case and before run(), so the count of one line below covers this
        // download alone.
        LogCapture log;
        testing_support::writeFile(target(), "older file");
        auto outcome = run(client, c.url);
        ASSERT_TRUE(outcome->result);
        EXPECT_EQ(outcome->result->kind, NetworkService::Result<NetworkService::Response>::Kind::failure);
        EXPECT_EQ(outcome->result->status, c.status);
        EXPECT_EQ(readFile(target()), QByteArray("older file")); // a failed download replaces nothing
        EXPECT_EQ(leftovers(), QStringList { QStringLiteral("archive.zip") });
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.lines().first().contains(QStringLiteral("[ERROR] ")));
        // section() drops everything up to the first ": " and keeps the rest, later colons
        // included. A line ending in "x: Download failed: 500 y" gives "Download failed: 500 y",
        // which is matched from its start.
        EXPECT_TRUE(log.lines().first().section(QStringLiteral(": "), 1, -1).startsWith(c.logStart))
            << log.lines().first().toStdString();
    }
}

TEST_F(NetworkServiceDownload, TheTimeOutIsOnSilenceNotOnTheWholeTransfer)
{
    auto trickle = FixtureServer::Reply::http(200, "application/zip", QByteArray(3000, 't'), true);
    // 3000 body bytes in chunks of 300 take about ten steps. Each gap of 250 ms is a quarter of
    // the one-second limit set below, while the whole transfer lasts longer than that limit.
    trickle.trickleChunk = 300;
    trickle.trickleInterval = std::chrono::milliseconds(250); // about 3 s in all, never silent for 1 s
    m_server.route(QStringLiteral("/trickle"), trickle);
    auto stall = FixtureServer::Reply::http(200, "application/zip", QByteArray(3000, 's'), true);
    // Holds back the last 1000 bytes. The offset is worked out from the built reply, so it follows
    // any change in the reply's size.
    stall.stallAfter = stall.bytes.size() - 1000;
    m_server.route(QStringLiteral("/stall"), stall);
    NetworkService client(NetworkService::Options { std::chrono::seconds(1), 10 });

    auto slow = run(client, m_server.url(QStringLiteral("/trickle")));
    ASSERT_TRUE(slow->result);
    EXPECT_TRUE(slow->result->isSuccess());
    EXPECT_EQ(readFile(target()).size(), 3000);

    // The trickle run left a complete archive here, and a failed download leaves an older file in
    // place, so without this removal the final check that no file exists would fail.
    QFile::remove(target());
    auto stalled = run(client, m_server.url(QStringLiteral("/stall")));
    ASSERT_TRUE(stalled->result);
    EXPECT_EQ(stalled->result->status, -1);
    EXPECT_FALSE(QFile::exists(target()));
}
