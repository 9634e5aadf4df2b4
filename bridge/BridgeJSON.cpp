/*
 * Checks JSON with Qt's parser but takes messages and ids from the original bytes. A small scanner
 * finds where strings and values end, so an id such as 1.0 or a very large integer comes back
 * exactly as written, which a round trip through Qt's values might not give. The scanner does not
 * validate: compact() and requestIds() need text that parse() would accept. The other functions
 * build error replies and read the protocol version from a parsed document.
 */
#include "bridge/BridgeJSON.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The scanners below walk text already known to be valid JSON, so they only need to find where things end.
struct Scanner {
    const char* data;
    qsizetype size;

    qsizetype skipBlanks(qsizetype i) const
    {
        while (i < size && isBlank(data[i]))
            ++i;
        return i;
    }
    // From the opening quote to just past the closing one.
    qsizetype skipString(qsizetype i) const
    {
        // A backslash skips the next byte too, so an escaped quote does not end the string: for
        // "a\"b" starting at 0 the result is 6, just past the quote at index 5.
        for (++i; i < size; ++i) {
            if (data[i] == '\\')
                ++i;
            else if (data[i] == '"')
                return i + 1;
        }
        return size;
    }
    qsizetype skipValue(qsizetype i) const
    {
        if (i >= size)
            return size;
        if (data[i] == '"')
            return skipString(i);
        if (data[i] == '{' || data[i] == '[') {
            // One counter serves both kinds of bracket because valid JSON nests them properly. For
            // {"a":[1]} it goes 1, 2, 1, 0 and the result is 9. Strings are jumped over, since a
            // bracket inside one must not count.
            int depth = 0;
            while (i < size) {
                const char c = data[i];
                if (c == '"') {
                    i = skipString(i);
                    continue;
                }
                if (c == '{' || c == '[')
                    ++depth;
                else if ((c == '}' || c == ']') && --depth == 0)
                    return i + 1;
                ++i;
            }
            return size;
        }
        while (i < size && !isBlank(data[i]) && data[i] != ',' && data[i] != '}' && data[i] != ']')
            ++i;
        return i;
    }
    QByteArray text(qsizetype begin, qsizetype end) const { return QByteArray(data + begin, end - begin); }
};

// The value of a quoted member name as written.
QString keyOf(const QByteArray& quotedKey)
{
    if (!quotedKey.contains('\\'))
        return QString::fromUtf8(quotedKey.mid(1, quotedKey.size() - 2));
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + quotedKey + ']');
    return wrapped.array().at(0).toString();
}

struct MessageShape {
    bool hasMethod = false;
    std::optional<QByteArray> rawId;
};

MessageShape shapeOf(const Scanner& s, qsizetype objectStart)
{
    // Only the object's own members are seen, as skipValue() passes over nested ones. If id occurs
    // twice the last one wins, and an id of null counts as present.
    MessageShape shape;
    qsizetype i = s.skipBlanks(objectStart + 1);
    while (i < s.size && s.data[i] == '"') {
        const qsizetype keyEnd = s.skipString(i);
        const QString key = keyOf(s.text(i, keyEnd));
        const qsizetype valueStart = s.skipBlanks(s.skipBlanks(keyEnd) + 1); // past the colon
        const qsizetype valueEnd = s.skipValue(valueStart);
        if (key == QLatin1String("method"))
            shape.hasMethod = true;
        else if (key == QLatin1String("id"))
            shape.rawId = s.text(valueStart, valueEnd);
        i = s.skipBlanks(valueEnd);
        if (i < s.size && s.data[i] == ',')
            i = s.skipBlanks(i + 1);
    }
    return shape;
}

} // namespace

std::optional<QJsonDocument> BridgeJSON::parse(const QByteArray& text)
{
    QJsonParseError error {};
    QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return std::nullopt;
    return document;
}

QByteArray BridgeJSON::compact(const QByteArray& json)
{
    QByteArray out;
    out.reserve(json.size());
    const Scanner s { json.constData(), json.size() };
    qsizetype i = 0;
    while (i < s.size) {
        const char c = s.data[i];
        if (c == '"') {
            const qsizetype end = s.skipString(i);
            out.append(s.data + i, end - i);
            i = end;
            continue;
        }
        // Dropping blanks cannot join two tokens, because valid JSON has punctuation between them.
        if (!isBlank(c))
            out.append(c);
        ++i;
    }
    return out;
}

QList<QByteArray> BridgeJSON::requestIds(const QByteArray& json)
{
    const Scanner s { json.constData(), json.size() };
    QList<qsizetype> objects;
    const qsizetype start = s.skipBlanks(0);
    if (start < s.size && s.data[start] == '{') {
        objects.append(start);
    } else if (start < s.size && s.data[start] == '[') {
        qsizetype i = s.skipBlanks(start + 1);
        while (i < s.size && s.data[i] != ']') {
            if (s.data[i] != '{')
                return {};
            objects.append(i);
            i = s.skipBlanks(s.skipValue(i));
            if (i < s.size && s.data[i] == ',')
                i = s.skipBlanks(i + 1);
        }
    }
    QList<QByteArray> ids;
    for (const qsizetype object : objects) {
        const MessageShape shape = shapeOf(s, object);
        // For [{"id":1,"method":"a"},{"method":"b"}] only 1 is returned; the second message is a
        // notification.
        if (shape.hasMethod && shape.rawId)
            ids.append(*shape.rawId);
    }
    return ids;
}

std::optional<QString> BridgeJSON::protocolVersionOf(const QJsonDocument& document)
{
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue result = document.object().value(QLatin1String("result"));
    if (!result.isObject())
        return std::nullopt;
    const QJsonValue version = result.toObject().value(QLatin1String("protocolVersion"));
    if (!version.isString())
        return std::nullopt;
    return version.toString();
}

QByteArray BridgeJSON::quoted(const QString& text)
{
    // Qt escapes the text as an array element, and the outer brackets are then cut off: ["a"]
    // becomes "a", quotes included.
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray BridgeJSON::errorReply(const QByteArray& rawId, int code, const QString& message)
{
    // rawId goes in unescaped, so it must already be a JSON token: 7, "x" with its quotes, or
    // null.
    return QByteArrayLiteral(R"({"jsonrpc":"2.0","id":)") + rawId + QByteArrayLiteral(R"(,"error":{"code":)")
        + QByteArray::number(code) + QByteArrayLiteral(R"(,"message":)") + quoted(message) + "}}";
}
