#pragma once

#include <functional>
#include <optional>

// How the main application reaches the Settings window, which lives in a library of its own: the program plugs
// in the window's show(pane:). Without it the commands only bring the application forward. Main thread.
class SettingsWindowSeam {
public:
    enum class Pane { general = 0, mcp = 1, about = 2 };
    using Show = std::function<void(std::optional<Pane> pane)>;
    // The Settings window once it has been made, so that reopening the application can bring it back too.
    using Window = std::function<class QWidget*()>;

    static void install(Show show, Window window = {});
    static QWidget* window();
    static bool isInstalled();
    // Selects the pane when one is given, brings the application forward and shows the Settings window in front.
    static void show(std::optional<Pane> pane);
};
