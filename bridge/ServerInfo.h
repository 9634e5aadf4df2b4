#pragma once

#include "bridge/Connection.h"

#include <QByteArray>
#include <QString>

#include <optional>

// What the bridge takes from the main application's bridge file. Any missing member, or one of another JSON
// type, makes the whole file unusable; the other members are not looked at.
struct ServerInfo {
    static constexpr qsizetype kMaxFileBytes = 64 * 1024;

    qint64 port = 0;
    qint32 pid = 0;
    QString token;

    static std::optional<ServerInfo> decode(const QByteArray& json);
    // <Application Support>/com.vostral.Orvane/MCP/mcp-server.json, as the main application writes it.
    static QString serverInfoURL();
    // The connection the file at path names, when that file is usable: decodable, its process alive (a pid of 0
    // or below names no single process), its token not empty and fit
    // for a header.
    static std::optional<Connection> loadConnection(const QString& path);
    static bool processExists(qint32 pid);
    // Whether a value can go into an HTTP header as one line.
    static bool fitsInHeader(const QString& value);
};
