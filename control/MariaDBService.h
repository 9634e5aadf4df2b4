#pragma once

#include "control/EngineError.h"

#include <QString>

#include <optional>

class EngineModel;

class MariaDBService {
public:
    // Writes the server's launch agent into its data folder and answers the agent's label, or nothing when the
    // file could not be written (the reason is recorded for the server).
    static std::optional<QString> writeLaunchAgentPlist(const EngineModel& record);
    // Creates the server's system tables with the engine's own tool unless the folder already holds them.
    static EngineError initializeDataFolder(const EngineModel& record);
};
