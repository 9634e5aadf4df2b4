#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>

// One database server as the service list stores it and every part of the product passes it around: a shared
// object (std::shared_ptr), so the list, the rows and the windows see the same record.
//
// Threads: the fields are plain and unguarded, read and written directly. A record reachable from more than one
// holder belongs to the main thread: only the main thread writes it, and work sent to another thread takes a
// copy() (or a record that nothing else holds yet). Background flows report back on the main queue, where the
// shared record is updated.
class EngineModel {
public:
    QString id;
    QString type;
    QString name;
    QString source;
    QString checksum;
    QString version;
    QString pid; // a folder path, like logPath, kept as stored lists have it
    QString port; // decimal text
    QString socketPath;
    QString dbPath; // the data folder
    QString logPath;
    QString binaries; // folder of the version's programs
    QString configPath;
    bool disableBinLog = true;
    bool autoStartup = true;
    QString status;

    // Takes each value only when it has the field's own type (text or Boolean); anything else, or a missing
    // key, gives the default. Unknown keys are ignored. Never fails.
    static std::shared_ptr<EngineModel> fromDictionary(const QVariantMap& dictionary);
    // All sixteen keys, always.
    QVariantMap toDictionary() const;
    // A separate record with the same values.
    std::shared_ptr<EngineModel> copy() const;

    // Whether a running server must be restarted for the edited values to take effect.
    static bool restartRelevantSettingsDiffer(const EngineModel& stored, const EngineModel& edited);

    bool operator==(const EngineModel&) const = default;
};
