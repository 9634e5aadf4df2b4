#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class EngineModel;

// Redis runs behind a small shell wrapper that records the server's pid and exit status in a state file, so a
// start can tell a crash from a slow start.
class RedisService {
public:
    // (label, state path), or nothing when the agent could not be written (the reason is recorded).
    static std::optional<std::pair<QString, QString>> writeLaunchAgentPlist(const EngineModel& record);
    // The server's own command line from an agent's ProgramArguments.
    static QStringList stripWrapper(const QStringList& arguments);

    static const QString& wrapperScript();
    static constexpr const char* marker = "orvane-redis";
};
