#pragma once

#include <QStringList>

// What the helper was launched to do: show the status item, bring the login item in step and quit, or the launch
// at login (any launch without either argument).
enum class LaunchMode { menuBar, syncLoginItem, login };

// Each argument counts anywhere in the list, compared exactly; the sync argument wins over the menu-bar one.
LaunchMode launchModeFor(const QStringList& arguments);
