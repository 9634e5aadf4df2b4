#pragma once

class QObject;

// The check-for-updates command: with the main application's delegate, the main window comes forward and the
// interactive update check starts; with any other delegate nothing happens. Answers true either way.
class CheckForUpdatesScriptCommand {
public:
    static bool performDefaultImplementation(QObject* applicationDelegate);
};
