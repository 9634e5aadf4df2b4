/*
 * Builds the paths of the supervisor's folder and turns requests and replies into compact JSON and
 * back. One side encodes an argument list or a Reply, and the other decodes the bytes it has
 * collected up to the end of the stream, because the JSON carries no length of its own. A decoder
 * answers nullopt when the JSON does not parse or a required member is missing or of the wrong
 * type.
 */
#include "platform/launch/LaunchProtocol.h"

#include "platform/paths/Paths.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QString LaunchProtocol::folder() { return Paths::launchSupervisorFolder(); }
QString LaunchProtocol::socketPath() { return folder() + QStringLiteral("/launchd.sock"); }
QString LaunchProtocol::pidFilePath() { return folder() + QStringLiteral("/launchd.pid"); }
QString LaunchProtocol::logPath() { return folder() + QStringLiteral("/launchd.log"); }

QByteArray LaunchProtocol::encodeRequest(const QStringList& arguments)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("args"), QJsonArray::fromStringList(arguments)}})
        .toJson(QJsonDocument::Compact);
}

std::optional<QStringList> LaunchProtocol::decodeRequest(const QByteArray& bytes)
{
    // Checked before parsing, so an oversized request costs no JSON tree; exactly kMaxRequestBytes
    // still passes.
    if (static_cast<std::size_t>(bytes.size()) > kMaxRequestBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue args = doc.object().value(QStringLiteral("args"));
    // 64 arguments pass and 65 are refused. An empty array also passes and decodes to an empty
    // list.
    if (!args.isArray() || args.toArray().size() > kMaxArguments)
        return std::nullopt;
    QStringList out;
    for (const QJsonValue& v : args.toArray()) {
        if (!v.isString())
            return std::nullopt;
        out.append(v.toString());
    }
    return out;
}

QByteArray LaunchProtocol::encodeReply(const Reply& reply)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("status"), reply.status},
                                     {QStringLiteral("out"), reply.standardOutput},
                                     {QStringLiteral("err"), reply.standardError}})
        .toJson(QJsonDocument::Compact);
}

std::optional<LaunchProtocol::Reply> LaunchProtocol::decodeReply(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // Only the status is required: missing or non-string texts become empty strings below.
    if (!o.value(QStringLiteral("status")).isDouble())
        return std::nullopt;
    return Reply{o.value(QStringLiteral("status")).toInt(), o.value(QStringLiteral("out")).toString(),
                 o.value(QStringLiteral("err")).toString()};
}
