/*
 * Checks the HTTP server over real sockets: how it frames and refuses requests, the bytes it
 * writes, its limits and timeouts, and whom it drops when it is full. A TestHttpServer runs the
 * server with a handler that mostly echoes the request as JSON, which echoOf() reads back; /hold
 * instead parks a request until the test calls release(), after waitHeld() has confirmed that it
 * arrived. Tests shorten the timeouts they want to see and lengthen those that would blur the
 * result. Where the client can't see an effect, they watch the server's connection count or its
 * count of parsed bytes.
 */
#include "mcp/MCPHTTPServer.h"
#include "tests/mcp/RawHttpClient.h"
#include "tests/mcp/RawSocket.h"
#include "tests/mcp/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>

#include <poll.h>

namespace {

// This process's resident memory, as the kernel counts it.
qint64 residentKiB()
{
    const QByteArray status = testing_support::readFile(QStringLiteral("/proc/self/status"));
    const qsizetype field = status.indexOf("VmRSS:");
    // The label is six characters long, so the value starts at field + 6 and runs to the end of
    // the line. From "VmRSS:   51200 kB" that leaves "51200 kB" once trimmed, and the first word
    // is the number. Without the field the result is -1.
    return field < 0 ? -1 : status.mid(field + 6, status.indexOf('\n', field) - field - 6).trimmed().split(' ').first().toLongLong();
}

// A body that isn't a JSON object gives an empty one, so fields read from it come back as defaults
// such as "" or 0.
QJsonObject echoOf(const RawHttpResponse& response)
{
    return QJsonDocument::fromJson(response.body).object();
}

struct FramingCase {
    const char* name;
    QByteArray request;
    int status;
    const char* refusal; // the plain-text body of a refused request; nullptr when the request reaches the handler
    const char* method;
    const char* path;
    QList<QPair<QString, QString>> headers; // expected among the request's headers
    QStringList absentHeaders;
    // Whether the server ends the connection after this answer. It does so for each refusal, and
    // for an accepted request that asks for it.
    bool closes;
};

TEST(MCPHTTPServerTest, FramesRequestsAndRefusesMalformedOnes)
{
    TestHttpServer fixture;
    ASSERT_NE(fixture.port(), 0);
    // One more than 8 * 1024 * 1024 = 8388608. No body follows, so the refusal has to come from
    // the announced length alone.
    const QByteArray hugeLength = "POST /x HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n";
    // A length that is negative or not a number is a bad request with 400. One with too many
    // digits for 64 bits is still a number, so it must end as 413, like the length just over the
    // limit, and not as a failed conversion.
    const FramingCase cases[] = {
        { "query is cut off", "GET /mcp?x=1 HTTP/1.1\r\n\r\n", 200, nullptr, "GET", "/mcp", {}, {}, false },
        { "method upper-cased, HTTP/1.0 kept alive", "post /mcp HTTP/1.0\r\n\r\n", 200, nullptr, "POST", "/mcp", {}, {},
            false },
        { "runs of spaces in the request line", "GET    /a   HTTP/1.1\r\n\r\n", 200, nullptr, "GET", "/a", {}, {},
            false },
        { "header trimmed and lower-cased, line without colon ignored",
            "GET /h HTTP/1.1\r\n  X-Test :  a b  \r\nnocolon\r\n\r\n", 200, nullptr, "GET", "/h",
            { { "x-test", "a b" } }, { "nocolon" }, false },
        { "later header wins", "GET /h HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", 200, nullptr, "GET", "/h",
            { { "x-a", "2" } }, {}, false },
        { "identity transfer coding accepted", "POST /t HTTP/1.1\r\nTransfer-Encoding: IDENTITY\r\n\r\n", 200, nullptr,
            "POST", "/t", {}, {}, false },
        { "Connection close in any case", "GET /c HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", 200, nullptr, "GET", "/c", {},
            {}, true },
        { "lone method", "GET\r\n\r\n", 400, "Bad request", nullptr, nullptr, {}, {}, true },
        { "header block not UTF-8", "GET /\xff\xfe HTTP/1.1\r\n\r\n", 400, "Bad request", nullptr, nullptr, {}, {},
            true },
        { "chunked body", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411,
            "Chunked requests are not supported, send a Content-Length", nullptr, nullptr, {}, {}, true },
        { "negative length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "Bad Content-Length", nullptr,
            nullptr, {}, {}, true },
        { "length not a number", "POST /x HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400, "Bad Content-Length", nullptr,
            nullptr, {}, {}, true },
        { "length one byte over the body limit", hugeLength, 413, "Request too large", nullptr, nullptr, {}, {}, true },
        { "length far over the body limit", "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413,
            "Request too large", nullptr, nullptr, {}, {}, true },
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection for each case, since the refused ones end theirs.
        RawHttpClient client(fixture.port());
        ASSERT_TRUE(client.isConnected());
        client.send(c.request);
        const auto response = client.readResponse();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("Cache-Control"), QStringLiteral("no-store"));
        EXPECT_EQ(response->header("Connection"), c.closes ? QStringLiteral("close") : QStringLiteral("keep-alive"));
        if (c.refusal) {
            EXPECT_EQ(response->body, QByteArray(c.refusal));
            EXPECT_EQ(response->header("Content-Type"), QStringLiteral("text/plain; charset=utf-8"));
        } else {
            const QJsonObject echo = echoOf(*response);
            EXPECT_EQ(echo.value("method").toString(), QString::fromLatin1(c.method));
            EXPECT_EQ(echo.value("path").toString(), QString::fromLatin1(c.path));
            // None of the accepted requests announces a length, and that has to count as an empty
            // body. Otherwise the server would wait for more, or take the next request for a body.
            EXPECT_EQ(echo.value("bodyLength").toInt(), 0);
            for (const auto& [name, value] : c.headers)
                EXPECT_EQ(echo.value("headers").toObject().value(name).toString(), value) << name.toStdString();
            for (const QString& name : c.absentHeaders)
                EXPECT_FALSE(echo.value("headers").toObject().contains(name)) << name.toStdString();
        }
        if (c.closes) {
            EXPECT_TRUE(client.waitClosed());
        } else {
            // Still usable: a second request on the same connection is answered.
            client.send("GET /again HTTP/1.1\r\n\r\n");
            const auto again = client.readResponse();
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(echoOf(*again).value("path").toString(), QStringLiteral("/again"));
        }
    }
}

TEST(MCPHTTPServerTest, WritesExactBytes)
{
    TestHttpServer fixture;
    // The expected lengths are those of the bodies: {"ok":true} is 11 bytes and "answer" is 6.
    // Status 431 has its own reason phrase, while 503 gets the general "Error".
    const struct {
        QByteArray request;
        QByteArray answer;
    } cases[] = {
        { "POST /json HTTP/1.1\r\n\r\n",
            "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: keep-alive\r\nContent-Length: 11\r\n"
            "Content-Type: application/json\r\n\r\n{\"ok\":true}" },
        { "GET /status/503 HTTP/1.1\r\n\r\n",
            "HTTP/1.1 503 Error\r\nCache-Control: no-store\r\nConnection: keep-alive\r\nContent-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nanswer" },
        { "GET /status/431 HTTP/1.1\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nanswer" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        RawHttpClient client(fixture.port());
        client.send(c.request);
        const auto response = client.readResponse();
        ASSERT_TRUE(response.has_value());
        // The raw bytes are compared because header lookups would hide the order of the headers,
        // the line ends and the reason phrase.
        EXPECT_EQ(response->raw, c.answer);
    }
}

TEST(MCPHTTPServerTest, HeaderBlockLimitOnBothSides)
{
    TestHttpServer fixture;
    const QByteArray start = "GET /big HTTP/1.1\r\nX-Pad: ";

    // Exactly the limit without a blank line: the server keeps waiting, and the blank line completes it.
    RawHttpClient atLimit(fixture.port());
    // The start is 26 bytes long, so 65510 of padding bring the block to exactly 65536. The blank
    // line that follows isn't counted against the limit.
    atLimit.send(start + QByteArray(65536 - start.size(), 'a'));
    atLimit.send("\r\n\r\n");
    const auto accepted = atLimit.readResponse();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(echoOf(*accepted).value("path").toString(), QStringLiteral("/big"));

    RawHttpClient over(fixture.port());
    // One byte more, and no blank line. The refusal must come without waiting for the end of the
    // block, or a peer could make the server collect headers forever.
    over.send(start + QByteArray(65537 - start.size(), 'a'));
    const auto refused = over.readResponse();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 431);
    EXPECT_EQ(refused->body, QByteArray("Request header too large"));
    EXPECT_EQ(refused->header("Connection"), QStringLiteral("close"));
    EXPECT_TRUE(over.waitClosed());
}

TEST(MCPHTTPServerTest, BodyOfExactlyTheLimitIsTaken)
{
    TestHttpServer fixture;
    RawHttpClient client(fixture.port());
    const QByteArray body(8 * 1024 * 1024, 'b');
    client.send("POST /body HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n");
    client.send(body.first(1000)); // a body may arrive in pieces
    // The remaining 8387608 bytes of the body and the next request go out together. The server has
    // to cut at exactly 8388608: one byte off, and the second request would lose its start or the
    // body would grow.
    client.send(body.sliced(1000) + "GET /next HTTP/1.1\r\n\r\n");
    const auto response = client.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(echoOf(*response).value("bodyLength").toInt(), 8388608);
    const auto next = client.readResponse();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(echoOf(*next).value("path").toString(), QStringLiteral("/next"));
}

TEST(MCPHTTPServerTest, PipelinedRequestsAreTakenOneAfterTheOther)
{
    TestHttpServer fixture;
    RawHttpClient client(fixture.port());
    // Both requests are sent at once, so the second can already be in the server's buffer while
    // the first is held.
    client.send("GET /hold HTTP/1.1\r\n\r\nPOST /second HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(fixture.waitHeld());
    fixture.release(MCPHTTPResponse::text(QStringLiteral("first"), 200));

    const auto first = client.readResponse();
    const auto second = client.readResponse();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->body, QByteArray("first"));
    EXPECT_EQ(echoOf(*second).value("path").toString(), QStringLiteral("/second"));
    EXPECT_EQ(echoOf(*second).value("bodyHead").toString(), QStringLiteral("abc"));
    // The order of the answers alone wouldn't show when the second request was handled. The events
    // do: it reached the handler only after the first had been released.
    EXPECT_EQ(fixture.events(), QStringList({ "handled /hold", "released", "handled /second" }));
}

TEST(MCPHTTPServerTest, RequestInHandIsAnsweredAfterThePeerStopsSending)
{
    TestHttpServer fixture;
    RawHttpClient client(fixture.port());
    client.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(fixture.waitHeld());
    // Ends only the client's sending side. The server sees the end of input while it still owes an
    // answer, and must not treat that as a peer that has left.
    client.finishSending();
    fixture.release(MCPHTTPResponse::text(QStringLiteral("still owed"), 200));
    const auto response = client.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, QByteArray("still owed"));
    // With the answer delivered and no further request possible, the server closes its side too.
    EXPECT_TRUE(client.waitClosed());
}

TEST(MCPHTTPServerTest, HeadAnswersCarryNoBody)
{
    TestHttpServer fixture;
    RawHttpClient client(fixture.port());
    // Sent together, so that the second answer follows directly on the first and shows any stray
    // byte between them.
    client.send("HEAD /json HTTP/1.1\r\n\r\nGET /json HTTP/1.1\r\n\r\n");
    const auto head = client.readResponse(true);
    ASSERT_TRUE(head.has_value());
    // The length is the one GET would report, although no body follows.
    EXPECT_EQ(head->header("Content-Length"), QStringLiteral("11"));
    EXPECT_TRUE(head->body.isEmpty());
    // Were a body sent after the HEAD answer, this would parse it as the next status line.
    const auto get = client.readResponse();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->statusLine, QStringLiteral("HTTP/1.1 200 OK"));
    EXPECT_EQ(get->body, QByteArray("{\"ok\":true}"));
}

TEST(MCPHTTPServerTest, IncompleteRequestTimesOutButIdleConnectionStays)
{
    MCPHTTPServer::Limits limits;
    // Only the time for reading a request is shortened; the idle limit keeps its default, so the
    // two can be told apart.
    limits.requestReadTimeout = std::chrono::milliseconds(200);
    TestHttpServer fixture(limits);

    // One request stops inside its header block, the other after 3 of 10 body bytes, so the
    // timeout has to cover both stages.
    for (const QByteArray& partial : { QByteArray("GET /slow HTTP/1.1\r\nX-A: b"),
             QByteArray("POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc") }) {
        SCOPED_TRACE(partial.toStdString());
        RawHttpClient stalled(fixture.port());
        stalled.send(partial);
        EXPECT_TRUE(stalled.waitClosed());
        EXPECT_TRUE(stalled.received().isEmpty()); // closed without an answer
    }

    RawHttpClient idle(fixture.port());
    idle.send("GET /one HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(idle.readResponse().has_value());
    // Three times the 200 ms read timeout. A timer that kept running between requests would have
    // closed this connection by now.
    testing_support::pumpFor(std::chrono::milliseconds(600));
    idle.send("GET /two HTTP/1.1\r\n\r\n");
    const auto two = idle.readResponse();
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(echoOf(*two).value("path").toString(), QStringLiteral("/two"));
}

// What a peer without the token does with each of the connections it holds.
struct Hold {
    const char* name;
    QByteArray sends; // sent once after connecting
    bool readsTheAnswer;
};

TEST(MCPHTTPServerTest, PeersWithoutTheTokenNeverKeepItsHolderOut)
{
    MCPHTTPServer::Limits limits;
    limits.lingerTimeout = std::chrono::seconds(60); // refused connections would otherwise leave on their own
    // Each row keeps a connection occupied in another state: before any request, after a refusal,
    // with 500 requests pipelined and no answer read, in the middle of a header block, and in the
    // middle of a body.
    const Hold holds[] = {
        { "never send a byte", {}, false },
        { "stay after a refused request", "GET /x HTTP/1.1\r\n\r\n", true },
        { "pipeline without reading", QByteArray("GET /nope HTTP/1.1\r\n\r\n").repeated(500), false },
        { "leave a request unfinished", "POST /mcp HTTP/1.1\r\nX-A: b", false },
        { "announce a large body", "POST /mcp HTTP/1.1\r\nContent-Length: 8388608\r\n\r\nabc", false },
    };
    for (const Hold& hold : holds) {
        SCOPED_TRACE(hold.name);
        TestHttpServer fixture(limits, TestHttpServer::tokenAdmission());
        std::vector<std::unique_ptr<RawSocket>> held;
        for (int i = 0; i < MCPHTTPServer::kMaxConnections; ++i) {
            held.push_back(std::make_unique<RawSocket>(fixture.port()));
            ASSERT_TRUE(held.back()->isConnected());
            if (!hold.sends.isEmpty()) {
                ASSERT_TRUE(held.back()->sendAll(hold.sends));
            }
            if (hold.readsTheAnswer) {
                ASSERT_TRUE(held.back()->readAnswer().has_value());
            }
        }
        // A connect succeeds as soon as the kernel has queued the connection, so the peers may be
        // connected before the server has accepted them. The test goes on only when the server
        // itself counts a full house.
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return fixture.server().openConnectionCount() == MCPHTTPServer::kMaxConnections; }));

        // This connection is one more than the limit, so it can only be served if one of the held
        // ones gives way.
        RawHttpClient owner(fixture.port());
        owner.send("GET /owner HTTP/1.1\r\nX-Token: secret\r\n\r\n");
        const auto answer = owner.readResponse();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(echoOf(*answer).value("path").toString(), QStringLiteral("/owner"));
        EXPECT_LE(fixture.server().openConnectionCount(), MCPHTTPServer::kMaxConnections);
    }
}

TEST(MCPHTTPServerTest, RoomIsMadeFromTheLongestWithoutAnAdmittedRequest)
{
    TestHttpServer fixture({}, TestHttpServer::tokenAdmission());
    const QByteArray admitted = "GET /a HTTP/1.1\r\nX-Token: secret\r\n\r\n";
    std::vector<std::unique_ptr<RawSocket>> clients;
    // Leaves one place free. Reading each answer before the next client connects makes the order
    // of the last admitted requests the order of the vector, which the later part relies on.
    for (int i = 0; i < MCPHTTPServer::kMaxConnections - 1; ++i) {
        clients.push_back(std::make_unique<RawSocket>(fixture.port()));
        ASSERT_TRUE(clients.back()->sendAll(admitted));
        ASSERT_TRUE(clients.back()->readAnswer().has_value()) << "client " << i;
    }
    // Takes the last place and never sends anything, so it is the only connection without an
    // admitted request.
    RawSocket silent(fixture.port());
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return fixture.server().openConnectionCount() == MCPHTTPServer::kMaxConnections; }));

    // The newcomer takes the silent peer's place, though that peer came after every admitted one.
    RawSocket newcomer(fixture.port());
    ASSERT_TRUE(newcomer.sendAll(admitted));
    ASSERT_TRUE(newcomer.readAnswer().has_value());
    EXPECT_TRUE(silent.readUntilClosed().has_value());

    // With only admitted connections open, the one whose last admitted request is oldest goes; the first client
    // has just made a new one, so the second is that connection.
    ASSERT_TRUE(clients[0]->sendAll(admitted));
    ASSERT_TRUE(clients[0]->readAnswer().has_value());
    // Sends nothing: its arrival alone must make the server give up a place.
    RawSocket late(fixture.port());
    const auto closed = clients[1]->readUntilClosed();
    ASSERT_TRUE(closed.has_value());
    // The connection was idle, so it closes without any bytes, not even an error answer.
    EXPECT_TRUE(closed->isEmpty());
    // A sample of those that must have stayed: the refreshed first client, the one right after the
    // closed one, and the most recent.
    for (const size_t i : { size_t(0), size_t(2), clients.size() - 1 }) {
        ASSERT_TRUE(clients[i]->sendAll(admitted));
        EXPECT_TRUE(clients[i]->readAnswer().has_value()) << "client " << i;
    }
}

TEST(MCPHTTPServerTest, EveryWaitOnThePeerEnds)
{
    MCPHTTPServer::Limits limits;
    // Each block below is ended by another of these four. The limit for reading a request keeps
    // its default, as no block leaves a request half sent.
    limits.firstRequestTimeout = limits.idleTimeout = limits.sendTimeout = limits.lingerTimeout
        = std::chrono::milliseconds(300);
    TestHttpServer fixture(limits);

    {
        SCOPED_TRACE("sends nothing");
        RawSocket peer(fixture.port());
        const auto received = peer.readUntilClosed();
        ASSERT_TRUE(received.has_value());
        EXPECT_TRUE(received->isEmpty());
    }
    {
        SCOPED_TRACE("idle after an answer");
        RawSocket peer(fixture.port());
        ASSERT_TRUE(peer.sendAll("GET /a HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(peer.readAnswer().has_value());
        const auto received = peer.readUntilClosed();
        ASSERT_TRUE(received.has_value());
        EXPECT_TRUE(received->isEmpty());
    }
    {
        SCOPED_TRACE("keeps its end open after the last answer");
        RawSocket peer(fixture.port());
        ASSERT_TRUE(peer.sendAll("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(peer.readAnswer().has_value());
        // The peer keeps its socket open, so the end has to be seen in the server's count. The
        // peers of the earlier blocks are gone by now, which makes 0 the right number to wait for.
        ASSERT_TRUE(testing_support::waitUntil([&] { return fixture.server().openConnectionCount() == 0; }));
    }
    {
        SCOPED_TRACE("does not read its answer");
        RawSocket peer(fixture.port(), 4096);
        ASSERT_TRUE(peer.sendAll("GET /hold HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(fixture.waitHeld());
        // 32 MiB is far more than the sockets buffer for a peer that doesn't read, so the server
        // is left with unsent bytes and the send timeout has to end the connection.
        fixture.release(MCPHTTPResponse { 200, {}, QByteArray(32 * 1024 * 1024, 'x') });
        ASSERT_TRUE(testing_support::waitUntil([&] { return fixture.server().openConnectionCount() == 0; }));
    }
}

TEST(MCPHTTPServerTest, RefusedBodiesAreNeverHeld)
{
    // 64 peers without the token each announce and send the largest body allowed.
    constexpr qint64 kResidentGrowthBoundKiB = 64 * 1024;
    MCPHTTPServer::Limits limits;
    limits.lingerTimeout = std::chrono::seconds(60); // a loaded machine must not cut a sender off mid-body
    TestHttpServer fixture(limits, TestHttpServer::tokenAdmission());
    const QByteArray head = "POST /mcp HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n";
    const QByteArray body(8 * 1024 * 1024, 'b');
    // Taken after the shared 8 MiB body was filled, so the test's own copy isn't part of the
    // growth.
    const qint64 before = residentKiB();

    std::vector<std::unique_ptr<RawSocket>> peers;
    // Body bytes sent for each peer, or -1 once a send has failed.
    std::vector<qsizetype> sent;
    for (int i = 0; i < MCPHTTPServer::kMaxConnections; ++i) {
        peers.push_back(std::make_unique<RawSocket>(fixture.port()));
        ASSERT_TRUE(peers.back()->sendAll(head));
        sent.push_back(0);
    }
    qint64 peak = before;
    // Goes round all the peers, giving each socket only what it takes at the moment, so that the
    // bodies are under way at the same time. The loop ends with the first round in which each peer
    // is either done or failed.
    for (bool sending = true; sending;) {
        sending = false;
        for (size_t i = 0; i < peers.size(); ++i) {
            if (sent[i] < 0 || sent[i] == body.size())
                continue;
            const qsizetype n = peers[i]->sendSome(QByteArrayView(body).sliced(sent[i]));
            // A failure stays at -1: the peer is skipped from then on, and the size check at the
            // end reports it.
            sent[i] = n < 0 ? -1 : sent[i] + n;
            sending = true;
        }
        peak = std::max(peak, residentKiB());
        if (sending)
            ::poll(nullptr, 0, 1);
    }
    // Holding 64 bodies of 8 MiB would add 512 MiB. The bound of 64 MiB allows for 1 MiB a peer on
    // average, so keeping the bodies can't pass unnoticed.
    EXPECT_LT(peak - before, kResidentGrowthBoundKiB);
    const QByteArray refused = "HTTP/1.1 401 Unauthorized\r\nCache-Control: no-store\r\nConnection: close\r\n"
                               "Content-Length: 8\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nno token";
    for (size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(sent[i], body.size()) << "peer " << i; // drained, not reset
        // Each peer gets this one answer and then the close. The result is optional, and an empty
        // one is unequal to the expected bytes, so it fails as well.
        EXPECT_EQ(peers[i]->readUntilClosed(), refused) << "peer " << i;
    }
}

struct Trickle {
    const char* name;
    // Size of the header block before the single bytes begin, request line included. It must leave
    // room below the header limit of 65536 for what is added later.
    qsizetype headerBytes;
};

TEST(MCPHTTPServerTest, TrickledBytesCostTheSameBehindAnyHeaderBlock)
{
    // Each byte is searched for the blank line once (with the three before it), and a body costs no parsing.
    constexpr quint64 kWorkPerByte = 4;
    constexpr int kTrickled = 100;
    TestHttpServer fixture;
    for (const Trickle& c : { Trickle { "small header block", 100 }, Trickle { "large header block", 60'000 } }) {
        SCOPED_TRACE(c.name);
        RawSocket peer(fixture.port());
        // Otherwise the kernel may hold small writes back and join them, and the server would not
        // get the bytes one by one.
        peer.setNoDelay();
        const QByteArray start = "POST /trickle HTTP/1.1\r\nX-Pad: ";
        // The counter keeps growing over the life of the server, and both rows use the same one,
        // so the test works with differences.
        const quint64 origin = fixture.server().bytesParsed();
        // The start is 31 bytes long; for the small block 69 of padding make up the 100.
        ASSERT_TRUE(peer.sendAll(start + QByteArray(c.headerBytes - start.size(), 'a')));
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return fixture.server().bytesParsed() >= origin + quint64(c.headerBytes); }));

        // The header block a byte at a time; each read shows in the count, which paces the peer.
        const quint64 headerStart = fixture.server().bytesParsed();
        for (int i = 0; i < kTrickled; ++i) {
            const quint64 seen = fixture.server().bytesParsed();
            ASSERT_TRUE(peer.sendAll("a"));
            ASSERT_TRUE(testing_support::waitUntil([&] { return fixture.server().bytesParsed() > seen; }));
        }
        // 100 bytes may cost at most 400. A search that began again at the front for each byte
        // would cost about 60,000 a time behind the large block.
        EXPECT_LE(fixture.server().bytesParsed() - headerStart, kWorkPerByte * kTrickled);

        const quint64 headerEnd = fixture.server().bytesParsed();
        // Ends the padded header, announces the body and closes the block, so that the server can
        // decode it as a whole.
        ASSERT_TRUE(peer.sendAll("\r\nContent-Length: " + QByteArray::number(kTrickled) + "\r\n\r\n"));
        ASSERT_TRUE(testing_support::waitUntil([&] { // the whole block, decoded once
            return fixture.server().bytesParsed() >= headerEnd + quint64(c.headerBytes + kTrickled);
        }));
        // The body a byte at a time: nothing to count it by, so the bytes are merely spaced out.
        const quint64 bodyStart = fixture.server().bytesParsed();
        for (int i = 0; i < kTrickled; ++i) {
            ASSERT_TRUE(peer.sendAll("b"));
            testing_support::pumpFor(std::chrono::milliseconds(1));
        }
        const auto answer = peer.readAnswer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->contains(R"("bodyLength":100)")) << answer->toStdString();
        // Still the same count after the answer, so none of the 100 body bytes went through the
        // header search.
        EXPECT_EQ(fixture.server().bytesParsed(), bodyStart);
    }
}

TEST(MCPHTTPServerTest, StopClosesConnectionsAndDropsLateAnswers)
{
    TestHttpServer fixture;
    RawHttpClient idle(fixture.port());
    idle.send("GET /a HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(idle.readResponse().has_value());
    RawHttpClient waiting(fixture.port());
    waiting.send("GET /hold HTTP/1.1\r\n\r\n");
    // The request has to be with the handler before the stop; otherwise there would be no late
    // answer to drop.
    ASSERT_TRUE(fixture.waitHeld());

    fixture.server().stop();
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(waiting.waitClosed());
    // The handler answers a connection that is already closed. The answer must go nowhere, and the
    // client has received nothing.
    fixture.release(MCPHTTPResponse::text(QStringLiteral("late"), 200));
    EXPECT_TRUE(waiting.received().isEmpty());
    RawHttpClient refused(fixture.port());
    // The stop also gives up the listening port, not just the open connections.
    EXPECT_FALSE(refused.isConnected());
}

TEST(MCPHTTPServerTest, PeerGoneBeforeTheAnswerCostsOnlyTheConnection)
{
    TestHttpServer fixture;
    {
        RawHttpClient client(fixture.port());
        client.send("GET /hold HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(fixture.waitHeld());
        client.close();
    }
    // A large answer to a closed peer: the write fails with a broken pipe, which must not signal the process.
    // Qt's own sockets set SIGPIPE to be ignored process-wide, so the default is put back for this check.
    struct sigaction defaultAction { };
    // Keeps whatever action was in force, so that it can be put back once the connection is gone.
    struct sigaction previous { };
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaultAction, &previous);
    // Large on purpose: a small answer could fit into one write that succeeds before the closed
    // peer is noticed, and the broken pipe would never occur.
    fixture.release(MCPHTTPResponse { 200, {}, QByteArray(8 * 1024 * 1024, 'x') });
    EXPECT_TRUE(testing_support::waitUntil([&] { return fixture.server().openConnectionCount() == 0; }));
    ::sigaction(SIGPIPE, &previous, nullptr);
    RawHttpClient after(fixture.port());
    after.send("GET /after HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(after.readResponse().has_value());
}

TEST(MCPHTTPServerTest, ReportsPortInUse)
{
    // Keeps its port for the whole test, so the first start is bound to fail.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    MCPHTTPServer server([](const MCPHTTPRequest&, MCPHTTPServer::Respond respond) {
        respond(MCPHTTPResponse::text(QStringLiteral("x"), 200));
    });
    const auto taken = TestHttpServer::startAndWait(server, holder.serverPort());
    const auto* error = std::get_if<MCPHTTPServer::StartError>(&taken);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, MCPHTTPServer::StartError::Kind::portInUse);
    // The error names the port that was asked for, so a caller can tell the user which one is
    // taken.
    EXPECT_EQ(error->port, holder.serverPort());

    // The same server may try again on another port.
    const auto retried = TestHttpServer::startAndWait(server, 0);
    ASSERT_TRUE(std::holds_alternative<quint16>(retried));
    // Port 0 asks the kernel to choose. The result must be the port it chose, not the 0 that was
    // passed in.
    EXPECT_NE(std::get<quint16>(retried), 0);
}

// The sockets a child started now would hold open.
QStringList inheritedSockets()
{
    QProcess child;
    // In the command, $$ is the shell's own process id, so the listing shows the descriptors that
    // were still open after the child had started its program.
    child.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("ls -l /proc/$$/fd") });
    if (!child.waitForFinished(10'000))
        return { QStringLiteral("no listing") };
    QStringList sockets;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.contains("socket:"))
            sockets.append(QString::fromUtf8(line.sliced(line.indexOf("socket:"))));
    }
    return sockets;
}

TEST(MCPHTTPServerTest, ChildProcessesInheritNoSocket)
{
    const QStringList before = inheritedSockets(); // whatever the test runner itself passed down
    TestHttpServer fixture;
    RawHttpClient client(fixture.port());
    client.send("GET /a HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.readResponse().has_value());
    // Makes sure that the listening socket and an accepted connection are both open while the
    // child is started; without them the comparison would show nothing.
    ASSERT_EQ(fixture.server().openConnectionCount(), 1);
    EXPECT_EQ(inheritedSockets(), before);
}

} // namespace
