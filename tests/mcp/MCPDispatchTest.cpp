/*
 * Drives a running endpoint with JSON-RPC messages over HTTP and checks the status and reply that
 * come back. The fixture sets the bundle details and then starts an MCPEndpoint in a temporary
 * home, so a test has a manager of its own. Messages go out through post(), and jsonBody() of the
 * answer is compared with parsed() of the expected text, so key order and spacing don't count.
 * Tests that must count or hold tool calls put a ScriptedTool in place of the tool's run
 * operation; the two sides meet in a shared state with a counter and two semaphores.
 */
#include "mcp/MCPServerManager.h"
#include "mcp/MCPTool.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/mcp/MCPEndpoint.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

// Takes arrays and objects only. Text that doesn't parse gives a null document and so an empty
// object, which means a typo in an expected reply is compared as {}. A bare value such as 1 has to
// be wrapped in an array by the caller and taken out again.
QJsonValue parsed(const char* json)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// Installs a run operation for a real tool for the life of the object, so that a test controls how long a call
// takes and sees how often it ran.
class ScriptedTool {
public:
    explicit ScriptedTool(const QString& name, bool blocks = false) : m_name(name), m_state(std::make_shared<State>())
    {
        m_state->blocks = blocks;
        // The closure holds the shared state and not this, so a call that is still running when
        // the ScriptedTool is gone has its counter and semaphores to work with.
        MCPTool::installRun(name, [state = m_state](const MCPArguments&) -> QJsonValue {
            // Counted before the signal, so a test that returns from waitStarted() already sees
            // this call in calls().
            ++state->calls;
            state->started.signal();
            // The wait is bounded so that a call nobody releases still returns, after 30 seconds
            // at the latest.
            if (state->blocks)
                state->release.wait(std::chrono::seconds(30));
            return QJsonObject { { QStringLiteral("path"), QStringLiteral("/Users/Shared/Orvane") } };
        });
    }
    ~ScriptedTool()
    {
        // Lets a blocked call go on even when a failed assertion left the test before its own
        // release(). This comes before the script is taken out, as the call belongs to the script.
        release();
        MCPTool::installRun(m_name, {});
    }
    bool waitStarted() { return m_state->started.wait(std::chrono::seconds(10)); }
    void release() { m_state->release.signal(); }
    int calls() const { return m_state->calls; }

private:
    struct State {
        bool blocks = false;
        // Atomic because the run operation may count on another thread than the one on which the
        // test reads.
        std::atomic<int> calls { 0 };
        Semaphore started;
        Semaphore release;
    };
    QString m_name;
    std::shared_ptr<State> m_state;
};

class MCPDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the manager exists. The version given here, 3.2.1, is the one the initialize
        // test expects to find in serverInfo.
        BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("mcp_tests"),
            QStringLiteral("3.2.1"), QStringLiteral("321") });
        m_endpoint = std::make_unique<MCPEndpoint>();
        // A fatal failure in SetUp makes gtest skip the test body, so no test posts to an endpoint
        // that didn't come up.
        ASSERT_TRUE(m_endpoint->isRunning());
    }
    void TearDown() override { m_endpoint.reset(); }

    RawHttpResponse post(const QByteArray& body)
    {
        const auto response = m_endpoint->post(body);
        // A missing response is recorded as a failure, but an empty one is still returned, so
        // callers can read status and body without checking for it first.
        EXPECT_TRUE(response);
        return response.value_or(RawHttpResponse {});
    }

    // Declared before the endpoint so that the home is there first and goes last; TearDown has
    // already ended the endpoint by the time the home is destroyed.
    TempHome m_home;
    std::unique_ptr<MCPEndpoint> m_endpoint;
};

TEST_F(MCPDispatchTest, MessagesAndBatchesGetTheirStatusAndReply)
{
    // The status tells how far a message got. When nothing in it can be answered by id, as with
    // text that isn't JSON or a batch without objects, the status is 400 and the error's id is
    // null. An error in a message with an id is still status 200 and carries that id. When no
    // reply is due, the status is 202. In a batch, elements that aren't objects are dropped as
    // long as one object remains: of the four in [1,"x",{...},null] one is answered, and its reply
    // still comes in an array.
    const struct {
        const char* name;
        const char* body;
        int status;
        const char* reply; // nullptr: no body at all
    } cases[] = {
        { "plain text", "hello", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { "empty body", "", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { "bare number", "42", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { "cut off", R"({"id":1,"method":"ping")", 400,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { "empty batch", "[]", 400,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})" },
        { "batch of numbers", "[1,2]", 400,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})" },
        { "number id", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":7,"result":{}})" },
        { "text id", R"({"id":"a-1","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"a-1","result":{}})" },
        { "object id", R"({"id":{"k":[1,"x"]},"method":"ping"})", 200,
            R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":{}})" },
        { "fraction id", R"({"id":1.5,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":1.5,"result":{}})" },
        { "notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, nullptr },
        { "null id", R"({"id":null,"method":"ping"})", 202, nullptr },
        { "client's answer", R"({"id":4,"result":{}})", 202, nullptr },
        { "client's error answer", R"({"id":4,"error":{"code":1,"message":"x"}})", 202, nullptr },
        { "id without a method", R"({"jsonrpc":"2.0","id":9})", 200,
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid request"}})" },
        { "method that is not text", R"({"id":"m","method":5})", 200,
            R"({"jsonrpc":"2.0","id":"m","error":{"code":-32600,"message":"Invalid request"}})" },
        { "unknown method", R"({"id":3,"method":"resources/read"})", 200,
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: resources/read"}})" },
        { "prompts/get", R"({"id":3,"method":"prompts/get","params":{"name":"x"}})", 200,
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: prompts/get"}})" },
        { "unknown tool", R"({"id":5,"method":"tools/call","params":{"name":"drop_tables"}})", 200,
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: drop_tables"}})" },
        { "tool names are case-sensitive", R"({"id":5,"method":"tools/call","params":{"name":"List_Servers"}})", 200,
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: List_Servers"}})" },
        { "tool without a name", R"({"id":5,"method":"tools/call","params":{}})", 200,
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: "}})" },
        { "tool named by a number", R"({"id":5,"method":"tools/call","params":{"name":12}})", 200,
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: 12"}})" },
        { "logging level", R"({"id":6,"method":"logging/setLevel","params":{"level":"emergency"}})", 200,
            R"({"jsonrpc":"2.0","id":6,"result":{}})" },
        { "resources", R"({"id":6,"method":"resources/list"})", 200,
            R"({"jsonrpc":"2.0","id":6,"result":{"resources":[]}})" },
        { "resource templates", R"({"id":6,"method":"resources/templates/list"})", 200,
            R"({"jsonrpc":"2.0","id":6,"result":{"resourceTemplates":[]}})" },
        { "prompts", R"({"id":6,"method":"prompts/list","params":"ignored"})", 200,
            R"({"jsonrpc":"2.0","id":6,"result":{"prompts":[]}})" },
        { "batch in order, notification left out",
            R"([{"id":1,"method":"ping"},{"method":"notifications/initialized"},{"id":2,"method":"resources/list"}])",
            200, R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{"resources":[]}}])" },
        { "batch of notifications only", R"([{"method":"a"},{"method":"b","id":null}])", 202, nullptr },
        { "batch keeps only its objects", R"([1,"x",{"id":"z","method":"ping"},null])", 200,
            R"([{"jsonrpc":"2.0","id":"z","result":{}}])" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawHttpResponse response = post(c.body);
        EXPECT_EQ(response.status, c.status);
        // With no reply due there must be no Content-Type either, and there is no JSON for the
        // checks below to look at.
        if (!c.reply) {
            EXPECT_TRUE(response.body.isEmpty());
            EXPECT_FALSE(response.header(QStringLiteral("Content-Type")));
            continue;
        }
        EXPECT_EQ(response.header(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
        EXPECT_EQ(jsonBody(response), parsed(c.reply)) << response.body.toStdString();
        // Looked for in the raw bytes, because parsing discards the line breaks an indented reply
        // would have.
        EXPECT_FALSE(response.body.contains('\n')) << "replies are compact";
    }
}

TEST_F(MCPDispatchTest, InitializeNegotiatesTheVersionAndRemembersNothing)
{
    // A version the manager knows is echoed, and the other inputs fall back to 2025-11-25. So
    // "2024-11-05" comes back unchanged, while "2031-01-01", the number 20250326 and params that
    // are an array all lead to the fallback instead of an error.
    const struct {
        const char* name;
        const char* params;
        const char* version;
    } cases[] = {
        { "supported older version", R"({"protocolVersion":"2025-03-26"})", "2025-03-26" },
        { "oldest supported", R"({"protocolVersion":"2024-11-05"})", "2024-11-05" },
        { "unknown version", R"({"protocolVersion":"2031-01-01"})", "2025-11-25" },
        { "version as a number", R"({"protocolVersion":20250326})", "2025-11-25" },
        { "no version", "{}", "2025-11-25" },
        { "params not an object", "[1]", "2025-11-25" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The params are pasted in as raw JSON so that a case can be something other than an
        // object: "[1]" gives "params":[1]} at the end of the message. Starting from a QByteArray
        // makes each + a concatenation.
        const RawHttpResponse response
            = post(QByteArray(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":)") + c.params + "}");
        ASSERT_EQ(response.status, 200);
        const QJsonObject result = jsonBody(response).toObject().value(QStringLiteral("result")).toObject();
        EXPECT_EQ(result.value(QStringLiteral("protocolVersion")).toString(), QLatin1String(c.version));
        // The whole object is compared, so announcing one more capability fails here as well.
        EXPECT_EQ(result.value(QStringLiteral("capabilities")), parsed(R"({"tools":{"listChanged":false}})"));
        EXPECT_EQ(result.value(QStringLiteral("serverInfo")),
            parsed(R"({"name":"orvane","title":"Orvane","version":"3.2.1"})"));
        EXPECT_EQ(result.value(QStringLiteral("instructions")).toString(), MCPServerManager::instructions());
    }
    // Served without a handshake first: nothing is kept per client. Whatever the id and cursor, the whole list.
    for (const char* id : { "1", "\"t/1\"", "{\"a\":[true]}" }) {
        const RawHttpResponse listed
            = post(QByteArray(R"({"method":"tools/list","params":{"cursor":"x"},"id":)") + id + "}");
        EXPECT_EQ(listed.status, 200);
        // The id is put in brackets because parsed() can't return a bare value: 1 becomes [1], and
        // element 0 is the number again. The tools are compared with MCPTool::definitions(), so a
        // change to a tool needs no change here.
        EXPECT_EQ(jsonBody(listed),
            QJsonObject({ { "jsonrpc", "2.0" }, { "id", parsed((std::string("[") + id + "]").c_str()).toArray()[0] },
                { "result", QJsonObject { { "tools", MCPTool::definitions() } } } }))
            << listed.body.left(200).toStdString();
    }
}

TEST_F(MCPDispatchTest, InstructionsAreFiveParagraphsWithOneEllipsis)
{
    const QString text = MCPServerManager::instructions();
    const QStringList paragraphs = text.split(QStringLiteral("\n\n"));
    // Fatal, since the checks below index paragraphs up to 4.
    ASSERT_EQ(paragraphs.size(), 5);
    for (const QString& paragraph : paragraphs)
        EXPECT_FALSE(paragraph.contains(u'\n'));
    EXPECT_FALSE(text.endsWith(u'\n'));
    EXPECT_TRUE(paragraphs[1].endsWith(QStringLiteral("mongod\u2026).")));
    // Counts UTF-16 units above 127. The ellipsis is a single unit, 0x2026, and is required above,
    // so a total of 1 means that it is the only such character; a curly quote would make it 2.
    qsizetype nonAscii = 0;
    for (const QChar c : text)
        nonAscii += c.unicode() > 127;
    EXPECT_EQ(nonAscii, 1);
    EXPECT_TRUE(paragraphs[2].contains(QStringLiteral("answer {\"status\": \"in_progress\"}: call get_server")));
    EXPECT_TRUE(paragraphs[0].startsWith(QStringLiteral("Orvane runs local database servers on this Mac: PostgreSQL")));
    EXPECT_TRUE(paragraphs[4].endsWith(QStringLiteral("rather than by editing Orvane's files.")));
}

TEST_F(MCPDispatchTest, NotificationsOfToolCallsRunNothing)
{
    ScriptedTool tool(QStringLiteral("read_app_log"));
    // The three ways to send a call without an id worth answering: the id left out, the id null,
    // and the same inside a batch.
    EXPECT_EQ(post(R"({"method":"tools/call","params":{"name":"read_app_log"}})").status, 202);
    EXPECT_EQ(post(R"({"id":null,"method":"tools/call","params":{"name":"read_app_log"}})").status, 202);
    EXPECT_EQ(post(R"([{"method":"tools/call","params":{"name":"read_app_log"}}])").status, 202);
    const RawHttpResponse response = post(R"({"id":1,"method":"tools/call","params":{"name":"read_app_log"}})");
    ASSERT_EQ(response.status, 200);
    // Only the request with id 1 may have run the tool. A notification that had run it before
    // would make this 2 or more.
    EXPECT_EQ(tool.calls(), 1);
    const QJsonObject result = jsonBody(response).toObject().value(QStringLiteral("result")).toObject();
    EXPECT_FALSE(result.value(QStringLiteral("isError")).toBool());
    const QJsonArray content = result.value(QStringLiteral("content")).toArray();
    ASSERT_EQ(content.size(), 1);
    EXPECT_EQ(content[0].toObject().value(QStringLiteral("type")).toString(), QStringLiteral("text"));
    // Slashes stay as they are, in the tool's text and in the reply that carries it.
    EXPECT_EQ(content[0].toObject().value(QStringLiteral("text")).toString(),
        QStringLiteral("{\n    \"path\": \"/Users/Shared/Orvane\"\n}"));
    // Checked on the raw body, because a JSON parser turns an escaped slash back into a plain one
    // and the comparison above can't tell them apart.
    EXPECT_FALSE(response.body.contains("\\/"));
}

TEST_F(MCPDispatchTest, ArgumentsThatAreNotAnObjectCountAsNone)
{
    // Each value makes get_server answer as if it had been given no arguments. The complaint
    // arrives as a tool result with isError set, not as a JSON-RPC error.
    for (const char* arguments : { "[1]", "\"x\"", "null" }) {
        SCOPED_TRACE(arguments);
        const RawHttpResponse response = post(
            QByteArray(R"({"id":1,"method":"tools/call","params":{"name":"get_server","arguments":)") + arguments + "}}");
        const QJsonObject result = jsonBody(response).toObject().value(QStringLiteral("result")).toObject();
        EXPECT_TRUE(result.value(QStringLiteral("isError")).toBool());
        EXPECT_EQ(result.value("content").toArray()[0].toObject().value("text").toString(),
            QStringLiteral("server is required."));
    }
}

TEST_F(MCPDispatchTest, ASlowToolCallHoldsUpNeitherItsBatchNorOtherConnections)
{
    ScriptedTool slow(QStringLiteral("read_app_log"), true);
    const quint16 port = m_endpoint->port();
    const QString token = m_endpoint->token();
    // The batch is sent from a thread of its own because its answer can't come before the release
    // below, and this thread has to send the ping meanwhile. Port and token are copied beforehand,
    // so the thread doesn't touch the fixture.
    auto batch = std::async(std::launch::async, [port, token] {
        RawHttpClient client(port);
        client.send(MCPEndpoint::postRequest(port, token,
            R"([{"id":"slow","method":"tools/call","params":{"name":"read_app_log"}},{"id":"fast","method":"ping"}])"));
        return client.readResponse();
    });
    // Without this the ping could be answered before the tool had even begun, and would prove
    // nothing.
    ASSERT_TRUE(slow.waitStarted());

    // Another connection is served while the tool runs.
    const RawHttpResponse ping = post(R"({"id":2,"method":"ping"})");
    EXPECT_EQ(jsonBody(ping), parsed(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
    // A wait of zero only asks. A timeout shows that the batch was still open after the ping had
    // been answered, so the ping didn't wait for the tool.
    EXPECT_EQ(batch.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    slow.release();
    const auto answer = batch.get();
    ASSERT_TRUE(answer);
    const QJsonArray replies = jsonBody(*answer).toArray();
    ASSERT_EQ(replies.size(), 2);
    // The ping was second in the batch but comes first in the reply, since its answer was ready
    // while the tool was still held. Clients have to match replies by id, not by position.
    EXPECT_EQ(replies[0].toObject().value(QStringLiteral("id")).toString(), QStringLiteral("fast"));
    EXPECT_EQ(replies[1].toObject().value(QStringLiteral("id")).toString(), QStringLiteral("slow"));
}

} // namespace
