/*
 * Tells other processes, over the platform's distributed notification centre, that a service's
 * status or the service list has changed.
 */
#include "records/NotificationService.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "records/EngineModel.h"

#include <QVariantMap>

void NotificationService::postEngineStatusChanged(const EngineModel& record, std::optional<QString> status)
{
    // A given status takes the place of record.status, so a caller can announce a state the record
    // does not hold.
    const QVariantMap userInfo {
        { QStringLiteral("id"), record.id },
        { QStringLiteral("status"), status.value_or(record.status) },
        { QStringLiteral("type"), record.type },
    };
    DistributedNotificationCenter::defaultCenter().post(engineStatusChanged, BundleInfo::identifier(), userInfo);
}

void NotificationService::postEngineDataChanged()
{
    DistributedNotificationCenter::defaultCenter().post(engineDataChanged, BundleInfo::identifier());
}
