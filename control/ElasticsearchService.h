#pragma once

#include "control/EngineError.h"

#include <QString>

#include <optional>

class EngineModel;

class ElasticsearchService {
public:
    // Writes the server's launch agent into its data folder and answers the agent's label, or nothing when the
    // file could not be written (the reason is recorded for the server).
    static std::optional<QString> writeLaunchAgentPlist(const EngineModel& record);
    // Gives the server its own copy of the version's config folder, with the heap-size options file.
    static EngineError initializeDataFolder(const EngineModel& record);

    static constexpr const char* heapOptions = "-Xms1g\n-Xmx1g\n";
};
