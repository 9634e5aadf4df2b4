/*
 * Gives each settings pane its row number, title and icon name, and turns a stored or clicked row
 * back into a pane only when one exists for it.
 */
#pragma once

#include <QList>
#include <QString>

#include <optional>

// The panes of the Settings window, in sidebar order; the raw values are their rows.
enum class SettingsPane { general = 0, mcp = 1, about = 2 };

namespace SettingsPanes {

inline const QList<SettingsPane>& allCases()
{
    static const QList<SettingsPane> panes { SettingsPane::general, SettingsPane::mcp, SettingsPane::about };
    return panes;
}

inline std::optional<SettingsPane> fromRawValue(int raw)
{
    // Without this check the cast would yield a value no enumerator has: 2 gives about, 3 gives
    // nothing. The upper bound must follow the enum.
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return static_cast<SettingsPane>(raw);
}

inline QString title(SettingsPane pane)
{
    switch (pane) {
    case SettingsPane::general:
        return QStringLiteral("General");
    case SettingsPane::mcp:
        return QStringLiteral("MCP");
    // Leaves the switch for the final return, so every path yields a title.
    case SettingsPane::about:
        break;
    }
    return QStringLiteral("About");
}

inline QString symbolName(SettingsPane pane)
{
    switch (pane) {
    case SettingsPane::general:
        return QStringLiteral("slider.horizontal.3");
    case SettingsPane::mcp:
        return QStringLiteral("cpu");
    case SettingsPane::about:
        break;
    }
    return QStringLiteral("info");
}

} // namespace SettingsPanes
