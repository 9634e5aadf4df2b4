#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// How the MCP endpoint writes JSON: replies compact, tool results indented; keys sorted and "/" left unescaped
// in both. Texts taken from file names that are not UTF-8 were repaired when they became QStrings, so writing
// cannot fail on them.
class MCPJSONText {
public:
    MCPJSONText() = delete;

    static QByteArray compact(const QJsonValue& value);
    static QString pretty(const QJsonValue& value);
};
