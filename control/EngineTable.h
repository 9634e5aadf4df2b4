#pragma once

#include <QLatin1String>
#include <QString>

#include <array>
#include <optional>

class EngineModel;

// What server control knows of each engine. A record's type is matched after lower-casing.
struct EngineInfo {
    QLatin1String key; // lower-case type: names folders, files and labels
    QLatin1String displayName; // the record's type as shown and stored
    QLatin1String defaultPort;
    QLatin1String pidFile; // inside the data folder
    QLatin1String labelStem; // agent label part
};

class EngineTable {
public:
    static constexpr QLatin1String labelPrefix { "com.vostral.Orvane." };
    static constexpr QLatin1String unknownPort { "10124" };

    static const std::array<EngineInfo, 6>& engines();
    // The entry for a record's type, compared lower-cased; nothing for a type outside the table.
    static const EngineInfo* find(const QString& type);

    // "com.vostral.Orvane.<stem>-<id>"; nothing for a type outside the table.
    static std::optional<QString> agentLabel(const EngineModel& record);
    // <dbPath>/<label>.plist
    static std::optional<QString> agentPlistPath(const EngineModel& record);
};
