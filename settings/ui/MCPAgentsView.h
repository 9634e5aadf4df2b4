#pragma once

#include "settings/CodingAgent.h"
#include "settings/MCPAgentSetup.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class MCPOtherAgentsViewController;
class SettingsSpinner;

// The coding-agent block of the MCP settings: a row with a state mark and one button for each of the four main
// agents, a summary of the other ten with the "Others…" popover, the outcome line and "Manual Setup…". It only
// shows its setup model and applies changes through it.
class MCPAgentsView : public QWidget {
    Q_OBJECT

public:
    struct Row {
        QWidget* mark = nullptr;
        QLabel* symbol = nullptr;
        SettingsSpinner* spinner = nullptr;
        QLabel* markLabel = nullptr;
        QPushButton* button = nullptr;
    };

    static constexpr const char* outdatedTooltip
        = "It runs Orvane from another place, such as before Orvane moved. Update it.";

    explicit MCPAgentsView(QWidget* parent = nullptr);

    const std::shared_ptr<MCPAgentSetup>& setup() const { return m_setup; }
    bool serverEnabled() const { return m_serverEnabled; }
    void setServerEnabled(bool enabled) { m_serverEnabled = enabled; }
    QPushButton* manualSetupButton() const { return m_manualSetupButton; }
    MCPOtherAgentsViewController* othersController() const { return m_othersController; }

    // Redraws everything from the model and serverEnabled, the popover included.
    void update();
    // Applies the change a button with this tag stands for; tags outside the agents are ignored.
    static void applyTag(const std::shared_ptr<MCPAgentSetup>& setup, int tag);
    static QPixmap markSymbol(CodingAgentEntry entry);

private:
    void build();
    void showOthers();
    QWidget* makeRow(const QString& title, QWidget* value, QPushButton* button);

    std::shared_ptr<MCPAgentSetup> m_setup;
    bool m_serverEnabled = true;
    QHash<CodingAgent, Row> m_rows;
    QWidget* m_othersMark = nullptr;
    QLabel* m_othersAdded = nullptr;
    QLabel* m_othersAddedSymbol = nullptr;
    QLabel* m_othersOutdated = nullptr;
    QLabel* m_othersOutdatedSymbol = nullptr;
    QPushButton* m_othersButton = nullptr;
    QLabel* m_messageLabel = nullptr;
    QPushButton* m_manualSetupButton = nullptr;
    MCPOtherAgentsViewController* m_othersController = nullptr;
};
