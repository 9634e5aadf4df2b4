/*
 * Turns the main application's JSON bridge file into a Connection, or into nothing when a check
 * fails. loadConnection drives it: a bounded read, decode for the three members, processExists and
 * fitsInHeader on the values, and only then Connection::forPort. Nothing is cached, so a later
 * call reads the file again.
 */
#include "bridge/ServerInfo.h"

#include "platform/paths/Paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cmath>
#include <limits>

#include <signal.h>

namespace {

// JSON numbers arrive as doubles; only whole numbers within the member's type count.
template <typename Int>
std::optional<Int> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (std::trunc(d) != d || d < double(std::numeric_limits<Int>::min()) || d > double(std::numeric_limits<Int>::max()))
        return std::nullopt;
    // toInteger keeps a JSON integer beyond 2^53 exact, which a detour through d would not.
    return Int(value.toInteger());
}

} // namespace

std::optional<ServerInfo> ServerInfo::decode(const QByteArray& json)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const auto port = wholeNumber<qint64>(object.value(QLatin1String("port")));
    const auto pid = wholeNumber<qint32>(object.value(QLatin1String("pid")));
    const QJsonValue token = object.value(QLatin1String("token"));
    if (!port || !pid || !token.isString())
        return std::nullopt;
    return ServerInfo { *port, *pid, token.toString() };
}

QString ServerInfo::serverInfoURL()
{
    return Paths::applicationSupport() + QStringLiteral("/MCP/mcp-server.json");
}

bool ServerInfo::processExists(qint32 pid)
{
    // kill(0, 0) and kill(-n, 0) test process groups, or every process, and would pass for a corrupt file.
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and only tests the pid; EPERM means the process exists but this
    // user may not signal it.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool ServerInfo::fitsInHeader(const QString& value)
{
    // A CR or LF would end the header line early and start another; a tab is refused too, being
    // below 0x20.
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

std::optional<Connection> ServerInfo::loadConnection(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte over the limit is asked for, so a 65536-byte file passes and a longer one shows
    // itself without being read whole.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes)
        return std::nullopt;
    const auto info = decode(bytes);
    if (!info || !processExists(info->pid) || info->token.isEmpty() || !fitsInHeader(info->token))
        return std::nullopt;
    return Connection::forPort(info->port, info->token);
}
