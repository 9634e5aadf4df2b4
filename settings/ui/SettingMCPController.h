#pragma once

#include "platform/notify/NotificationCenter.h"
#include "settings/ui/SettingsPageController.h"

#include <QPointer>

#include <optional>

class MCPAgentsView;
class MCPEndpoint;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class SettingsSwitch;

// The MCP page: turning the local MCP server on and off, its preferred port, the approval of deletions, the
// server's state in one line, the coding-agent block and the manual setup text for any other client. It starts
// and stops the server itself when the user changes these settings, and at no other time.
class SettingMCPController : public SettingsPageController {
    Q_OBJECT

public:
    explicit SettingMCPController(QWidget* parent = nullptr);
    // A page driving another endpoint than the process's own (tests).
    explicit SettingMCPController(MCPEndpoint& endpoint, QWidget* parent = nullptr);
    ~SettingMCPController() override;

    static constexpr int defaultPort = 51004;

    // The JSON an MCP client needs to run the bridge of the application at its current place.
    static QString manualSetupText();

    void applySettings();
    void updateStatus();
    void showManualSetup();
    void copySetup();
    MCPAgentsView* agentsView() const { return m_agentsView; }

protected:
    void setUpPage() override;
    void buildPage(QVBoxLayout* stack) override;
    void viewWillAppear() override;

private:
    void loadControls(bool enabled, int port, bool deleteApproval);
    void prepareManualSetupPopover();

    MCPEndpoint& m_endpoint;
    SettingsSwitch* m_enableServerSwitch = nullptr;
    SettingsSwitch* m_deleteApprovalSwitch = nullptr;
    QLineEdit* m_portField = nullptr;
    MCPAgentsView* m_agentsView = nullptr;
    QLabel* m_statusLabel;
    QPlainTextEdit* m_setupTextView = nullptr;
    QWidget* m_manualSetupPopover = nullptr;
    bool m_isApplyingSettings = false;
    std::optional<NotificationCenter::Token> m_statusObserver;
};
