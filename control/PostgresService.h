#pragma once

#include "control/EngineError.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

class EngineModel;

// PostgreSQL's own operations: its launch agent, its data folder, and the start through pg_ctl outside launchd.
class PostgresService {
public:
    // Writes the server's launch agent into its data folder and answers the agent's label, or nothing when the
    // file could not be written (the reason is recorded for the server).
    static std::optional<QString> writeLaunchAgentPlist(const EngineModel& record);

    // A data folder holding PG_VERSION is ready; otherwise initdb makes one (after asking before it cleans a
    // folder holding other files).
    static EngineError initializeDataFolder(const EngineModel& record);
    // Deletes a postmaster.pid that no live PostgreSQL process owns.
    static void removeStalePidFile(const EngineModel& record);
    // Starts the server with pg_ctl outside launchd: ok only when postmaster.pid then names a running server.
    static EngineError startWithPgCtl(const EngineModel& record);
    // Runs <binaries>/bin/pg_ctl with the arguments (and the extra environment); true for exit status 0.
    static bool runPgCtl(const EngineModel& record, const QStringList& arguments,
                         const QMap<QString, QString>& environment = {});

    // A text as one word for a POSIX shell: inside single quotes, each single quote written as '\''.
    static QString shellQuoted(const QString& text);
    // The option text pg_ctl hands to the server through its shell; every value in it is quoted.
    static QString serverOptions(const EngineModel& record);
};
