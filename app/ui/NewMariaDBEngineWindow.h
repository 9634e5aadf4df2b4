#pragma once

#include "app/ui/NewEngineWindow.h"

// The new-server window of MariaDB: versions from the catalog.
class NewMariaDBEngineWindow final : public NewEngineWindow {
    Q_OBJECT

public:
    NewMariaDBEngineWindow()
        : NewEngineWindow({ QStringLiteral("MariaDB"), true, QStringLiteral("3306"), QStringLiteral("MariaDB 10"),
            QStringLiteral("Default user of MariaDB is root with no password (empty password)."),
            QStringLiteral("/tmp/mariadb_") })
    {
    }
};
