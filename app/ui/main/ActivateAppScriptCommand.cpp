/*
 * Activates the application through the dialog presenter if there is one, then shows, raises and
 * activates the main window if one is set.
 */
#include "app/ui/main/ActivateAppScriptCommand.h"

#include "app/ui/UiGlobal.h"
#include "platform/desktop/DialogPresenter.h"

#include <QWidget>

bool ActivateAppScriptCommand::performDefaultImplementation()
{
    if (DialogPresenter* presenter = DialogPresenter::current())
        presenter->activateApplication();
    if (QWidget* main = UiGlobal::mainWindow()) {
        main->show();
        main->raise();
        main->activateWindow();
    }
    return true;
}
