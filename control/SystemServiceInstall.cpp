/*
 * Passes installation, the sharing of existing binaries folders and the architecture query on to
 * BinariesInstaller; for an install it reduces the engine record to five of its settings and adds
 * a handler that logs failures.
 */
#include "control/SystemService.h"

#include "control/BinariesInstaller.h"
#include "records/EngineModel.h"
#include "records/Logger.h"

void SystemService::installEngineBinaries(const std::shared_ptr<EngineModel>& engine,
    std::function<void(int percent)> progress, std::function<void(bool success, const QString& message)> completion)
{
    BinariesInstaller::Request request;
    // The engine must not be null: its fields are read here, before the installer is called.
    request.type = engine->type;
    request.version = engine->version;
    request.source = engine->source;
    request.checksum = engine->checksum;
    request.binaries = engine->binaries;
    // FIXME: record through the failure diagnostics once they land; until then the reason is logged.
    request.recordFailure = [](const QString& message) {
        // Inside a lambda __func__ would name the call operator, so the method is spelled out.
        Logger::error(message, QStringLiteral("installEngineBinaries(_:progress:completion:)"), __LINE__);
    };
    // Both callbacks are moved from, so nothing after this call may use them.
    BinariesInstaller::installEngineBinaries(request, std::move(progress), std::move(completion));
}

void SystemService::shareExistingBinariesFolders()
{
    BinariesInstaller::shareExistingBinariesFolders();
}

QString SystemService::cpuArchitecture()
{
    return BinariesInstaller::cpuArchitecture();
}
