#pragma once

#include <QString>

// The endpoint in use and the token it accepts, as the bridge file named them.
struct Connection {
    qint64 port = 0;
    QString endpoint; // http://127.0.0.1:<port>/mcp
    QString token;

    static Connection forPort(qint64 port, const QString& token)
    {
        return Connection { port, QStringLiteral("http://127.0.0.1:%1/mcp").arg(port), token };
    }
};
