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

const QByteArray kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const QByteArray kNotRunning
    = "Orvane's MCP server isn't running. Open Orvane, and turn on Enable MCP Server in Orvane > Settings > MCP.";

QByteArray serverError(const QByteArray& rawId, const QByteArray& message)
{
    return R"({"jsonrpc":"2.0","id":)" + rawId + R"(,"error":{"code":-32000,"message":")" + message + R"("}})";
}

QByteArray joinedLines(const QList<QByteArray>& lines)
{
    QByteArray joined;
    for (const QByteArray& line : lines)
        joined += line + '\n';
    return joined;
}

const QByteArray kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

class BridgeRelayTest : public ::testing::Test {
protected:
    QString infoPath() const { return ServerInfo::serverInfoURL(); }

    void writeInfo(quint16 port, const QByteArray& token = kToken)
    {
        QDir().mkpath(QFileInfo(infoPath()).path());
        testing_support::writeFile(infoPath(),
            R"({"pid": )" + QByteArray::number(::getpid()) + R"(, "port": )" + QByteArray::number(port)
                + R"(, "protocolVersion": "2025-11-25", "token": ")" + token + R"(", "version": "1.0"})");
    }

    TempHome m_home;
};

struct RelayCase {
    const char* name;
    std::function<Answer(const Request&)> script;
    QList<QByteArray> input;
    QList<QByteArray> expectedOutput;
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
    const auto always = [](Answer answer) { return [answer](const Request&) { return answer; }; };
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
        SCOPED_TRACE(c.name);
        ScriptedEndpoint endpoint(c.script);
        writeInfo(endpoint.port());
        // One connection, so that the answers come in the order of the lines.
        RelayHarness relay(infoPath(), Bridge::kRequestTimeout, 1);
        relay.start();
        for (const QByteArray& line : c.input)
            relay.send(line);
        relay.finish();
        EXPECT_EQ(relay.output.all().toStdString(), joinedLines(c.expectedOutput).toStdString());
        EXPECT_EQ(endpoint.requestCount(), c.expectedRequests);
        if (c.expectedError.isEmpty())
            EXPECT_EQ(relay.errors.all().toStdString(), "");
        else
            EXPECT_TRUE(relay.errors.all().contains(c.expectedError)) << relay.errors.all().constData();
        for (const Request& r : endpoint.requests())
            EXPECT_TRUE(c.input.contains(r.body)) << r.body.constData();
    }
}
