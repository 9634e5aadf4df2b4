#pragma once

#include "app/ui/WindowController.h"
#include "control/EngineError.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <memory>
#include <optional>

class EngineModel;

// The settings window of one listed server: name, port, start at login, configuration file and, for MySQL and
// MariaDB, socket path and binary log. It never writes the list itself: Save hands a working copy of the record
// to the edit flow, after asking whether the server may be stopped or restarted for it. The six engines' windows
// are this one with their own port placeholder and controls.
class ServiceConfigWindow : public WindowController {
    Q_OBJECT

public:
    // The window class for the record's type, made, registered and filled; nothing for other types.
    static ServiceConfigWindow* openFor(const std::shared_ptr<EngineModel>& record);

    static constexpr const char* noConfigTitle = "Select a file...";

    // The port field's text as Save reads it: an optional sign and decimal digits within 64 bits, then 1 to 65535.
    enum class PortCheck { accepted, invalid, outOfRange };
    static std::pair<PortCheck, int> checkPort(const QString& text);

    // The record being edited; set before the fields are filled and never changed.
    const std::shared_ptr<EngineModel> engine;

    QLineEdit* engineName() const { return m_engineName; }
    QLineEdit* enginePort() const { return m_enginePort; }
    QPushButton* configButton() const { return m_configButton; }
    QLineEdit* engineSocketPath() const { return m_engineSocketPath; } // MySQL and MariaDB windows only
    QCheckBox* disableBinLog() const { return m_disableBinLog; } // MySQL and MariaDB windows only
    QCheckBox* autoStartupOnLogin() const { return m_autoStartupOnLogin; }

    void clearCustomConfig();
    void didUpdatePort();
    void selectEngineConfig();
    void saveEngine();
    void loadEngineFields();
    // From Save's hand-over to the edit flow until its completion ran.
    bool isApplying() const { return m_applying; }

protected:
    struct Family {
        const char* typeKey; // the lower-cased type the window opens for
        const char* portPlaceholder;
        const char* socketPrefix; // "/tmp/<engine>_" for the windows with a socket field, else nullptr
    };
    ServiceConfigWindow(std::shared_ptr<EngineModel> record, const Family& family);
    void closeEvent(QCloseEvent* event) override;

private:
    void applied(EngineError result);
    void alert(const QString& title, const QString& text);

    Family m_family;
    QLineEdit* m_engineName;
    QLineEdit* m_enginePort;
    QPushButton* m_configButton;
    QPushButton* m_clearConfigButton;
    QLineEdit* m_engineSocketPath = nullptr;
    QCheckBox* m_disableBinLog = nullptr;
    QCheckBox* m_autoStartupOnLogin;
    QPushButton* m_saveButton;
    QPushButton* m_closeButton;
    bool m_applying = false;
};
