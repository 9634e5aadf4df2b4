#pragma once

#include <QString>
#include <QtGlobal>

// The MCP endpoint's state as the Settings page shows it. Equal when the case and its payload are equal.
struct MCPServerState {
    enum class Kind { running, failed, stopped, starting };

    Kind kind = Kind::stopped;
    quint16 port = 0; // running
    QString message; // failed

    static MCPServerState running(quint16 port) { return { Kind::running, port, {} }; }
    static MCPServerState failed(const QString& message) { return { Kind::failed, 0, message }; }
    static MCPServerState stopped() { return { Kind::stopped, 0, {} }; }
    static MCPServerState starting() { return { Kind::starting, 0, {} }; }

    friend bool operator==(const MCPServerState&, const MCPServerState&) = default;
};
