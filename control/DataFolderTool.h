#pragma once

#include "control/EngineError.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

class EngineModel;

// What the engines that initialise a data folder with their own tool share: the marker test, the question
// before a folder holding someone else's files is cleaned, the tool run with both streams read to their end,
// and failure texts that keep the tool's own words.
class DataFolderTool {
public:
    struct Marker {
        QString path;
        bool isFolder = false;
    };
    struct Run {
        bool started = false;
        int status = 0; // exit status, or the signal number that ended the tool
        QString standardOutput;
        QString standardError;
    };

    // What an initialised folder of the engine holds: PG_VERSION, auto.cnf, the mysql folder or the config
    // folder; nothing for the engines that need only the folder.
    static std::optional<Marker> markerFor(const EngineModel& record);
    static bool markerExists(const Marker& marker);
    // The steps before the tool: ok when the marker is there, cancelled when the user keeps a folder that holds
    // other files, nothing when the tool is to run (the folder then exists).
    static std::optional<EngineError> prepare(const EngineModel& record, const Marker& marker);
    static Run run(const QString& tool, const QStringList& arguments, const QString& workingDirectory = {},
                   const QMap<QString, QString>& environment = {});

    // "Orvane couldn't run <tool>: <why>".
    static QString launchFailure(const QString& tool);
    // "<sentence><status>):" + line feed + the clipped output.
    static QString exitFailure(const QString& sentence, int status, const QString& output);

    static constexpr int outputLimit = 2000;
};
