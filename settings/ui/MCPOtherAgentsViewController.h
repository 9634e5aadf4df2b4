#pragma once

#include "settings/CodingAgent.h"
#include "settings/MCPAgentSetup.h"

#include <QHash>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class SettingsSpinner;

// The "Other Coding Agents" popover: one row with a mark and an Add, Update or Remove button for each of the ten
// agents not shown as rows of their own. It holds the setup model weakly and stops following it once it is gone.
class MCPOtherAgentsViewController : public QWidget {
    Q_OBJECT

public:
    struct Row {
        QLabel* symbol = nullptr;
        SettingsSpinner* spinner = nullptr;
        QPushButton* button = nullptr;
    };

    MCPOtherAgentsViewController(std::weak_ptr<MCPAgentSetup> setup, QWidget* parent);

    bool isLoaded() const { return m_loaded; }
    void loadView();
    void update();

private:
    std::weak_ptr<MCPAgentSetup> m_setup;
    QHash<CodingAgent, Row> m_rows;
    QLabel* m_messageLabel = nullptr;
    bool m_loaded = false;
};
