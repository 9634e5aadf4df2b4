#pragma once

#include "app/ui/WindowController.h"
#include "records/DEEngineVersionModel.h"
#include "records/DEVersionModel.h"

#include <QList>
#include <QString>

#include <optional>

class EngineReleaseService;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// What sets one engine's new-server window apart from the others.
struct NewEngineKind {
    QString type; // the record's type and the catalog key
    bool fromCatalog = true; // else the built-in entries, replaced by the vendor's feed when it answers
    QString portPlaceholder;
    QString namePlaceholder;
    QString notice; // the default-user notice; empty for engines without one
    QString socketPrefix; // "/tmp/mysql_"; empty for engines without a socket field and binary-log box
};

// The window a new server is described in: name, version, port, data folder, configuration file and start at
// login. Create checks the chosen version against the version records and hands a new record to the service
// list; nothing is installed or started here.
class NewEngineWindow : public WindowController {
    Q_OBJECT

public:
    static constexpr const char* noConfigTitle = "Select a file...";

    const NewEngineKind& kind() const { return m_kind; }
    QString dbPath() const { return m_dbPath; }
    const std::optional<DEEngineVersionModel>& engineVersionModel() const { return m_catalog; }
    const QList<DEVersionModel>& versions() const { return m_versions; }

    // The candidates a machine may run, in their order: the system is recent enough, and an "x86_64" machine
    // takes only entries built for Intel.
    static QList<DEVersionModel> offeredVersions(const QList<DEVersionModel>& candidates, const QString& machine);
    static QString titleOf(const DEVersionModel& version);
    // The version text of a popup title: what stands before the first "-", trimmed.
    static QString versionOfTitle(const QString& title);
    // Whether a version may become a folder name: no "/" and no "..".
    static bool isUsableVersion(const QString& version);
    // The machine name uname reports ("x86_64", "aarch64").
    static QString machineName();
    // Where the feed windows ask for releases; tests point it at a loopback server. Null means the shared one.
    static void useReleaseService(const EngineReleaseService* service);

public slots:
    void clearCustomConfig();
    void didUpdateDatabasePort();
    void selectEngineConfig();
    void selectFolder();
    void closeByCode();
    void createEngine();
    void reloadVersions();

protected:
    explicit NewEngineWindow(NewEngineKind kind);
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void loadCatalog();
    void loadFeed();
    QList<DEVersionModel> candidates() const;
    void fillPopup(const QList<DEVersionModel>& offered);

    NewEngineKind m_kind;
    QLineEdit* m_engineName = nullptr;
    QLineEdit* m_enginePort = nullptr;
    QLineEdit* m_engineSocketPath = nullptr;
    QComboBox* m_engineVersion = nullptr;
    QPushButton* m_configButton = nullptr;
    QPushButton* m_selectFolderButton = nullptr;
    QCheckBox* m_disableBinLog = nullptr;
    QCheckBox* m_autoStartupOnLogin = nullptr;
    QLabel* m_warningLabel = nullptr;
    QString m_dbPath;
    std::optional<DEEngineVersionModel> m_catalog;
    QList<DEVersionModel> m_versions;
    bool m_closed = false;
};
