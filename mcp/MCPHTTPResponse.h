#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// One answer of the MCP endpoint. Header names are spelled as they go on the wire; the writer adds
// Content-Length, Connection and Cache-Control and puts the lines in name order.
struct MCPHTTPResponse {
    int status = 200;
    QMap<QString, QString> headers;
    QByteArray body;

    // A plain-text answer: the message's UTF-8 bytes, no line end added.
    static MCPHTTPResponse text(const QString& message, int status, QMap<QString, QString> headers = {});
};
