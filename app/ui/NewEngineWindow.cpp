/*
 * Builds the form for a new server, fills its version popup and turns the entries into a saved
 * record. The constructor lays out the widgets first, then loads versions from the catalog or the
 * release feed: a list at hand is shown at once and replaced when a fetch answers. Both paths end
 * in reloadVersions, which shows the candidates this machine can run. createEngine looks the
 * chosen version up in the same candidates, checks it and passes the record to FileService.
 * Answers may arrive after the window has closed, so the callbacks test a QPointer and m_closed
 * first.
 */
#include "app/ui/NewEngineWindow.h"

#include "control/SystemService.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/dispatch/Dispatch.h"
#include "records/EngineModel.h"
#include "records/EngineReleaseService.h"
#include "records/EngineVersionCatalog.h"
#include "records/FileService.h"
#include "records/Global.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <atomic>

#include <sys/utsname.h>

namespace {

// Not owned: a service set here must stay alive while feed windows may still call it.
std::atomic<const EngineReleaseService*> g_releaseService { nullptr };

// Without a current presenter the message is dropped, and the caller carries on as if it had been
// shown.
void alert(const QString& message, const QString& information)
{
    if (DialogPresenter* presenter = DialogPresenter::current())
        presenter->runAlert({ message, information, { QStringLiteral("OK") } });
}

} // namespace

NewEngineWindow::NewEngineWindow(NewEngineKind kind)
    : m_kind(std::move(kind))
{
    // No zoom and no miniaturize: only the close button stays.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("New %1 Server").arg(m_kind.type));
    // The widgets must exist before loading starts, because both loaders clear and refill the
    // popup right away.
    buildLayout();
    if (m_kind.fromCatalog)
        loadCatalog();
    else
        loadFeed();
}

// Fields that an engine lacks keep their null pointers, and the other methods test these before
// use. A non-empty socketPrefix brings in the socket field and the binary-log box together.
void NewEngineWindow::buildLayout()
{
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);

    m_engineName = new QLineEdit(this);
    m_engineName->setObjectName(QStringLiteral("engineName"));
    m_engineName->setPlaceholderText(m_kind.namePlaceholder);
    form->addRow(QStringLiteral("Name:"), m_engineName);

    m_engineVersion = new QComboBox(this);
    m_engineVersion->setObjectName(QStringLiteral("engineVersion"));
    m_engineVersion->setMinimumContentsLength(22);
    form->addRow(QStringLiteral("Version:"), m_engineVersion);

    m_enginePort = new QLineEdit(this);
    m_enginePort->setObjectName(QStringLiteral("enginePort"));
    m_enginePort->setPlaceholderText(m_kind.portPlaceholder);
    // The pattern also accepts empty text. Without that, editingFinished would not fire for a
    // cleared box and the socket placeholder would keep the old port.
    m_enginePort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), m_enginePort));
    form->addRow(QStringLiteral("Port:"), m_enginePort);

    if (!m_kind.socketPrefix.isEmpty()) {
        m_engineSocketPath = new QLineEdit(this);
        m_engineSocketPath->setObjectName(QStringLiteral("engineSocketPath"));
        m_engineSocketPath->setPlaceholderText(m_kind.socketPrefix + QStringLiteral("3306.sock"));
        form->addRow(QStringLiteral("Socket:"), m_engineSocketPath);
        connect(m_enginePort, &QLineEdit::editingFinished, this, &NewEngineWindow::didUpdateDatabasePort);
    }

    m_selectFolderButton = new QPushButton(QStringLiteral("Default folder"), this);
    m_selectFolderButton->setObjectName(QStringLiteral("selectFolderButton"));
    m_selectFolderButton->setToolTip(QStringLiteral("Choose the folder the server keeps its data in"));
    connect(m_selectFolderButton, &QPushButton::clicked, this, &NewEngineWindow::selectFolder);
    form->addRow(QStringLiteral("Data folder:"), m_selectFolderButton);

    // The caption is where the chosen path is kept; createEngine reads it back from here.
    m_configButton = new QPushButton(QString::fromLatin1(noConfigTitle), this);
    m_configButton->setObjectName(QStringLiteral("configButton"));
    connect(m_configButton, &QPushButton::clicked, this, &NewEngineWindow::selectEngineConfig);
    auto* clear = new QPushButton(QStringLiteral("Clear"), this);
    clear->setObjectName(QStringLiteral("clearConfigButton"));
    connect(clear, &QPushButton::clicked, this, &NewEngineWindow::clearCustomConfig);
    auto* configRow = new QHBoxLayout;
    configRow->addWidget(m_configButton, 1);
    configRow->addWidget(clear);
    form->addRow(QStringLiteral("Config file:"), configRow);

    if (!m_kind.socketPrefix.isEmpty()) {
        m_disableBinLog = new QCheckBox(QStringLiteral("Disable binary log"), this);
        m_disableBinLog->setObjectName(QStringLiteral("disableBinLog"));
        m_disableBinLog->setChecked(true);
        form->addRow(QString(), m_disableBinLog);
    }
    m_autoStartupOnLogin = new QCheckBox(QStringLiteral("Start on login"), this);
    m_autoStartupOnLogin->setObjectName(QStringLiteral("autoStartupOnLogin"));
    form->addRow(QString(), m_autoStartupOnLogin);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(12);
    column->addLayout(form);
    // The label starts empty and gets its text in reloadVersions, once there is a catalog.
    if (!m_kind.notice.isEmpty()) {
        m_warningLabel = new QLabel(this);
        m_warningLabel->setObjectName(QStringLiteral("warningLabel"));
        m_warningLabel->setWordWrap(true);
        QFont small = m_warningLabel->font();
        small.setPointSizeF(small.pointSizeF() * 0.9);
        m_warningLabel->setFont(small);
        m_warningLabel->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(m_warningLabel);
    }
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("closeButton"));
    connect(cancel, &QPushButton::clicked, this, &NewEngineWindow::closeByCode);
    auto* create = new QPushButton(QStringLiteral("Create"), this);
    create->setObjectName(QStringLiteral("createButton"));
    create->setDefault(true);
    connect(create, &QPushButton::clicked, this, &NewEngineWindow::createEngine);
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    column->addLayout(buttons);
    setMinimumWidth(440);
}

void NewEngineWindow::loadCatalog()
{
    m_engineVersion->clear();
    // With no catalog at hand reloadVersions returns early, so the popup stays empty until a fetch
    // brings one.
    m_catalog = EngineVersionCatalog::current();
    reloadVersions();
    // The answer is stored even when this window is gone by then; only the rebuild needs the window.
    QPointer<NewEngineWindow> self(this);
    EngineVersionCatalog::fetch([self](const std::optional<DEEngineVersionModel>& received, bool) {
        if (!received || !self || self->m_closed)
            return;
        self->m_catalog = received;
        // The window may be destroyed before this block runs, so the pointer is tested a second
        // time.
        dispatch::main([self] {
            if (self)
                self->reloadVersions();
        });
    });
}

void NewEngineWindow::loadFeed()
{
    m_engineVersion->clear();
    m_versions = EngineReleaseService::bundledVersions(m_kind.type);
    reloadVersions();
    // Read once, so the null test and the call use the same pointer even if useReleaseService runs
    // in between.
    const EngineReleaseService* service = g_releaseService.load();
    if (!service)
        service = &EngineReleaseService::shared();
    QPointer<NewEngineWindow> self(this);
    // A failed fetch leaves the bundled versions in place; a received list replaces them as a
    // whole.
    service->fetchVersions(m_kind.type, [self](const std::optional<QList<DEVersionModel>>& fetched) {
        if (!fetched || !self || self->m_closed)
            return;
        self->m_versions = *fetched;
        self->reloadVersions();
    });
}

void NewEngineWindow::useReleaseService(const EngineReleaseService* service)
{
    g_releaseService.store(service);
}

// The unfiltered list, shared by the popup and createEngine, so a title is looked up among the
// entries it was made from. It is empty while no catalog is loaded.
QList<DEVersionModel> NewEngineWindow::candidates() const
{
    if (m_kind.fromCatalog)
        return m_catalog ? m_catalog->versionsFor(m_kind.type) : QList<DEVersionModel>();
    return m_versions;
}

QList<DEVersionModel> NewEngineWindow::offeredVersions(const QList<DEVersionModel>& candidates, const QString& machine)
{
    QList<DEVersionModel> offered;
    for (const DEVersionModel& candidate : candidates) {
        if (!SystemService::isOSAtLeast(candidate.minimumSystemVersion))
            continue;
        // The match ignores case and looks for a part of the text: "Intel, ARM" stays on x86_64
        // and "ARM" is dropped. Other machine names, and the empty one machineName gives on
        // failure, skip this test.
        if (machine == QLatin1String("x86_64") && !candidate.archs.toLower().contains(QLatin1String("intel")))
            continue;
        offered.append(candidate);
    }
    return offered;
}

QString NewEngineWindow::titleOf(const DEVersionModel& version)
{
    return version.version + QStringLiteral(" - ") + version.archs;
}

// Undoes titleOf: "8.0.1 - Intel" gives "8.0.1". This holds for versions without a "-" of their
// own, since the cut is at the first one.
QString NewEngineWindow::versionOfTitle(const QString& title)
{
    return title.section(QLatin1Char('-'), 0, 0).trimmed();
}

// Two dots are refused wherever they stand, so "8..1" fails as well as "../x".
bool NewEngineWindow::isUsableVersion(const QString& version)
{
    return !version.contains(QLatin1Char('/')) && !version.contains(QLatin1String(".."))
        && FileService::isSinglePathComponent(version);
}

QString NewEngineWindow::machineName()
{
    struct utsname name { };
    if (::uname(&name) != 0)
        return {};
    return QString::fromLatin1(name.machine);
}

// Appends to what the popup holds, so callers clear it first.
void NewEngineWindow::fillPopup(const QList<DEVersionModel>& offered)
{
    for (const DEVersionModel& version : offered)
        m_engineVersion->addItem(titleOf(version));
}

// Rebuilds the popup from the current candidates. The catalog path selects the first entry again,
// while the feed path keeps the user's choice if its title is still offered.
void NewEngineWindow::reloadVersions()
{
    if (m_closed)
        return;
    if (m_kind.fromCatalog) {
        if (!m_catalog)
            return;
        m_engineVersion->clear();
        fillPopup(offeredVersions(candidates(), machineName()));
        m_enginePort->setPlaceholderText(m_kind.portPlaceholder);
        m_engineName->setPlaceholderText(m_kind.namePlaceholder);
        if (m_engineSocketPath)
            m_engineSocketPath->setEnabled(true);
        if (m_disableBinLog)
            m_disableBinLog->setEnabled(true);
        if (m_warningLabel)
            m_warningLabel->setText(m_kind.notice);
        m_engineVersion->setCurrentIndex(m_engineVersion->count() > 0 ? 0 : -1);
        return;
    }
    // Noted before clear(), which would lose it. If "8.0.1 - Intel" was chosen and the new list
    // still has that title, it is selected again; otherwise the first entry is.
    const QString noted = m_engineVersion->currentText();
    m_engineVersion->clear();
    fillPopup(offeredVersions(candidates(), machineName()));
    m_enginePort->setPlaceholderText(m_kind.portPlaceholder);
    m_engineName->setPlaceholderText(m_kind.namePlaceholder);
    const int again = noted.isEmpty() ? -1 : m_engineVersion->findText(noted, Qt::MatchExactly);
    m_engineVersion->setCurrentIndex(again >= 0 ? again : (m_engineVersion->count() > 0 ? 0 : -1));
}

// Shows the path that goes with the port without filling the field in: for the prefix
// "/tmp/mysql_", port 3307 gives "/tmp/mysql_3307.sock".
void NewEngineWindow::didUpdateDatabasePort()
{
    if (!m_engineSocketPath)
        return;
    const QString port = m_enginePort->text();
    m_engineSocketPath->setPlaceholderText(
        m_kind.socketPrefix + (port.isEmpty() ? QStringLiteral("3306") : port) + QStringLiteral(".sock"));
}

void NewEngineWindow::selectFolder()
{
    const std::optional<QString> folder = Global::chooseDataFolder(m_kind.type);
    if (!folder)
        return;
    m_dbPath = *folder;
    m_selectFolderButton->setText(*folder);
}

void NewEngineWindow::selectEngineConfig()
{
    DialogPresenter* presenter = DialogPresenter::current();
    if (!presenter)
        return;
    const QString title = QStringLiteral("Choose a Config file...");
    const std::optional<QString> chosen = presenter->chooseFile({ title, title, true });
    if (chosen)
        m_configButton->setText(*chosen);
}

void NewEngineWindow::clearCustomConfig()
{
    m_configButton->setText(QString::fromLatin1(noConfigTitle));
}

void NewEngineWindow::closeByCode()
{
    closeWindow();
}

void NewEngineWindow::closeEvent(QCloseEvent* event)
{
    // Set before the base handler runs, so that late catalog or feed answers leave the widgets
    // alone from here on.
    m_closed = true;
    WindowController::closeEvent(event);
}

// Collects the form into a fresh record, then checks it step by step. A failed check returns with
// the window still open and its entries kept, and the record is dropped unsaved.
void NewEngineWindow::createEngine()
{
    if (m_kind.fromCatalog && !m_catalog)
        return;
    const auto record = EngineModel::fromDictionary({});
    record->name = m_engineName->text().isEmpty() ? QStringLiteral("Untitled") : m_engineName->text();
    // Port and socket path are stored as typed; the placeholders are not filled in for an empty
    // box.
    record->port = m_enginePort->text();
    if (m_engineSocketPath)
        record->socketPath = m_engineSocketPath->text();
    if (m_disableBinLog)
        record->disableBinLog = m_disableBinLog->isChecked();
    record->type = m_kind.type;
    record->version = versionOfTitle(m_engineVersion->currentText());
    record->configPath = m_configButton->text();
    record->autoStartup = m_autoStartupOnLogin->isChecked();
    record->dbPath = m_dbPath;

    // The first entry with the same version text supplies the source and checksum. The list is not
    // filtered, so the system version is tested again here.
    for (const DEVersionModel& entry : candidates()) {
        if (entry.version != record->version)
            continue;
        record->source = entry.source;
        record->checksum = entry.checksum.value_or(QString());
        if (!SystemService::isOSAtLeast(entry.minimumSystemVersion)) {
            alert(QStringLiteral("Warning"),
                QStringLiteral("This driver only supports macOS %1 and above.").arg(entry.minimumSystemVersion));
            return;
        }
        break;
    }
    // An empty source covers a popup without a selection, a version that matched no entry, and an
    // entry that has no source itself.
    if (record->source.isEmpty()) {
        alert(QStringLiteral("Error"), QStringLiteral("Please select a database server."));
        return;
    }
    // The version names the binaries folder; a catalog entry that would point outside it is never used.
    if (!isUsableVersion(record->version)) {
        alert(QStringLiteral("Error"),
            QStringLiteral("The version \u201C%1\u201D cannot be installed: its name is not a valid folder name.")
                .arg(record->version));
        return;
    }
    // The window closes after a successful save, so a failed one can be tried again with the same
    // entries.
    if (!FileService::saveEngine(record)) {
        alert(QStringLiteral("Error"), QStringLiteral("The server could not be saved. Check the application log."));
        return;
    }
    closeWindow();
}
