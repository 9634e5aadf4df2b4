/*
 * Connects the MCP page's controls to an MCPEndpoint, which holds the settings and the server's
 * state. Edits from both switches and the port field meet in applySettings, which compares them
 * with the saved values, stores them, and starts or stops the server only where the difference
 * calls for it. State travels the other way: a status notification, or the page appearing, leads
 * to updateStatus, which reads the endpoint and rewrites the status line. setUpPage must build the
 * controls before loadControls fills them, since that method uses them unchecked.
 */
#include "settings/ui/SettingMCPController.h"

#include "platform/paths/Paths.h"
#include "settings/JSONTree.h"
#include "settings/ui/MCPAgentsView.h"
#include "settings/ui/MCPEndpoint.h"
#include "settings/ui/SettingsLayout.h"
#include "settings/ui/SettingsSwitch.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace SettingsLayout;

namespace {
constexpr int minimumPort = 1024;
constexpr int maximumPort = 65535;
}

SettingMCPController::SettingMCPController(QWidget* parent)
    : SettingMCPController(MCPEndpoint::shared(), parent)
{
}

// The status label is made here and not in buildPage, so updateStatus can write to it without a
// null check even before the page is built. The endpoint is held by reference and must outlive the
// page.
SettingMCPController::SettingMCPController(MCPEndpoint& endpoint, QWidget* parent)
    : SettingsPageController(parent)
    , m_endpoint(endpoint)
    , m_statusLabel(new QLabel(QStringLiteral("MCP Server is Stopped")))
{
}

SettingMCPController::~SettingMCPController()
{
    if (m_statusObserver)
        NotificationCenter::defaultCenter().removeObserver(*m_statusObserver);
}

QString SettingMCPController::manualSetupText()
{
    // The tree's own quoting keeps the text valid JSON for any folder name, control characters included.
    const QString path = JSONTree::quote(Paths::mainBundle() + QStringLiteral("/Contents/MacOS/orvane-mcp"));
    return QStringLiteral("{\n  \"mcpServers\": {\n    \"orvane\": {\n      \"command\": ") + path
        + QStringLiteral("\n    }\n  }\n}");
}

void SettingMCPController::setUpPage()
{
    buildPage(stack());
    QPointer<SettingMCPController> self(this);
    // Registered before the first updateStatus, so a change during the set-up isn't missed. The
    // callback carries no state of its own; updateStatus asks the endpoint for the current one.
    m_statusObserver = NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(MCPServerManager::kStatusDidChange), [self](const Notification&) {
            if (self)
                self->updateStatus();
        });
    const MCPServerSettings saved = m_endpoint.settings();
    loadControls(saved.enabled, saved.port, saved.deleteApproval);
    updateStatus();
}

void SettingMCPController::buildPage(QVBoxLayout* page)
{
    m_enableServerSwitch = new SettingsSwitch;
    m_enableServerSwitch->setObjectName(QStringLiteral("enableServerSwitch"));
    connect(m_enableServerSwitch, &SettingsSwitch::clicked, this, &SettingMCPController::applySettings);

    m_portField = new QLineEdit;
    m_portField->setObjectName(QStringLiteral("portField"));
    m_portField->setPlaceholderText(QString::number(defaultPort));
    m_portField->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_portField->setFixedWidth(200);
    // The range stops only what is typed from being committed by editingFinished. A click on a
    // switch also reads this field, whatever it holds then, so applySettings limits the port
    // again.
    m_portField->setValidator(new QIntValidator(minimumPort, maximumPort, m_portField));
    // Has to be marked before makeSettingRow sees it, which then leaves the field's size policy
    // alone.
    addSelfSizedControl(m_portField);
    // Emitted on Return and on losing the focus, and only for an acceptable port.
    connect(m_portField, &QLineEdit::editingFinished, this, &SettingMCPController::applySettings);

    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setFont(systemFont(12, QFont::DemiBold));
    m_statusLabel->setWordWrap(true);
    // Selectable so that the message of a failed start can be copied.
    m_statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(m_statusLabel, systemRedColor());

    addFullWidth(page,
        makeSection(QStringLiteral("MCP Server"),
            { makeSettingRow(makeWrappingLabel(QStringLiteral("Enable MCP Server")),
                  makeSecondaryLabel(QStringLiteral("Lets AI coding agents on this Mac do what Orvane's windows "
                                                    "do: create, start, stop, change and delete servers.")),
                  m_enableServerSwitch),
                m_statusLabel,
                makeSettingRow(makeWrappingLabel(QStringLiteral("Preferred Port")),
                    makeSecondaryLabel(QStringLiteral("When it's taken, Orvane uses the next free one. Agents "
                                                      "find it either way.")),
                    m_portField) }));

    m_deleteApprovalSwitch = new SettingsSwitch;
    m_deleteApprovalSwitch->setObjectName(QStringLiteral("deleteApprovalSwitch"));
    // Approval starts out as required until loadControls brings in the saved choice.
    m_deleteApprovalSwitch->setChecked(true);
    connect(m_deleteApprovalSwitch, &SettingsSwitch::clicked, this, &SettingMCPController::applySettings);
    addFullWidth(page,
        makeSection(QStringLiteral("Security"),
            { makeSettingRow(makeWrappingLabel(QStringLiteral("Approval needed to delete a server")),
                makeSecondaryLabel(QStringLiteral("Orvane asks you before an AI agent deletes a server and "
                                                  "moves its data to the Trash.")),
                m_deleteApprovalSwitch) },
            QStringLiteral("The MCP server listens on 127.0.0.1 only, for agents you add here.")));

    auto* clientSetup = new QWidget;
    auto* group = new QVBoxLayout(clientSetup);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(8);
    addFullWidth(group, makeSectionTitle(QStringLiteral("Client Setup")));
    m_agentsView = new MCPAgentsView;
    m_agentsView->setObjectName(QStringLiteral("agentsView"));
    connect(m_agentsView->manualSetupButton(), &QPushButton::clicked, this, &SettingMCPController::showManualSetup);
    addFullWidth(group, m_agentsView);
    addFullWidth(page, clientSetup);

    prepareManualSetupPopover();
}

void SettingMCPController::prepareManualSetupPopover()
{
    // As a Qt::Popup the widget is a window of its own that closes on a click outside it, yet the
    // page remains its parent and deletes it.
    m_manualSetupPopover = new QWidget(this, Qt::Popup);
    // The name must be set before stylePopover, which builds its style selector from it.
    m_manualSetupPopover->setObjectName(QStringLiteral("manualSetupPopup"));
    stylePopover(m_manualSetupPopover);
    auto* stack = new QVBoxLayout(m_manualSetupPopover);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(8);
    QLabel* label = makeSecondaryLabel(QStringLiteral("Add Orvane to any MCP client as a stdio server named orvane, "
                                                      "which runs orvane-mcp. It opens Orvane when it isn't running."));
    label->setFixedWidth(560);
    m_setupTextView = new QPlainTextEdit;
    m_setupTextView->setObjectName(QStringLiteral("setupTextView"));
    m_setupTextView->setReadOnly(true);
    m_setupTextView->setFixedSize(560, 150);
    m_setupTextView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_setupTextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_setupTextView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    m_setupTextView->setFont(mono);
    m_setupTextView->document()->setDocumentMargin(8);
    m_setupTextView->setPlainText(manualSetupText());
    QPushButton* copy = makeButton(QStringLiteral("Copy"), [this] { copySetup(); });
    copy->setObjectName(QStringLiteral("copySetupButton"));
    stack->addWidget(label, 0, Qt::AlignRight);
    stack->addWidget(m_setupTextView, 0, Qt::AlignRight);
    stack->addWidget(copy, 0, Qt::AlignRight);
    m_manualSetupPopover->adjustSize();
}

// The page may have been out of sight while agents or the server changed, so both are read again.
// The agents view is missing until buildPage has run.
void SettingMCPController::viewWillAppear()
{
    if (m_agentsView)
        m_agentsView->setup()->refresh();
    updateStatus();
}

void SettingMCPController::loadControls(bool enabled, int port, bool deleteApproval)
{
    // While this is set, applySettings returns at once, so a signal raised by filling in one
    // control can't save it together with the old values of the others.
    m_isApplyingSettings = true;
    m_enableServerSwitch->setChecked(enabled);
    m_portField->setText(QString::number(port));
    m_deleteApprovalSwitch->setChecked(deleteApproval);
    if (m_agentsView) {
        m_agentsView->setServerEnabled(enabled);
        m_agentsView->update();
    }
    m_isApplyingSettings = false;
}

// Saves what the controls show and brings the server in line. It returns early while loadControls
// is running, before the page is built, or when nothing differs from the saved settings, so
// leaving the port field unchanged has no effect on the server.
void SettingMCPController::applySettings()
{
    if (m_isApplyingSettings || !m_enableServerSwitch)
        return;
    const MCPServerSettings saved = m_endpoint.settings();
    // Empty or non-numeric text gives 0 and falls back to the default port 51004. Other values are
    // limited to the range: 80 becomes 1024 and 70000 becomes 65535.
    int port = m_portField->text().trimmed().toInt();
    if (port < 1)
        port = defaultPort;
    port = qBound(minimumPort, port, maximumPort);
    const bool enabled = m_enableServerSwitch->isChecked();
    const bool approval = m_deleteApprovalSwitch->isChecked();
    if (enabled == saved.enabled && port == saved.port && approval == saved.deleteApproval)
        return;

    // start() takes no arguments, so the new values are stored before it is called.
    m_endpoint.saveSettings(enabled, port, approval);
    // Shows the port as it was saved: a typed 80 now reads 1024.
    loadControls(enabled, port, approval);
    const MCPServerState state = m_endpoint.state();
    const bool running = state.kind == MCPServerState::Kind::running;
    if (enabled) {
        // A running server is left alone when only the deletion approval changed. A new port, a
        // server just enabled, or one that is enabled but not running leads to start().
        if (!(saved.enabled && port == saved.port && running))
            m_endpoint.start();
    } else if (saved.enabled || running) {
        // A listener result still on its way for the earlier start is discarded by its generation.
        m_endpoint.incrementGeneration();
        m_endpoint.stop();
        // Set here so that the updateStatus below already finds the stopped state.
        m_endpoint.setState(MCPServerState::stopped());
    }
    updateStatus();
}

void SettingMCPController::updateStatus()
{
    const MCPServerState state = m_endpoint.state();
    switch (state.kind) {
    case MCPServerState::Kind::running:
        m_statusLabel->setText(QStringLiteral("MCP Server is Running on port: ") + QString::number(state.port));
        setTextColor(m_statusLabel, systemGreenColor());
        break;
    case MCPServerState::Kind::failed:
        m_statusLabel->setText(QStringLiteral("Failed: ") + state.message);
        setTextColor(m_statusLabel, systemRedColor());
        break;
    case MCPServerState::Kind::stopped:
        m_statusLabel->setText(QStringLiteral("MCP Server is Stopped"));
        setTextColor(m_statusLabel, systemRedColor());
        break;
    case MCPServerState::Kind::starting:
        m_statusLabel->setText(QStringLiteral("Starting MCP Server..."));
        setTextColor(m_statusLabel, systemOrangeColor());
        break;
    }
}

void SettingMCPController::showManualSetup()
{
    // buildPage makes the popover last, so once it exists the text view and the agents view do
    // too.
    if (!m_manualSetupPopover)
        return;
    // Written again at each opening, so the command follows the bundle path as it is now.
    m_setupTextView->setPlainText(manualSetupText());
    showPopoverAbove(m_manualSetupPopover, m_agentsView->manualSetupButton());
}

void SettingMCPController::copySetup()
{
    // Copies the text on display, or a fresh one when the popover hasn't been built.
    QGuiApplication::clipboard()->setText(m_setupTextView ? m_setupTextView->toPlainText() : manualSetupText());
}
