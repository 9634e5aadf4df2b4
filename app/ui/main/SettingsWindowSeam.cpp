#include "app/ui/main/SettingsWindowSeam.h"

#include "platform/desktop/DialogPresenter.h"

namespace {

SettingsWindowSeam::Show& installed()
{
    static SettingsWindowSeam::Show show;
    return show;
}

} // namespace

void SettingsWindowSeam::install(Show show)
{
    installed() = std::move(show);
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
