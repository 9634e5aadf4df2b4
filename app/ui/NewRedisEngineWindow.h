#pragma once

#include "app/ui/NewEngineWindow.h"

// The new-server window of Redis: versions from the catalog.
class NewRedisEngineWindow final : public NewEngineWindow {
    Q_OBJECT

public:
    NewRedisEngineWindow()
        : NewEngineWindow({ QStringLiteral("Redis"), true, QStringLiteral("6379"), QStringLiteral("Redis 5"),
            QStringLiteral(""), QStringLiteral("") })
    {
    }
};
