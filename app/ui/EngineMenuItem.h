#pragma once

#include <QAction>

#include <memory>

class EngineModel;

// A menu item that names the record it acts on.
class EngineMenuItem : public QAction {
    Q_OBJECT

public:
    explicit EngineMenuItem(const QString& title, QObject* parent = nullptr)
        : QAction(title, parent)
    {
    }

    std::shared_ptr<EngineModel> engine;
};
