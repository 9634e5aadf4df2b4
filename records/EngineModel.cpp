/*
 * Moves service records to and from the dictionaries of the service list. Two tables pair each
 * dictionary key with a member pointer, and both directions loop over them, so reading and writing
 * cannot drift apart.
 */
#include "records/EngineModel.h"

#include <array>

namespace {

struct TextField {
    const char* key;
    QString EngineModel::*field;
};

struct FlagField {
    const char* key;
    bool EngineModel::*field;
};

// Declaration order; the dictionary keys are the service list's entry format.
const std::array<TextField, 14> textFields { {
    { "ID", &EngineModel::id },
    { "Type", &EngineModel::type },
    { "Name", &EngineModel::name },
    { "Source", &EngineModel::source },
    { "Checksum", &EngineModel::checksum },
    { "Version", &EngineModel::version },
    { "Pid", &EngineModel::pid },
    { "Port", &EngineModel::port },
    { "SocketPath", &EngineModel::socketPath },
    { "DBPath", &EngineModel::dbPath },
    { "LogPath", &EngineModel::logPath },
    { "Binaries", &EngineModel::binaries },
    { "ConfigPath", &EngineModel::configPath },
    { "Status", &EngineModel::status },
} };

// The array sizes are written out, so a new field needs its entry and a higher count.
const std::array<FlagField, 2> flagFields { {
    { "DisableBinLog", &EngineModel::disableBinLog },
    { "AutoStartup", &EngineModel::autoStartup },
} };

} // namespace

std::shared_ptr<EngineModel> EngineModel::fromDictionary(const QVariantMap& dictionary)
{
    auto record = std::make_shared<EngineModel>();
    // Strict types on purpose: a number stored under "Port" is not taken as its decimal text.
    for (const auto& f : textFields) {
        // A missing key yields an invalid variant, which fails the type test below, so the field
        // keeps its initial value: true for both flags, empty for texts.
        const QVariant v = dictionary.value(QLatin1String(f.key));
        if (v.typeId() == QMetaType::QString)
            (*record).*f.field = v.toString();
    }
    for (const auto& f : flagFields) {
        const QVariant v = dictionary.value(QLatin1String(f.key));
        if (v.typeId() == QMetaType::Bool)
            (*record).*f.field = v.toBool();
    }
    return record;
}

QVariantMap EngineModel::toDictionary() const
{
    QVariantMap out;
    for (const auto& f : textFields)
        out.insert(QLatin1String(f.key), this->*f.field);
    for (const auto& f : flagFields)
        out.insert(QLatin1String(f.key), this->*f.field);
    return out;
}

std::shared_ptr<EngineModel> EngineModel::copy() const
{
    // Goes through the dictionary, so a field absent from the tables would fall back to its
    // default in the copy.
    return fromDictionary(toDictionary());
}

bool EngineModel::restartRelevantSettingsDiffer(const EngineModel& stored, const EngineModel& edited)
{
    // Changing the port from "3306" to "3307" gives true; changing only the name gives false.
    return stored.port != edited.port || stored.configPath != edited.configPath
        || stored.socketPath != edited.socketPath || stored.disableBinLog != edited.disableBinLog;
}
