#pragma once

#include "app/ui/ServiceConfigWindow.h"

// The settings window of a MySQL server, with its socket path and binary-log switch.
class MySQLServiceConfigWindow : public ServiceConfigWindow {
    Q_OBJECT

public:
    explicit MySQLServiceConfigWindow(std::shared_ptr<EngineModel> record)
        : ServiceConfigWindow(std::move(record), { "mysql", "3306", "/tmp/mysql_" })
    {
    }
};
