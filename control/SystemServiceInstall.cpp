#include "control/SystemService.h"

#include "control/BinariesInstaller.h"
#include "records/EngineModel.h"
#include "control/EngineDiagnostics.h"

void SystemService::installEngineBinaries(const std::shared_ptr<EngineModel>& engine,
    std::function<void(int percent)> progress, std::function<void(bool success, const QString& message)> completion)
{
    BinariesInstaller::Request request;
    request.type = engine->type;
    request.version = engine->version;
    request.source = engine->source;
    request.checksum = engine->checksum;
    request.binaries = engine->binaries;
    // The reason becomes the server's failure text (which also logs it) before the completion runs.
    request.recordFailure = [record = engine->copy()](const QString& message) { EngineDiagnostics::recordFailure(*record, message); };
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
