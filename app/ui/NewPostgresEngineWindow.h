#pragma once

#include "app/ui/NewEngineWindow.h"

// The new-server window of PostgreSQL: versions from the catalog.
class NewPostgresEngineWindow final : public NewEngineWindow {
    Q_OBJECT

public:
    NewPostgresEngineWindow()
        : NewEngineWindow({ QStringLiteral("PostgreSQL"), true, QStringLiteral("5432"), QStringLiteral("PostgreSQL 12"),
            QStringLiteral("Default user of PostgreSQL is postgres with no password (empty password)."),
            QStringLiteral("") })
    {
    }
};
