#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

// One framed request of the MCP endpoint: the method upper-cased, the target without its query, header names
// lower-cased (a repeated name keeps its last value) and the body exactly as long as Content-Length said.
struct MCPHTTPRequest {
    QString method;
    QString path;
    QMap<QString, QString> headers;
    QByteArray body;

    std::optional<QString> header(const QString& name) const;
};
