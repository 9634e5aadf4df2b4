#pragma once

#include "app/ui/ServiceConfigWindow.h"

// The settings window of a Redis server.
class RedisServiceConfigWindow : public ServiceConfigWindow {
    Q_OBJECT

public:
    explicit RedisServiceConfigWindow(std::shared_ptr<EngineModel> record)
        : ServiceConfigWindow(std::move(record), { "redis", "6379", nullptr })
    {
    }
};
