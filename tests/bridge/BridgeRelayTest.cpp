/*
 * Feeds input lines to the bridge and checks what it writes to standard output and standard error
 * and what reaches a scripted HTTP endpoint on loopback. Tests of a live endpoint follow one path:
 * start a ScriptedEndpoint, write its port and token to the server info file, start a RelayHarness
 * on that file, send lines, then finish and compare. The info file is the state that ties the two
 * sides together, so rewriting or removing it in the middle of a test stands for a restarted or
 * closed application. Request counts matter as much as the output, because they show whether a
 * line was retried. The last test needs no endpoint and checks Bridge::trimmed directly.
 */
#include "bridge/Bridge.h"
#include "bridge/ServerInfo.h"
#include "tests/bridge/RelayHarness.h"
#include "tests/bridge/ScriptedEndpoint.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

using Answer = ScriptedEndpoint::Answer;
using Request = ScriptedEndpoint::Request;
using namespace std::chrono_literals;

namespace {

// Default token of writeInfo. The header test expects it back unchanged after "Bearer ", and the
// restart test swaps it for another of the same length.
const QByteArray kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const QByteArray kNotRunning
    = "Orvane's MCP server isn't running. Open Orvane, and turn on Enable MCP Server in Orvane > Settings > MCP.";

// Builds the error line expected from the bridge itself, with code -32000. Both arguments are
// spliced in as raw JSON: a string id must bring its own quotes, as in R"("a")", and a message
// must already be escaped, which is why the event stream case passes a backslash and an n, not a
// line break.
QByteArray serverError(const QByteArray& rawId, const QByteArray& message)
{
    return R"({"jsonrpc":"2.0","id":)" + rawId + R"(,"error":{"code":-32000,"message":")" + message + R"("}})";
}

// Ends each line with a newline, the last one too, and gives an empty array for no lines.
// Comparing against it therefore also catches a missing final newline or output where none was
// expected.
QByteArray joinedLines(const QList<QByteArray>& lines)
{
    QByteArray joined;
    for (const QByteArray& line : lines)
        joined += line + '\n';
    return joined;
}

// The id is null because a line that does not parse as a message has no id that could be trusted
// for the reply.
const QByteArray kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

class BridgeRelayTest : public ::testing::Test {
protected:
    QString infoPath() const { return ServerInfo::serverInfoURL(); }

    // Points the bridge at an endpoint on the given port. A second call replaces what the file
    // says, which is how tests move the endpoint. The pid is the test's own, so it names a process
    // that is running for as long as the test does.
    void writeInfo(quint16 port, const QByteArray& token = kToken)
    {
        QDir().mkpath(QFileInfo(infoPath()).path());
        testing_support::writeFile(infoPath(),
            R"({"pid": )" + QByteArray::number(::getpid()) + R"(, "port": )" + QByteArray::number(port)
                + R"(, "protocolVersion": "2025-11-25", "token": ")" + token + R"(", "version": "1.0"})");
    }

    // gtest builds a new fixture for each test, so each one starts with its own TempHome.
    TempHome m_home;
};

// One row of the table below: what the endpoint does, what goes in, and what must come out on each
// side.
struct RelayCase {
    const char* name;
    // Called with the request, so a row can answer by content or by how often it was asked.
    std::function<Answer(const Request&)> script;
    QList<QByteArray> input;
    // Compared whole and in order, without the newlines, which joinedLines adds.
    QList<QByteArray> expectedOutput;
    // Counts arrivals at the endpoint, retries included: 0 means the line was handled locally, 1
    // that it was not retried, 2 that one line went out twice.
    int expectedRequests;
    QByteArray expectedError; // a piece of standard error; empty: standard error stays empty
};

} // namespace

// One line in, what the agent sees and how often the endpoint was asked. Every line goes through a real loopback
// exchange with an endpoint that answers exactly as scripted.
TEST_F(BridgeRelayTest, AnswersEachLineAsTheEndpointReplies)
{
    const QByteArray request = R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})";
    const QByteArray jsonError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
    // Wraps one fixed answer as a script that ignores the request, so a retry meets the same reply
    // as the first attempt.
    const auto always = [](Answer answer) { return [answer](const Request&) { return answer; }; };
    // Counts add up over the input lines of a row: five lines answered 503 make 10 requests in the
    // ids row, and two lines make 4 in the row with the number. That row stays silent because
    // neither batch gives a clean list of requests to answer. In the chunked row two chunks of 4
    // bytes, {"id and ":7}, join into one line, and the extension ;x=y must not leak into it.
    // Pretty-printed replies lose the white space between tokens but keep escapes inside strings,
    // since one reply must fill exactly one line.
    const QList<RelayCase> cases {
        { "blank line", always(Answer::json("{}")), { "   \t ", "" }, {}, 0, {} },
        { "not JSON or not a message", always(Answer::json("{}")),
            { R"({"jsonrpc":"2.0","id":1)", "42", R"("text")", "null", "{} {}" },
            { kParseError, kParseError, kParseError, kParseError, kParseError }, 0, {} },
        { "notification answered 202", always(Answer::http(202, {})),
            { R"({"jsonrpc":"2.0","method":"notifications/initialized"})" }, {}, 1, {} },
        { "pretty-printed reply", always(Answer::json("{\n  \"id\" : 7,\n  \"result\" : {\"text\" : \"a \\\" b\\n c\"}\n}\n")),
            { request }, { R"({"id":7,"result":{"text":"a \" b\n c"}})" }, 1, {} },
        { "chunked reply", always(Answer { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"id\r\n4;x=y\r\n\":7}\r\n0\r\n\r\n" }),
            { request }, { R"({"id":7})" }, 1, {} },
        { "reply that ends with the connection",
            always(Answer { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"id\":7}", false, false, 0ms, true }),
            { request }, { R"({"id":7})" }, 1, {} },
        { "204", always(Answer::http(204, {})), { request }, {}, 1, {} },
        { "400 with a JSON-RPC error is relayed, not retried", always(Answer::http(400, jsonError)), { request },
            { jsonError }, 1, {} },
        { "500 in plain text, retried once", always(Answer::http(500, "Internal trouble")), { request },
            { serverError("7", "Orvane's MCP server answered 500 Internal trouble") }, 2, {} },
        { "500 with nothing", always(Answer::http(500, {})), { request },
            { serverError("7", "Orvane's MCP server answered 500 ") }, 2, {} },
        { "401 twice", always(Answer::http(401, R"({"error":"token"})")), { request },
            { serverError("7", "Orvane's MCP server restarted. Try again.") }, 2, {} },
        { "200 that is not JSON is not written raw, and not sent again",
            always(Answer::http(200, "event: message\ndata: {}\n", { "Content-Type: text/event-stream" })), { request },
            { serverError("7", R"(Orvane's MCP server answered 200 event: message\ndata: {}\n)") }, 1, {} },
        { "connection dropped once the request was in: never sent twice", always(Answer { {}, true }), { request },
            { serverError("7", kNotRunning) }, 1, "orvane-mcp: Request failed: The connection was lost before an answer came.\n" },
        { "connection reset before an answer: the endpoint never read it, so it goes again",
            [resets = std::make_shared<int>(0)](const Request&) {
                // The counter sits behind a shared_ptr because std::function copies the lambda,
                // and all copies must count together. The first request makes it 1 and is reset;
                // the retry makes it 2 and gets the reply.
                return ++*resets == 1 ? Answer { {}, false, false, 0ms, false, true } : Answer::json(R"({"id":7})");
            },
            { request }, { R"({"id":7})" }, 2, "orvane-mcp: Request failed: Connection reset by peer\n" },
        { "batch: one error line per request, in batch order", always(Answer::http(503, "Unavailable")),
            { R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":2,"method":"ping"}])" },
            { serverError(R"("a")", "Orvane's MCP server answered 503 Unavailable"),
                serverError("2", "Orvane's MCP server answered 503 Unavailable") },
            2, {} },
        { "batch holding a number: no error lines", always(Answer::http(503, "Unavailable")),
            { R"([{"jsonrpc":"2.0","id":1,"method":"ping"}, 3])", "[]" }, {}, 4, {} },
        { "ids exactly as spelt, null included; answers from the agent get nothing",
            always(Answer::http(503, "x")),
            { R"({"id":null,"method":"ping"})", R"({"method":"ping","id":1.0})", R"({"id":12345678901234567890,"method":"ping"})",
                R"({"method":"ping","id":"a\u00e9\/b"})", R"({"jsonrpc":"2.0","id":5,"result":{}})" },
            { serverError("null", "Orvane's MCP server answered 503 x"),
                serverError("1.0", "Orvane's MCP server answered 503 x"),
                serverError("12345678901234567890", "Orvane's MCP server answered 503 x"),
                serverError(R"("a\u00e9\/b")", "Orvane's MCP server answered 503 x") },
            10, {} },
    };
    for (const RelayCase& c : cases) {
        // Adds the row's name to any failure message below, which otherwise would not tell which
        // row broke.
        SCOPED_TRACE(c.name);
        // A new endpoint for each row keeps the request count from carrying over; the info file
        // must then be rewritten, because the port differs.
        ScriptedEndpoint endpoint(c.script);
        writeInfo(endpoint.port());
        // One connection, so that the answers come in the order of the lines.
        RelayHarness relay(infoPath(), Bridge::kRequestTimeout, 1);
        relay.start();
        for (const QByteArray& line : c.input)
            relay.send(line);
        // Ends the input and waits for outstanding replies. The checks below need this, as output
        // and counts could still change before it returns.
        relay.finish();
        EXPECT_EQ(relay.output.all().toStdString(), joinedLines(c.expectedOutput).toStdString());
        EXPECT_EQ(endpoint.requestCount(), c.expectedRequests);
        // Silence is checked exactly, but an expected message only as a substring, so other text
        // may surround it.
        if (c.expectedError.isEmpty())
            EXPECT_EQ(relay.errors.all().toStdString(), "");
        else
            EXPECT_TRUE(relay.errors.all().contains(c.expectedError)) << relay.errors.all().constData();
        // Whatever arrived, retries included, must match an input line byte for byte. For rows
        // that send nothing the list is empty and this checks nothing.
        for (const Request& r : endpoint.requests())
            EXPECT_TRUE(c.input.contains(r.body)) << r.body.constData();
    }
}

// The endpoint moved (a restart on another port, or a new token): the failed line goes again once, to the
// endpoint the file now names, and the agent sees only the answer.
TEST_F(BridgeRelayTest, RetriesOnceAtTheEndpointTheFileNowNames)
{
    // Shared by both blocks, so its request count runs on: 1 after the first block, 2 after the
    // second.
    ScriptedEndpoint moved([](const Request&) { return Answer::json(R"({"id":1,"result":{}})"); });
    {
        SCOPED_TRACE("refused at the old port");
        // Held in an optional so that the endpoint can be destroyed in mid-test while the relay
        // lives on.
        std::optional<ScriptedEndpoint> old(std::in_place, [](const Request&) { return Answer::json("{}"); });
        writeInfo(old->port());
        RelayHarness relay(infoPath(), Bridge::kRequestTimeout, 1);
        // Must come before the file is rewritten. The refusal expected below shows that the first
        // attempt still goes to the port read earlier, and that the file is read again only after
        // the failure.
        relay.start();
        old.reset(); // its port closes
        writeInfo(moved.port());
        relay.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
        relay.finish();
        EXPECT_EQ(relay.output.all().toStdString(), "{\"id\":1,\"result\":{}}\n");
        // The start and the end are checked separately because the port number between them
        // changes from run to run.
        EXPECT_TRUE(relay.errors.all().startsWith("orvane-mcp: Request failed: Could not connect to 127.0.0.1:"))
            << relay.errors.all().constData();
        EXPECT_TRUE(relay.errors.all().endsWith(": Connection refused\n"));
        EXPECT_EQ(moved.requestCount(), 1);
    }
    {
        SCOPED_TRACE("401 from an endpoint that has restarted since");
        // The file is rewritten before the 401 goes out, so the new port and token are in place by
        // the time the bridge sees the refusal and looks again.
        ScriptedEndpoint restarted([&](const Request&) {
            writeInfo(moved.port(), QByteArray(64, 'e'));
            return Answer::http(401, R"({"error":"Connect through orvane-mcp"})");
        });
        writeInfo(restarted.port());
        RelayHarness relay(infoPath());
        relay.start();
        relay.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
        relay.finish();
        EXPECT_EQ(relay.output.all().toStdString(), "{\"id\":1,\"result\":{}}\n");
        // Unlike a refused connection, a 401 cured by the retry leaves nothing on standard error.
        EXPECT_EQ(relay.errors.all().toStdString(), "");
        EXPECT_EQ(restarted.requestCount(), 1);
        // An ASSERT, because last() on the next line needs a list that is not empty.
        ASSERT_EQ(moved.requestCount(), 2);
        // The new token proves that the retry took the whole entry from the file, not just the
        // port.
        EXPECT_EQ(moved.requests().last().headers.value("authorization"), "Bearer " + QByteArray(64, 'e'));
    }
}

// The main application quits while the agent keeps the bridge: requests fail without being sent until a usable
// file appears again, and then succeed.
TEST_F(BridgeRelayTest, EndpointGoneAndBack)
{
    // Echoes the body, so a line that got through comes out exactly as it went in.
    const auto ok = [](const Request& r) { return Answer::json(r.body); };
    std::optional<ScriptedEndpoint> endpoint(std::in_place, ok);
    writeInfo(endpoint->port());
    RelayHarness relay(infoPath(), Bridge::kRequestTimeout, 1);
    relay.start();
    relay.send(R"({"id":1,"method":"ping"})");
    // Waiting here makes sure the first exchange is over before the endpoint goes away; the same
    // holds for the waits below, which keep the failures in a known order.
    ASSERT_TRUE(relay.output.waitForLines(1));

    endpoint.reset();
    QFile::remove(infoPath());
    relay.send(R"({"id":2,"method":"ping"})");
    ASSERT_TRUE(relay.output.waitForLines(2));
    relay.send(R"({"id":3,"method":"ping"})");
    ASSERT_TRUE(relay.output.waitForLines(3));
    // Taken before the new endpoint starts, so that the count below covers only the time without
    // one.
    const QByteArray errorsWhileGone = relay.errors.all();

    ScriptedEndpoint back(ok);
    writeInfo(back.port());
    relay.send(R"({"id":4,"method":"ping"})");
    relay.finish();
    EXPECT_EQ(relay.output.lines(),
        (QList<QByteArray> { R"({"id":1,"method":"ping"})", serverError("2", kNotRunning), serverError("3", kNotRunning),
            R"({"id":4,"method":"ping"})" }));
    // Only the first failure was a request; afterwards there was nothing to send it to.
    EXPECT_EQ(errorsWhileGone.count("orvane-mcp: Request failed: "), 1) << errorsWhileGone.constData();
    EXPECT_EQ(back.requestCount(), 1);
}

TEST_F(BridgeRelayTest, WithoutAConnectionEveryRequestIsAnsweredAsAnError)
{
    // No info file has been written, so the bridge has no endpoint from the start.
    RelayHarness relay(infoPath());
    relay.start();
    // The batch mixes a request with a notification. Only the request has an id to answer, so a
    // single error line is expected.
    relay.send(R"([{"jsonrpc":"2.0","id":1,"method":"initialize"},{"jsonrpc":"2.0","method":"notifications/initialized"}])");
    relay.finish();
    EXPECT_EQ(relay.errors.all(), "orvane-mcp: " + kNotRunning + '\n');
    EXPECT_EQ(relay.output.lines(), QList<QByteArray> { serverError("1", kNotRunning) });
}

// Once the request is out, a silent endpoint may still be running the tool: the line is answered as failed,
// never sent a second time.
TEST_F(BridgeRelayTest, TimeOutIsNotRetried)
{
    // Takes the request and stays silent, leaving the bridge's own timeout as the way out.
    ScriptedEndpoint endpoint([](const Request&) { return Answer { {}, false, true }; });
    writeInfo(endpoint.port());
    // A short timeout in place of Bridge::kRequestTimeout keeps the test quick.
    RelayHarness relay(infoPath(), 300ms);
    relay.start();
    relay.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call"})");
    relay.finish();
    EXPECT_EQ(relay.output.lines(), QList<QByteArray> { serverError(R"("slow")", kNotRunning) });
    EXPECT_EQ(relay.errors.all(), "orvane-mcp: Request failed: The request timed out.\n");
    EXPECT_EQ(endpoint.requestCount(), 1);
}

// The request carries exactly the four headers and the transport's own, the protocol version only once an
// initialize reply has named one, and the line's bytes as they came.
TEST_F(BridgeRelayTest, RequestsCarryExactlyTheirHeaders)
{
    // The batch reply carries a protocolVersion of its own as a decoy: if the bridge took it over,
    // the third request would announce 1999-01-01.
    ScriptedEndpoint endpoint([](const Request& r) {
        if (r.body.contains("initialize"))
            return Answer::json(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
        if (r.body.startsWith('['))
            return Answer::json(R"([{"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"1999-01-01"}}])");
        return Answer::json(R"({"jsonrpc":"2.0","id":2,"result":{}})");
    });
    writeInfo(endpoint.port());
    // With one worker the requests arrive in the order of the lines, which the indexes below rely
    // on.
    RelayHarness relay(infoPath(), Bridge::kRequestTimeout, 1);
    relay.start();
    // Holds a raw é, an escaped one and a bare slash. Parsing and writing the JSON again could
    // change any of them, so the comparison of bodies would notice.
    const QByteArray initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":"é / \u00e9"}})";
    // Two MiB of padding, far more than a single socket read is likely to bring, checks that a
    // long body arrives complete.
    const QByteArray large = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" + QByteArray(2 * 1024 * 1024, 'p') + "\"}}";
    // The spaces and the carriage return around the line are not part of the message and must be
    // gone from the body.
    relay.send("  " + initialize + " \r");
    relay.send(R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])");
    relay.send(large);
    relay.finish();

    const QList<Request> requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].body, initialize);
    EXPECT_EQ(requests[2].body, large);
    const QList<QByteArray> base { "POST /mcp HTTP/1.1" };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].requestLine, "POST /mcp HTTP/1.1");
        // A list, not a set, so order and spelling count as well, and an extra header fails the
        // test.
        QList<QByteArray> expected { "Host", "Content-Type", "Accept", "Authorization" };
        // The first request is the initialize itself, sent before any version is known.
        if (i > 0)
            expected.append("MCP-Protocol-Version");
        expected.append("Content-Length");
        EXPECT_EQ(requests[i].headerNames, expected);
        EXPECT_EQ(requests[i].headers.value("host"), "127.0.0.1:" + QByteArray::number(endpoint.port()));
        EXPECT_EQ(requests[i].headers.value("content-type"), "application/json");
        EXPECT_EQ(requests[i].headers.value("accept"), "application/json, text/event-stream");
        EXPECT_EQ(requests[i].headers.value("authorization"), "Bearer " + kToken);
        EXPECT_EQ(requests[i].headers.value("content-length"), QByteArray::number(requests[i].body.size()));
    }
    // A batch reply names no protocol version.
    EXPECT_EQ(requests[1].headers.value("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(requests[2].headers.value("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(relay.bridge().protocolVersion(), QStringLiteral("2025-06-18"));
}

// Replies leave in the order they complete, each as one whole write; the end of input waits for all of them.
TEST_F(BridgeRelayTest, ConcurrentRepliesComeBackAsWholeLinesAsTheyComplete)
{
    const QByteArray pad(200 * 1024, 'x'); // larger than a pipe takes in one write
    // Both slow ids get the reply id "slow"; the test counts replies and does not match them one
    // by one.
    ScriptedEndpoint endpoint([&](const Request& r) {
        const bool slow = r.body.contains("slow");
        Answer answer = Answer::json(R"({"jsonrpc":"2.0","id":")" + (slow ? QByteArray("slow") : QByteArray("fast"))
            + R"(","result":{"pad":")" + pad + "\"}}");
        answer.delay = slow ? 400ms : 0ms;
        return answer;
    });
    writeInfo(endpoint.port());
    RelayHarness relay(infoPath());
    relay.start();
    relay.send(R"({"id":"slow1","method":"tools/call"})");
    relay.send(R"({"id":"slow2","method":"tools/call"})");
    // Both slow requests must be at the endpoint before the fast one is sent, or its overtaking
    // them would prove nothing.
    ASSERT_TRUE(testing_support::waitUntil([&] { return endpoint.requestCount() == 2; }));
    relay.send(R"({"id":"fast","method":"ping"})");
    ASSERT_TRUE(relay.output.waitForLines(1));
    EXPECT_TRUE(relay.output.lines().first().startsWith(R"({"jsonrpc":"2.0","id":"fast")"));

    // Three more in flight when the input ends.
    for (int i = 0; i < 3; ++i)
        relay.send(R"({"id":"slow","method":"tools/call"})");
    relay.finish();
    // Two slow, one fast and the three still in flight at the end of input make six.
    EXPECT_EQ(relay.output.lines().size(), 6);
    // A reply split over two writes would leave one without a newline, and two merged replies
    // would show two.
    for (const QByteArray& write : relay.output.writes()) {
        EXPECT_EQ(write.count('\n'), 1);
        EXPECT_TRUE(write.endsWith("\"}}\n"));
    }
}

TEST_F(BridgeRelayTest, KeepsItsConnectionAliveAndReplacesOneTheEndpointClosed)
{
    int answered = 0;
    ScriptedEndpoint endpoint([&](const Request&) {
        Answer answer = Answer::json(R"({"result":{}})");
        // The third answer closes its connection without saying so.
        answer.closeAfter = ++answered == 3;
        return answer;
    });
    writeInfo(endpoint.port());
    // One worker, so that every line would go over the same connection.
    RelayHarness relay(infoPath(), Bridge::kRequestTimeout, 1);
    relay.start();
    // Each line waits for its answer, so the connection is idle between lines and reuse is what
    // gets tested.
    for (int i = 1; i <= 5; ++i) {
        relay.send(R"({"id":1,"method":"ping"})");
        ASSERT_TRUE(relay.output.waitForLines(i));
        if (i == 3) {
            ASSERT_TRUE(testing_support::waitUntil([&] { return endpoint.closedCount() == 1; }));
        }
    }
    relay.finish();
    EXPECT_EQ(relay.errors.all().toStdString(), "");
    // Five lines, five requests: replacing the closed connection costs no repeated request.
    EXPECT_EQ(endpoint.requestCount(), 5);
    EXPECT_EQ(endpoint.connectionCount(), 2);
}

TEST_F(BridgeRelayTest, LinesUpToTheLimitAreRelayed)
{
    ScriptedEndpoint endpoint([](const Request& r) {
        return Answer::json(R"({"id":1,"length":)" + QByteArray::number(r.body.size()) + "}");
    });
    writeInfo(endpoint.port());
    // Builds a valid request of exactly the given size: the 31 bytes of head, size - 33 of
    // padding, and 2 to close the string and the object. The size must be at least 33.
    const auto lineOf = [](qsizetype size) {
        const QByteArray head = R"({"id":1,"method":"ping","pad":")";
        return head + QByteArray(size - head.size() - 2, 'x') + "\"}";
    };
    RelayHarness relay(infoPath(), Bridge::kRequestTimeout, 1);
    relay.start();
    relay.send(lineOf(Bridge::kMaxLineBytes));
    // One byte over the limit. The line is answered with a parse error and must not upset the one
    // after it.
    relay.send(lineOf(Bridge::kMaxLineBytes + 1));
    relay.send(R"({"id":2,"method":"ping"})");
    relay.finish();
    const QList<QByteArray> lines = relay.output.lines();
    ASSERT_EQ(lines.size(), 3);
    // The endpoint answers id 1 whatever it was asked, so the length tells the replies apart.
    // Looking them up with contains leaves their order open.
    EXPECT_TRUE(lines.contains(R"({"id":1,"length":)" + QByteArray::number(Bridge::kMaxLineBytes) + "}"));
    EXPECT_TRUE(lines.contains(kParseError));
    // The last line is 24 bytes long and shows that reading resumed at the right place after the
    // skipped one.
    EXPECT_TRUE(lines.contains(R"({"id":1,"length":24})"));
    EXPECT_EQ(relay.errors.all(), "orvane-mcp: An input line longer than 16777216 bytes was skipped.\n");
    EXPECT_EQ(endpoint.requestCount(), 2);
}

TEST(BridgeLines, TrimmedLikeTheAgentsText)
{
    // Input and output are UTF-8 bytes, but white space is judged by character: the two bytes c2
    // a0 go as one space, while the c3 a9 inside the string stays. A lone ff becomes ef bf bd, the
    // replacement character.
    const struct {
        QByteArray line;
        QByteArray expected;
    } cases[] = {
        { " \t{\"a\":1}\r", "{\"a\":1}" },
        { "\xc2\xa0{\"a\":1}\xe3\x80\x80", "{\"a\":1}" },           // no-break space, ideographic space
        { "\xe2\x80\xa8{\"a\":\"\xc3\xa9\"}\xc2\x85", "{\"a\":\"\xc3\xa9\"}" }, // line separator, next line
        { "{\"a\":\"\xff\"}", "{\"a\":\"\xef\xbf\xbd\"}" },          // not UTF-8: repaired
        { "\xef\xbb\xbf{}", "\xef\xbb\xbf{}" },                     // a byte order mark is not white space
        { " \xc2\xa0 ", "" },
    };
    // Compared as hex, so that a failure shows bytes that would be invisible or invalid as text.
    for (const auto& c : cases)
        EXPECT_EQ(Bridge::trimmed(c.line).toHex().toStdString(), c.expected.toHex().toStdString()) << c.line.constData();
}
