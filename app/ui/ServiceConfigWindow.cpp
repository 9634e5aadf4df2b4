/*
 * Shows an existing server's settings in a form and applies the edits through FileService. openFor
 * picks the window class for the record's type, whose Family values decide the title, the
 * placeholders and whether there are socket fields. saveEngine does not write to the record it
 * shows: it fills a copy, asks for consent when a restart-relevant setting differs, and hands the
 * copy to applyChanges. From then until applied gets the result, m_applying keeps the window from
 * closing or saving again, and a failure brings the form back with the draft intact.
 */
#include "app/ui/ServiceConfigWindow.h"

#include "app/ui/ElasticsearchServiceConfigWindow.h"
#include "app/ui/MariaDBServiceConfigWindow.h"
#include "app/ui/MongoDBServiceConfigWindow.h"
#include "app/ui/MySQLServiceConfigWindow.h"
#include "app/ui/PostgresServiceConfigWindow.h"
#include "app/ui/RedisServiceConfigWindow.h"
#include "app/ui/UiGlobal.h"
#include "control/EngineTable.h"
#include "control/StatusText.h"
#include "control/SystemService.h"
#include "platform/core/StrictText.h"
#include "platform/desktop/DialogPresenter.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Global.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// The type is compared in lower case, so a record stored as "PostgreSQL" gets the window for
// "postgresql". A null record or an unknown type gives null, which callers must expect.
ServiceConfigWindow* ServiceConfigWindow::openFor(const std::shared_ptr<EngineModel>& record)
{
    if (!record)
        return nullptr;
    const QString type = record->type.toLower();
    if (type == QLatin1String("postgresql"))
        return WindowController::instantiate<PostgresServiceConfigWindow>(record);
    if (type == QLatin1String("mysql"))
        return WindowController::instantiate<MySQLServiceConfigWindow>(record);
    if (type == QLatin1String("mariadb"))
        return WindowController::instantiate<MariaDBServiceConfigWindow>(record);
    if (type == QLatin1String("redis"))
        return WindowController::instantiate<RedisServiceConfigWindow>(record);
    if (type == QLatin1String("mongodb"))
        return WindowController::instantiate<MongoDBServiceConfigWindow>(record);
    if (type == QLatin1String("elasticsearch"))
        return WindowController::instantiate<ElasticsearchServiceConfigWindow>(record);
    return nullptr;
}

// The number counts when the check is accepted and is 0 otherwise. The text "3306" gives accepted
// with 3306, while 0 and 65536 are whole numbers but give outOfRange.
std::pair<ServiceConfigWindow::PortCheck, int> ServiceConfigWindow::checkPort(const QString& text)
{
    const std::optional<qint64> value = StrictText::wholeNumber(text);
    if (!value)
        return { PortCheck::invalid, 0 };
    if (*value < 1 || *value > 65535)
        return { PortCheck::outOfRange, 0 };
    return { PortCheck::accepted, int(*value) };
}

ServiceConfigWindow::ServiceConfigWindow(std::shared_ptr<EngineModel> record, const Family& family)
    : engine(std::move(record))
    , m_family(family)
    , m_engineName(new QLineEdit(this))
    , m_enginePort(new QLineEdit(this))
    , m_configButton(new QPushButton(QString::fromLatin1(noConfigTitle), this))
    , m_clearConfigButton(new QPushButton(QStringLiteral("Clear"), this))
    , m_autoStartupOnLogin(new QCheckBox(QStringLiteral("Start on login"), this))
    , m_saveButton(new QPushButton(QStringLiteral("Save"), this))
    , m_closeButton(new QPushButton(QStringLiteral("Close"), this))
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // For a key the table does not know, the title is left without an engine name.
    const EngineInfo* info = EngineTable::find(QString::fromLatin1(family.typeKey));
    setWindowTitle((info ? QString(info->displayName) : QString()) + QStringLiteral(" Server Settings"));

    m_engineName->setObjectName(QStringLiteral("engineName"));
    m_enginePort->setObjectName(QStringLiteral("enginePort"));
    m_configButton->setObjectName(QStringLiteral("configButton"));
    m_clearConfigButton->setObjectName(QStringLiteral("clearConfigButton"));
    m_autoStartupOnLogin->setObjectName(QStringLiteral("autoStartupOnLogin"));
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    m_saveButton->setDefault(true);
    m_configButton->setMinimumWidth(220);

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight);
    form->addRow(QStringLiteral("Name:"), m_engineName);
    form->addRow(QStringLiteral("Port:"), m_enginePort);
    // The socket field and the binary-log box are made under the same condition, so later code
    // tests m_engineSocketPath and then uses both.
    if (family.socketPrefix) {
        m_engineSocketPath = new QLineEdit(this);
        m_engineSocketPath->setObjectName(QStringLiteral("engineSocketPath"));
        form->addRow(QStringLiteral("Socket:"), m_engineSocketPath);
        connect(m_enginePort, &QLineEdit::editingFinished, this, &ServiceConfigWindow::didUpdatePort);
    }
    auto* config = new QHBoxLayout;
    config->addWidget(m_configButton, 1);
    config->addWidget(m_clearConfigButton);
    form->addRow(QStringLiteral("Config file:"), config);
    if (family.socketPrefix) {
        m_disableBinLog = new QCheckBox(QStringLiteral("Disable binary log"), this);
        m_disableBinLog->setObjectName(QStringLiteral("disableBinLog"));
        form->addRow(QString(), m_disableBinLog);
    }
    form->addRow(QString(), m_autoStartupOnLogin);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_closeButton);
    buttons->addWidget(m_saveButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->addLayout(form);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    connect(m_configButton, &QPushButton::clicked, this, &ServiceConfigWindow::selectEngineConfig);
    connect(m_clearConfigButton, &QPushButton::clicked, this, &ServiceConfigWindow::clearCustomConfig);
    connect(m_saveButton, &QPushButton::clicked, this, &ServiceConfigWindow::saveEngine);
    connect(m_closeButton, &QPushButton::clicked, this, &WindowController::closeWindow);

    loadEngineFields();
}

// Copies the record into the widgets. A null record leaves them blank, and saveEngine then does
// nothing.
void ServiceConfigWindow::loadEngineFields()
{
    if (!engine)
        return;
    m_engineName->setText(engine->name);
    m_enginePort->setText(engine->port);
    m_autoStartupOnLogin->setChecked(engine->autoStartup);
    m_enginePort->setPlaceholderText(QString::fromLatin1(m_family.portPlaceholder));
    if (m_engineSocketPath) {
        m_engineSocketPath->setText(engine->socketPath);
        m_engineSocketPath->setEnabled(true);
        m_disableBinLog->setChecked(engine->disableBinLog);
        m_disableBinLog->setEnabled(true);
    }
    // An empty path keeps the caption set in the constructor, which stands for no chosen file.
    if (!engine->configPath.isEmpty())
        m_configButton->setText(engine->configPath);
}

// Changes the hint and not the field's text: with the prefix "/tmp/mariadb_", port 3307 gives
// "/tmp/mariadb_3307.sock", and an empty port falls back to 3306.
void ServiceConfigWindow::didUpdatePort()
{
    if (!m_engineSocketPath)
        return;
    const QString text = m_enginePort->text();
    m_engineSocketPath->setPlaceholderText(QString::fromLatin1(m_family.socketPrefix)
        + (text.isEmpty() ? QStringLiteral("3306") : text) + QStringLiteral(".sock"));
}

void ServiceConfigWindow::clearCustomConfig()
{
    m_configButton->setText(QString::fromLatin1(noConfigTitle));
}

void ServiceConfigWindow::selectEngineConfig()
{
    DialogPresenter* presenter = DialogPresenter::current();
    if (!presenter)
        return;
    const QString title = QStringLiteral("Choose a Config file...");
    // The caption holds the chosen path until saveEngine reads it; cancelling leaves the former
    // one.
    if (const auto chosen = presenter->chooseFile({ title, title, true }))
        m_configButton->setText(*chosen);
}

void ServiceConfigWindow::alert(const QString& title, const QString& text)
{
    Global::alert(title, text);
}

// Validates the port, builds the draft, refuses while another action is pending, asks for consent
// if needed and then starts the change. An early return leaves the record and the form as they
// were.
void ServiceConfigWindow::saveEngine()
{
    if (!engine || m_applying)
        return;
    const auto [check, port] = checkPort(m_enginePort->text());
    if (check == PortCheck::invalid) {
        alert(QStringLiteral("Error"), QStringLiteral("Invalid port, please use different ports."));
        return;
    }
    if (check == PortCheck::outOfRange) {
        alert(QStringLiteral("Error"), QStringLiteral("Use a port from 1 to 65535."));
        return;
    }

    // Going through the dictionary carries over values this form does not show, and edits to the
    // copy leave the shown record alone.
    const std::shared_ptr<EngineModel> copy = EngineModel::fromDictionary(engine->toDictionary());
    copy->name = m_engineName->text();
    // Written back from the parsed number, so the stored port is plain digits within the range.
    copy->port = QString::number(port);
    copy->configPath = m_configButton->text();
    copy->autoStartup = m_autoStartupOnLogin->isChecked();
    if (m_engineSocketPath) {
        copy->socketPath = m_engineSocketPath->text();
        copy->disableBinLog = m_disableBinLog->isChecked();
    }

    // Tested before the confirmation, so the user is not asked to agree to a change that cannot
    // start.
    if (SystemService::pendingAction(*engine)) {
        alert(QStringLiteral("Action already pending"),
            QStringLiteral("This server already has a pending change. Please wait for it to finish."));
        return;
    }

    bool restart = false;
    // A running operation takes precedence over the status: restart then stays false even for a
    // started server, and the user has to start it again.
    const bool operationRunning = SystemService::operationStatus(*engine).has_value();
    // Changes outside the restart-relevant settings go through without a question and with restart
    // false.
    if (EngineModel::restartRelevantSettingsDiffer(*engine, *copy)) {
        QString info;
        QString confirm = QStringLiteral("Save and stop");
        if (operationRunning) {
            info
                = QStringLiteral("Your changes will be applied after the current operation finishes and the server has "
                                 "stopped. You can start it again when you are ready.");
        } else if (engine->status == StatusText::started) {
            info = QStringLiteral(
                "The server must restart to apply these changes. Current connections will be interrupted.");
            confirm = QStringLiteral("Save and restart");
            restart = true;
        } else {
            info = QStringLiteral(
                "The server will be stopped before these changes are saved. You can start it again when "
                "you are ready.");
        }
        // Cancel is the first title and the confirmation the second, so a result other than
        // secondButton ends the save with nothing changed.
        if (Global::showAlert(QStringLiteral("Apply server changes"), info, QStringLiteral("Cancel"), confirm)
            != DialogPresenter::secondButton)
            return;
    }

    // Set before the call, so that applied finds the flag and the locked form in place even if the
    // answer comes at once.
    m_applying = true;
    UiGlobal::setEnabledRecursively(this, false);
    // The window may be gone when the answer comes; the result is then dropped.
    const QPointer<ServiceConfigWindow> self(this);
    FileService::applyChanges(copy, restart, [self](EngineError result) {
        if (self)
            self->applied(result);
    });
}

// Unlocks the form first: closeEvent refuses while m_applying is set, so closing on success needs
// the flag cleared. Results other than ok leave the window open with the draft.
void ServiceConfigWindow::applied(EngineError result)
{
    m_applying = false;
    UiGlobal::setEnabledRecursively(this, true);
    switch (result) {
    case EngineError::ok:
        closeWindow();
        return;
    case EngineError::cancelled:
        alert(QStringLiteral("Server no longer exists"),
            QStringLiteral("This server was removed in the other app. Your changes were not saved."));
        return;
    case EngineError::operationInProgress:
        alert(QStringLiteral("Action already pending"),
            QStringLiteral("Another change is already pending for this server. Your draft has been kept."));
        return;
    // The remaining errors share one text that names the three stages, since the result is not
    // broken down further here.
    default:
        alert(QStringLiteral("Could not complete changes"),
            QStringLiteral("Stopping, saving or restarting failed. Your draft has been kept. Refresh the server status "
                           "and check its log before trying again."));
        return;
    }
}

// ignore() makes Qt keep the window open, and skipping the base handler puts off its work until a
// close is let through.
void ServiceConfigWindow::closeEvent(QCloseEvent* event)
{
    // While the edit flow runs, the window waits for its outcome.
    if (m_applying) {
        event->ignore();
        return;
    }
    WindowController::closeEvent(event);
}
