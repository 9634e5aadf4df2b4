#pragma once

#include "app/ui/ServiceConfigWindow.h"

// The settings window of a MongoDB server.
class MongoDBServiceConfigWindow : public ServiceConfigWindow {
    Q_OBJECT

public:
    explicit MongoDBServiceConfigWindow(std::shared_ptr<EngineModel> record)
        : ServiceConfigWindow(std::move(record), { "mongodb", "27017", nullptr })
    {
    }
};
