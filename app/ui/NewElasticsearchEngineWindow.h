#pragma once

#include "app/ui/NewEngineWindow.h"

// The new-server window of Elasticsearch: versions from the release feed.
class NewElasticsearchEngineWindow final : public NewEngineWindow {
    Q_OBJECT

public:
    NewElasticsearchEngineWindow()
        : NewEngineWindow({ QStringLiteral("Elasticsearch"), false, QStringLiteral("9200"),
            QStringLiteral("Elasticsearch 9"), QStringLiteral(""), QStringLiteral("") })
    {
    }
};
