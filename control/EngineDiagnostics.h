#pragma once

#include "control/EngineError.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

class EngineModel;

// Why a start or stop did not work: per server (by id) the failure text and the date of the last attempt, kept
// for the life of the process; each engine's startup log and its log files; the processes holding a port.
class EngineDiagnostics {
public:
    struct LogFile {
        QString path;
        QString name;  // file name, or "<log folder>/<file name>"
        qint64 size = 0;
        QDateTime modified;
    };

    static void recordAttempt(const EngineModel& engine, const QString& verb);
    static void recordFailure(const EngineModel& engine, const QString& text);
    static void recordOutcome(const EngineModel& engine, EngineError result, bool starting);
    static std::optional<QString> lastFailure(const EngineModel& engine);
    static std::optional<QDateTime> lastAttemptDate(const EngineModel& engine);
    static QString describe(const EngineModel& engine);
    static std::optional<QString> startupLogPath(const EngineModel& engine);
    static std::optional<QString> agentLabel(const EngineModel& engine);
    static std::optional<QString> portOwners(int port);
    static std::vector<LogFile> logFiles(const EngineModel& engine);
    static std::optional<std::pair<QString, QString>> failureLog(const EngineModel& engine, int lines);
    static std::optional<QString> tail(const QString& path, int lines);

    // A tool's output for a failure text: trimmed, and when longer than limit characters (code points), an
    // ellipsis and its last limit characters.
    static QString clippedOutput(const QString& text, int limit);
    // Whether a start would meet a PostgreSQL, MySQL or MariaDB data folder holding files but not the engine's
    // marker (and so would ask to clean it). Shows nothing, changes nothing.
    static bool dataFolderHasForeignContent(const EngineModel& engine);

    static constexpr int maxLogFiles = 40;
    static constexpr qint64 tailChunkBytes = 65536;
    static constexpr qint64 tailMaxBytes = 4194304;
};
