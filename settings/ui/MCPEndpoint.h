#pragma once

#include "mcp/MCPServerManager.h"
#include "mcp/MCPServerState.h"

// What the MCP settings page asks of the MCP endpoint: its state and settings, and starting and stopping it.
// The process's endpoint manager stands behind shared(); tests give the page one of their own.
class MCPEndpoint {
public:
    virtual ~MCPEndpoint() = default;
    virtual MCPServerState state() const = 0;
    virtual void incrementGeneration() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Posts MCPServerStatusDidChange only when the state changes.
    virtual void setState(const MCPServerState& state) = 0;
    virtual MCPServerSettings settings() const = 0;
    virtual void saveSettings(bool enabled, int port, bool deleteApproval) = 0;

    static MCPEndpoint& shared();
};
