#pragma once

#include <QLatin1String>
#include <QString>

#include <optional>

class EngineModel;

// The notification names that keep both applications' windows current, and the posting of the two that cross
// process boundaries (their object is the sender's bundle identifier, so a receiver can skip its own).
class NotificationService {
public:
    static constexpr QLatin1String updateEngine { "UpdateEngine" }; // local
    static constexpr QLatin1String engineStatusChanged { "EngineStatusChanged" }; // distributed
    static constexpr QLatin1String engineDataChanged { "EngineDataChanged" }; // distributed
    static constexpr QLatin1String updateAvailabilityChanged { "UpdateAvailabilityChanged" }; // local

    // User info "id", "status" (the given text, else the record's own status) and "type".
    static void postEngineStatusChanged(const EngineModel& record, std::optional<QString> status = std::nullopt);
    // After this process has written the service list.
    static void postEngineDataChanged();
};
