/*
 * Turns the body of a POST into JSON-RPC work and its HTTP answer. A single message goes straight
 * through the method dispatch, while an array is split into messages whose replies are gathered
 * under a lock and sent together. Most methods are answered on the calling thread; tool calls move
 * to the work queue and complete there later. Completions therefore carry everything they need by
 * value or through shared ownership.
 */
#include "mcp/MCPServerManager.h"

#include "mcp/MCPJSONText.h"
#include "mcp/MCPTool.h"
#include "platform/dispatch/ConcurrentQueue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <mutex>

namespace {

// Codes defined by JSON-RPC 2.0, so clients may rely on the numbers. A body that cannot be parsed,
// or an array without any object, is sent with HTTP 400; errors raised by handleMessage travel
// inside a 200 response.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

MCPHTTPResponse jsonResponse(int status, const QJsonValue& body)
{
    return MCPHTTPResponse { status, { { QStringLiteral("Content-Type"), QStringLiteral("application/json") } },
        MCPJSONText::compact(body) };
}

// The answer when there is nothing to reply, such as a body holding only notifications: status 202
// and no content.
MCPHTTPResponse accepted()
{
    return MCPHTTPResponse { 202, {}, {} };
}

// The id goes back exactly as it was received, so a string id stays a string and the client can
// match it to its request.
QJsonObject reply(const QJsonValue& id, const QJsonObject& result)
{
    return QJsonObject { { QStringLiteral("jsonrpc"), QStringLiteral("2.0") }, { QStringLiteral("id"), id },
        { QStringLiteral("result"), result } };
}

// The "name" of a tools/call as plain text: a string as it is, a number in decimal, nothing for anything else.
QString plainText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    // QJsonValue::toString() yields an empty string for these types, so the JSON writer supplies
    // the text: true becomes "true".
    if (value.isDouble() || value.isBool())
        return QString::fromUtf8(MCPJSONText::compact(value));
    return {};
}

QJsonObject initializeResult(const QJsonObject& params)
{
    const QString requested = params.value(QStringLiteral("protocolVersion")).toString();
    const QStringList& supported = MCPServerManager::supportedProtocolVersions();
    // A supported version is echoed; otherwise the client is offered the first in the list.
    // "2024-11-05" comes back unchanged, while an unknown or missing version gets
    // kProtocolVersion.
    const QString version = supported.contains(requested) ? requested : supported.first();
    // Only tools are announced as a capability. listChanged is false because the list stays the
    // same while the process runs, so clients need not expect change notifications.
    return QJsonObject { { QStringLiteral("protocolVersion"), version },
        { QStringLiteral("capabilities"),
            QJsonObject { { QStringLiteral("tools"), QJsonObject { { QStringLiteral("listChanged"), false } } } } },
        { QStringLiteral("serverInfo"),
            QJsonObject { { QStringLiteral("name"), QStringLiteral("orvane") },
                { QStringLiteral("title"), QStringLiteral("Orvane") },
                { QStringLiteral("version"), MCPServerManager::appVersion() } } },
        { QStringLiteral("instructions"), MCPServerManager::instructions() } };
}

// The tool list is the largest reply and never changes: written once, then only the id is written per request.
std::optional<MCPHTTPResponse> toolsListReply(const QJsonObject& message)
{
    const QJsonValue id = message.value(QStringLiteral("id"));
    // Without a usable id this is a notification; it is left to handleMessage, which completes it
    // without a reply.
    if (message.value(QStringLiteral("method")).toString() != QLatin1String("tools/list") || id.isUndefined()
        || id.isNull())
        return std::nullopt;
    // Built once, on the first request; C++ makes that initialisation thread-safe, so concurrent
    // requests can share the bytes.
    static const QByteArray result
        = MCPJSONText::compact(QJsonObject { { QStringLiteral("tools"), MCPTool::definitions() } });
    // The envelope is joined as text, so both inserted parts must be complete JSON values. Id 7
    // gives {"jsonrpc":"2.0","id":7,"result":{"tools":[...]}}; a string id gets its quotes and
    // escapes from compact().
    const QByteArray body = R"({"jsonrpc":"2.0","id":)" + MCPJSONText::compact(id) + R"(,"result":)" + result + '}';
    return MCPHTTPResponse { 200, { { QStringLiteral("Content-Type"), QStringLiteral("application/json") } }, body };
}

// Replies of one batch in the order their completions ran; the answer goes out once the last one is in.
struct BatchReplies {
    // Guards replies and outstanding, which completions on several threads change. respond is set
    // before the first message is handled and stays unchanged afterwards.
    std::mutex mutex;
    QJsonArray replies;
    qsizetype outstanding = 0;
    MCPHTTPServer::Respond respond;
};

} // namespace

ConcurrentQueue& MCPServerManager::workQueue()
{
    // Leaked on purpose: its threads may still be running tool calls while static destructors run at exit.
    static auto* queue = new ConcurrentQueue(QStringLiteral("com.vostral.Orvane.mcp.work"), kWorkQueueThreads);
    return *queue;
}

const QStringList& MCPServerManager::supportedProtocolVersions()
{
    // The order matters: initializeResult offers the first entry when it does not know the
    // requested version.
    static const QStringList versions { QString::fromLatin1(kProtocolVersion), QStringLiteral("2025-06-18"),
        QStringLiteral("2025-03-26"), QStringLiteral("2024-11-05") };
    return versions;
}

// Sent to the client in the initialize reply. The text names tools, arguments, status values and
// the default wait literally, so a change to any of those has to be made here too.
QString MCPServerManager::instructions()
{
    return QStringLiteral(
        "Orvane runs local database servers on this Mac: PostgreSQL, MySQL, MariaDB, Redis, MongoDB and "
        "Elasticsearch. These tools do what Orvane's windows do: list, create, start, stop, change, reorder and "
        "delete servers, recover data folders that lost their entry, read a server's log, and open a server in "
        "Quillmark, Terminal or Finder.\n\n"
        "Name a server by the id list_servers gives (it never changes), or by its name when only one server has "
        "it. Servers listen on 127.0.0.1 with no password: PostgreSQL's user is postgres, MySQL's and MariaDB's "
        "root. get_server gives a server's connection details and its binaries folder, whose bin folder holds its "
        "command-line clients (psql, mysql, redis-cli, mongod\u2026).\n\n"
        "Starting a server the first time downloads its binaries, which can take minutes. start_server, "
        "stop_server, create_server and update_server wait up to wait_seconds (50 by default) and then answer "
        "{\"status\": \"in_progress\"}: call get_server until its status is started or stopped. Creating a server "
        "doesn't start it unless start is true.\n\n"
        "delete_server stops the server and moves its data folder to the Trash. Orvane may ask the user first: "
        "when they don't allow it, nothing is deleted. Delete servers only when the user asked.\n\n"
        "When something fails, the error says why and quotes the log the server wrote meanwhile. To look further, "
        "get_server has last_error, the server's log_files (read_server_log reads any of them), its folders and "
        "config file, and launch: how launchd runs it, with a launchctl command that shows its last exit code. "
        "read_app_log is Orvane's own log: every start and stop, and failed downloads. Orvane rewrites a server's "
        "launch plist each time it starts it, so change settings with update_server, such as config_file, rather "
        "than by editing Orvane's files.");
}

// Pass a null id when the request's own id could not be read, as handlePost does for a body it
// cannot parse.
QJsonObject MCPServerManager::errorObject(const QJsonValue& id, int code, const QString& message)
{
    return QJsonObject { { QStringLiteral("jsonrpc"), QStringLiteral("2.0") }, { QStringLiteral("id"), id },
        { QStringLiteral("error"),
            QJsonObject { { QStringLiteral("code"), code }, { QStringLiteral("message"), message } } } };
}

void MCPServerManager::handlePost(const QByteArray& body, MCPHTTPServer::Respond respond)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // An empty body fails here too, as it is not valid JSON.
    if (error.error != QJsonParseError::NoError || !(document.isObject() || document.isArray())) {
        respond(jsonResponse(400, errorObject(QJsonValue::Null, kParseError, QStringLiteral("Parse error"))));
        return;
    }

    if (document.isObject()) {
        // A shortcut for single messages only; a tools/list inside a batch goes through
        // handleMessage.
        if (auto listed = toolsListReply(document.object())) {
            respond(std::move(*listed));
            return;
        }
        // respond is captured by copy, because for a tool call the completion runs after
        // handlePost has returned.
        handleMessage(document.object(), [respond](const std::optional<QJsonObject>& answer) {
            respond(answer ? jsonResponse(200, *answer) : accepted());
        });
        return;
    }

    QList<QJsonObject> messages;
    for (const QJsonValue& member : document.array()) {
        if (member.isObject())
            messages.append(member.toObject());
    }
    // Both [] and [1, 2] end here, since neither holds an object. Going on would answer 202 as if
    // the batch had been accepted.
    if (messages.isEmpty()) {
        respond(jsonResponse(400, errorObject(QJsonValue::Null, kInvalidRequest, QStringLiteral("Invalid request"))));
        return;
    }

    // Shared ownership keeps the batch alive until the last completion has run, which may be long
    // after this function returns.
    const auto batch = std::make_shared<BatchReplies>();
    batch->respond = std::move(respond);
    // One count for the loop itself, so that replies completing during the loop cannot finish the batch early.
    batch->outstanding = messages.size() + 1;
    // Runs once per message and once for the loop. With a ping and a tools/call the count starts
    // at 3: the ping makes it 2, the end of the loop 1 and the finished tool 0, which sends the
    // answer. If the tool ends before the loop does, the loop's own call sends it.
    const auto finishOne = [batch](const std::optional<QJsonObject>& answer) {
        bool last = false;
        {
            std::lock_guard lock(batch->mutex);
            if (answer)
                batch->replies.append(*answer);
            // Decrement and test happen under one lock, so exactly one caller sees zero and the
            // answer is sent once.
            last = --batch->outstanding == 0;
        }
        if (!last)
            return;
        // The answer is sent from the work queue whichever completion came last, the loop's or a
        // tool's.
        workQueue().async([batch] {
            const QJsonArray replies = [&] {
                std::lock_guard lock(batch->mutex);
                return batch->replies;
            }();
            // A batch of notifications alone collects no replies and gets 202 instead of an empty
            // array.
            batch->respond(replies.isEmpty() ? accepted() : jsonResponse(200, replies));
        });
    };
    for (const QJsonObject& message : messages)
        handleMessage(message, finishOne);
    // Gives up the loop's own count. Without this call the count would stop at 1 and the client
    // would get no answer.
    finishOne(std::nullopt);
}

void MCPServerManager::handleMessage(const QJsonObject& message, const ReplyCompletion& completion)
{
    const QJsonValue id = message.value(QStringLiteral("id"));
    // Only a missing or null id marks a notification; 0 and an empty string are ids and get a
    // reply.
    const bool hasId = !id.isUndefined() && !id.isNull();
    const QJsonValue methodValue = message.value(QStringLiteral("method"));
    if (!methodValue.isString()) {
        // A request without a method would leave its sender waiting forever; the client's own answers (with a
        // result or an error) and notifications get no reply.
        const bool isResponse = message.contains(QStringLiteral("result")) || message.contains(QStringLiteral("error"));
        // {"id":3} gets an error, whereas {"id":3,"result":{}} is the client's answer to something
        // and gets none.
        if (hasId && !isResponse)
            completion(errorObject(id, kInvalidRequest, QStringLiteral("Invalid request")));
        else
            completion(std::nullopt);
        return;
    }
    // A notification is not carried out, whatever its method: a tools/call without an id runs no
    // tool.
    if (!hasId) {
        completion(std::nullopt);
        return;
    }
    const QString method = methodValue.toString();
    const QJsonValue paramsValue = message.value(QStringLiteral("params"));
    // Anything but an object, including an array of positional parameters, is treated as no
    // parameters. A tools/call then ends as an unknown tool.
    const QJsonObject params = paramsValue.isObject() ? paramsValue.toObject() : QJsonObject();

    if (method == QLatin1String("initialize")) {
        completion(reply(id, initializeResult(params)));
    } else if (method == QLatin1String("ping") || method == QLatin1String("logging/setLevel")) {
        // Both get an empty result as acknowledgement; the level given to logging/setLevel is not
        // stored.
        completion(reply(id, QJsonObject()));
    } else if (method == QLatin1String("tools/list")) {
        completion(reply(id, QJsonObject { { QStringLiteral("tools"), MCPTool::definitions() } }));
    } else if (method == QLatin1String("tools/call")) {
        const QJsonValue name = params.value(QStringLiteral("name"));
        std::optional<MCPTool> tool = name.isString() ? MCPTool::named(name.toString()) : std::nullopt;
        // The name has to be a string that MCPTool knows. The number 5 gives "Unknown tool: 5",
        // and a missing name leaves nothing after the colon.
        if (!tool) {
            completion(errorObject(id, kInvalidParams, QStringLiteral("Unknown tool: ") + plainText(name)));
            return;
        }
        const QJsonValue argumentsValue = params.value(QStringLiteral("arguments"));
        // Missing or malformed arguments do not stop the call; the tool gets an empty object.
        const QJsonObject arguments = argumentsValue.isObject() ? argumentsValue.toObject() : QJsonObject();
        // Everything is captured by value, as the message is gone by the time the tool runs. The
        // completion runs on a worker thread, so it must not count on the caller's thread.
        workQueue().async([tool = std::move(*tool), arguments, id, completion] {
            const MCPTool::CallResult result = tool.call(arguments);
            // A tool that fails still gives a normal result with isError set. JSON-RPC errors are
            // kept for requests that never reached a tool.
            completion(reply(id,
                QJsonObject { { QStringLiteral("content"),
                                  QJsonArray { QJsonObject { { QStringLiteral("type"), QStringLiteral("text") },
                                      { QStringLiteral("text"), result.text } } } },
                    { QStringLiteral("isError"), result.isError } }));
        });
    } else if (method == QLatin1String("resources/list")) {
        // This and the two lists below are answered as empty, so a client that asks despite the
        // announced capabilities gets a valid result instead of "Method not found".
        completion(reply(id, QJsonObject { { QStringLiteral("resources"), QJsonArray() } }));
    } else if (method == QLatin1String("resources/templates/list")) {
        completion(reply(id, QJsonObject { { QStringLiteral("resourceTemplates"), QJsonArray() } }));
    } else if (method == QLatin1String("prompts/list")) {
        completion(reply(id, QJsonObject { { QStringLiteral("prompts"), QJsonArray() } }));
    } else {
        completion(errorObject(id, kMethodNotFound, QStringLiteral("Method not found: ") + method));
    }
}
