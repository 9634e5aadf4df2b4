#pragma once

#include "settings/SettingsPane.h"

#include <functional>
#include <optional>

// How code without the Settings window's widgets opens it (the main window's Settings button and the
// application's Settings and About commands): the program plugs in the window at start-up.
class SettingsWindowSeam {
public:
    using Show = std::function<void(std::optional<SettingsPane> pane)>;

    // Selects the pane when one is given (else the one shown last stays), then brings the window forward.
    static void show(std::optional<SettingsPane> pane = std::nullopt);
    static void install(Show show);
};
