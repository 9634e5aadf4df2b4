/*
 * Passes requests to one process-wide callback, and does nothing until one is installed.
 */
#include "settings/SettingsWindowSeam.h"

#include <mutex>

namespace {

std::mutex g_mutex;
SettingsWindowSeam::Show g_show;

} // namespace

void SettingsWindowSeam::show(std::optional<SettingsPane> pane)
{
    Show show;
    {
        // Copied so the callback runs unlocked; calling install from it would otherwise deadlock.
        std::lock_guard lock(g_mutex);
        show = g_show;
    }
    if (show)
        show(pane);
}

void SettingsWindowSeam::install(Show show)
{
    std::lock_guard lock(g_mutex);
    g_show = std::move(show);
}
