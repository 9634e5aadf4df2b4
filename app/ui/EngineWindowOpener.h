#pragma once

#include "app/ui/UiGlobal.h"
#include "app/ui/WindowController.h"

// Opens another window of an engine window class, registered once among the open windows and brought to the
// front; every call opens a new one.
class EngineWindowOpener {
public:
    template <typename T> static T* open()
    {
        T* controller = WindowController::instantiate<T>();
        controller->removeFromOpenWindows();
        UiGlobal::windows().emplace_back(controller);
        controller->show();
        controller->raise();
        controller->activateWindow();
        return controller;
    }
};
