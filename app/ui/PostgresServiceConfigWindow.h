#pragma once

#include "app/ui/ServiceConfigWindow.h"

// The settings window of a PostgreSQL server.
class PostgresServiceConfigWindow : public ServiceConfigWindow {
    Q_OBJECT

public:
    explicit PostgresServiceConfigWindow(std::shared_ptr<EngineModel> record)
        : ServiceConfigWindow(std::move(record), { "postgresql", "5432", nullptr })
    {
    }
};
