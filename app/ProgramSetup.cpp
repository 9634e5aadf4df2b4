/*
 * Links the file service and the menu-bar helper control through callbacks: the file service
 * receives the delete, edit and login-item flows, and the helper control receives a query that
 * reads the server list back through the file service.
 */
#include "app/ProgramSetup.h"

#include "app/MenuBarHelperControl.h"
#include "control/SystemService.h"
#include "platform/dispatch/Dispatch.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Logger.h"

#include <algorithm>
#include <memory>

void ProgramSetup::installCommonServices()
{
    Logger::installAsPlatformSink();
    FileService::installFlows({
        [](const std::shared_ptr<EngineModel>& record) { return SystemService::deleteServer(*record); },
        [](const std::shared_ptr<EngineModel>& edited, bool restart) { return SystemService::editServer(*edited, restart); },
    });
    FileService::installLoginItemSync([](bool force) { MenuBarHelperControl::syncLoginItem(force); });
    MenuBarHelperControl::setAutoStartupQuery([] {
        const auto engines = FileService::loadEngines();
        // Null entries are skipped, and an empty list answers false.
        return std::any_of(engines.begin(), engines.end(), [](const auto& e) { return e && e->autoStartup; });
    });
}
