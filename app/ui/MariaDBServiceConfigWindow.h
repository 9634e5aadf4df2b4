#pragma once

#include "app/ui/ServiceConfigWindow.h"

// The settings window of a MariaDB server, with its socket path and binary-log switch.
class MariaDBServiceConfigWindow : public ServiceConfigWindow {
    Q_OBJECT

public:
    explicit MariaDBServiceConfigWindow(std::shared_ptr<EngineModel> record)
        : ServiceConfigWindow(std::move(record), { "mariadb", "3306", "/tmp/mariadb_" })
    {
    }
};
