#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QString>

#include <optional>

// The JSON the bridge reads and writes. Messages are relayed as the bytes they came as; only the error replies
// the bridge makes itself are written here, and they repeat each id exactly as it was spelt in the input.
class BridgeJSON {
public:
    // An object or an array (a top-level scalar is not a message); nothing when the text is not JSON.
    static std::optional<QJsonDocument> parse(const QByteArray& text);
    // The same JSON on one line: white space outside strings removed, every token kept as written. The text
    // must be valid JSON (a raw line feed can then only stand between tokens).
    static QByteArray compact(const QByteArray& json);
    // The ids, as spelt, of the messages of a valid JSON line that expect an answer (they have both "method" and
    // "id"): the object itself, or each element of an array of objects only; nothing for any other array.
    static QList<QByteArray> requestIds(const QByteArray& json);
    // The text an object's result names as its protocol version, if any.
    static std::optional<QString> protocolVersionOf(const QJsonDocument& document);
    // A JSON-RPC error reply, compact, "/" unescaped.
    static QByteArray errorReply(const QByteArray& rawId, int code, const QString& message);
    static QByteArray quoted(const QString& text);
};
