#pragma once

#include "app/ui/NewEngineWindow.h"

// The new-server window of MongoDB: versions from the release feed.
class NewMongoDBEngineWindow final : public NewEngineWindow {
    Q_OBJECT

public:
    NewMongoDBEngineWindow()
        : NewEngineWindow({ QStringLiteral("MongoDB"), false, QStringLiteral("27017"), QStringLiteral("MongoDB 8"),
            QStringLiteral(""), QStringLiteral("") })
    {
    }
};
