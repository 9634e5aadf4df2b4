/*
 * Keeps the two Settings hooks in function-local statics, built at first use, so installing them
 * does not depend on static initialisation order. Showing Settings calls the installed hook, or
 * else just activates the application.
 */
#include "app/ui/main/SettingsWindowSeam.h"

#include "platform/desktop/DialogPresenter.h"

namespace {

SettingsWindowSeam::Show& installed()
{
    static SettingsWindowSeam::Show show;
    return show;
}

SettingsWindowSeam::Window& installedWindow()
{
    static SettingsWindowSeam::Window window;
    return window;
}

} // namespace

void SettingsWindowSeam::install(Show show, Window window)
{
    installed() = std::move(show);
    installedWindow() = std::move(window);
}

QWidget* SettingsWindowSeam::window()
{
    // Null also covers a missing hook, so callers must test the answer.
    return installedWindow() ? installedWindow()() : nullptr;
}

bool SettingsWindowSeam::isInstalled()
{
    return static_cast<bool>(installed());
}

void SettingsWindowSeam::show(std::optional<Pane> pane)
{
    if (installed()) {
        installed()(pane);
        return;
    }
    if (DialogPresenter* presenter = DialogPresenter::current())
        presenter->activateApplication();
}
