#pragma once

#include "app/ui/ServiceConfigWindow.h"

// The settings window of an Elasticsearch server.
class ElasticsearchServiceConfigWindow : public ServiceConfigWindow {
    Q_OBJECT

public:
    explicit ElasticsearchServiceConfigWindow(std::shared_ptr<EngineModel> record)
        : ServiceConfigWindow(std::move(record), { "elasticsearch", "9200", nullptr })
    {
    }
};
