#pragma once

#include <QString>

#include <optional>

class EngineModel;

// Writes the server's launch agent into its data folder and answers the agent's label, or nothing when the
// file could not be written (the reason is recorded for the server).
class MongoDBService {
public:
    static std::optional<QString> writeLaunchAgentPlist(const EngineModel& record);
};
