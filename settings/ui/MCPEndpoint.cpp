/*
 * Passes the settings page's endpoint calls on to the process's MCPServerManager.
 */
#include "settings/ui/MCPEndpoint.h"

namespace {

class ManagedEndpoint final : public MCPEndpoint {
public:
    MCPServerState state() const override { return manager()->state(); }
    void incrementGeneration() override { manager()->incrementGeneration(); }
    void start() override { manager()->start(); }
    void stop() override { manager()->stop(); }
    void setState(const MCPServerState& state) override { manager()->setState(state); }
    MCPServerSettings settings() const override { return MCPServerManager::settings(); }
    void saveSettings(bool enabled, int port, bool deleteApproval) override
    {
        MCPServerManager::saveSettings(enabled, port, deleteApproval);
    }

private:
    // Fetched anew for each call, so this class holds no manager and no state of its own.
    static std::shared_ptr<MCPServerManager> manager() { return MCPServerManager::shared(); }
};

} // namespace

MCPEndpoint& MCPEndpoint::shared()
{
    // Created on first use and never deleted, so the returned reference stays valid even during
    // static destruction.
    static ManagedEndpoint* const endpoint = new ManagedEndpoint;
    return *endpoint;
}
