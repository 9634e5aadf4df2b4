#include "app/ProgramSetup.h"

#include "app/MenuBarHelperControl.h"
#include "platform/dispatch/Dispatch.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Logger.h"

#include <algorithm>

void ProgramSetup::installCommonServices()
{
    Logger::installAsPlatformSink();
    FileService::installLoginItemSync([](bool force) { MenuBarHelperControl::syncLoginItem(force); });
    MenuBarHelperControl::setAutoStartupQuery([] {
        const auto engines = FileService::loadEngines();
        return std::any_of(engines.begin(), engines.end(), [](const auto& e) { return e && e->autoStartup; });
    });
}
