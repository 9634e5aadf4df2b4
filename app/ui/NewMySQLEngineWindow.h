#pragma once

#include "app/ui/NewEngineWindow.h"

// The new-server window of MySQL: versions from the catalog.
class NewMySQLEngineWindow final : public NewEngineWindow {
    Q_OBJECT

public:
    NewMySQLEngineWindow()
        : NewEngineWindow({ QStringLiteral("MySQL"), true, QStringLiteral("3306"), QStringLiteral("MySQL 8"),
            QStringLiteral("Default user of MySQL is root with no password (empty password)."),
            QStringLiteral("/tmp/mysql_") })
    {
    }
};
