#pragma once

#include "bridge/BridgeQueue.h"
#include "bridge/ByteStream.h"
#include "bridge/Connection.h"
#include "platform/core/Guarded.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The relay between an agent's standard streams and the main application's MCP endpoint: each input line is
// posted to the endpoint on a worker while the next is read, and each answer goes out as one whole line.
class Bridge {
public:
    static constexpr std::chrono::seconds kRequestTimeout { 660 };
    static constexpr int kMaxConnections = 8;
    // Longer than any request the endpoint accepts; the rest of such a line is read past and answered as
    // unparsable.
    static constexpr qsizetype kMaxLineBytes = 16 * 1024 * 1024;
    static constexpr int kParseError = -32700;
    static constexpr int kServerError = -32000;

    static const QString kNotRunningMessage;
    static const QString kRestartedMessage;

    struct Options {
        QString serverInfoPath;
        std::chrono::milliseconds requestTimeout = kRequestTimeout;
        int maxConnections = kMaxConnections;
    };

    struct ForwardResult {
        enum class Kind { reply, noReply, failure };
        Kind kind = Kind::noReply;
        QByteArray reply;
        QString failure;
        // Whether the endpoint cannot have acted on the request, so that sending it again cannot do anything
        // twice.
        bool retryable = false;
    };

    Bridge(ByteSink& output, ByteSink& errors, Options options);
    ~Bridge(); // waits for every forwarded line
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // At start: the bridge file's connection, else what launch finds after opening the main application.
    void connect(const std::function<std::optional<Connection>()>& launch);
    // Reads lines until the end of input, then waits until every forwarded line has been answered.
    void run(ByteSource& input);
    void handleLine(const QByteArray& line);
    void waitForOutstanding();

    ForwardResult forward(const QByteArray& body, HTTPConnection& http);
    void reconnect();
    void writeLine(const QByteArray& bytes);
    void printError(const QString& message);

    std::optional<Connection> connection() const;
    std::optional<QString> protocolVersion() const;

    // Trims white space (Unicode's included) at both ends; bytes that are not UTF-8 become U+FFFD first.
    static QByteArray trimmed(const QByteArray& line);
    static QByteArray parseErrorReply();

private:
    struct Shared {
        std::optional<Connection> connection;
        std::optional<QString> protocolVersion;
    };

    void relay(const QByteArray& body, HTTPConnection& http);
    void skipLongLine();
    void enterGroup();
    void leaveGroup();

    ByteSink& m_output;
    ByteSink& m_errors;
    const Options m_options;
    Guarded<Shared> m_shared;
    std::mutex m_outputLock;
    std::mutex m_groupMutex;
    std::condition_variable m_groupEmpty;
    int m_outstanding = 0;
    // Declared last: its destructor joins the workers while everything they use is still there.
    std::unique_ptr<BridgeQueue> m_queue;
};
