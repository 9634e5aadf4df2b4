/*
 * Builds the General page from two switches and two folder rows, and keeps the switches in step
 * with preferences that can also change elsewhere. A click goes through the static setters to
 * GeneralSettings. Values come back through refreshSwitches, which reads the store anew and is
 * reached from two key observers, a folder watcher and viewWillAppear. The folder rows stand
 * apart: their paths are read once, when the page is built, and go to showFolder on a click.
 */
#include "settings/ui/SettingGeneralController.h"

#include "app/MenuBarHelperControl.h"
#include "control/SystemService.h"
#include "platform/desktop/Reveal.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "settings/GeneralSettings.h"
#include "settings/ui/SettingsLayout.h"
#include "settings/ui/SettingsPathLabel.h"
#include "settings/ui/SettingsSwitch.h"

#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

using namespace SettingsLayout;

SettingGeneralController::SettingGeneralController(QWidget* parent)
    : SettingsPageController(parent)
{
}

SettingGeneralController::~SettingGeneralController()
{
    // The shared defaults hold the callbacks, so they have to be taken back here. A token is still
    // empty when setUpPage never ran.
    for (const auto& token : { m_menuBarObserver, m_loginObserver }) {
        if (token)
            MenuBarHelperControl::shared().removeObserver(*token);
    }
}

void SettingGeneralController::setOpenInMenuBar(bool on)
{
    GeneralSettings::setOpenInMenuBar(on);
}
void SettingGeneralController::setLaunchOnLogin(bool on)
{
    GeneralSettings::setLaunchOnLogin(on);
}

void SettingGeneralController::setUpPage()
{
    buildPage(stack());
    QPointer<SettingGeneralController> self(this);
    // Ignores the value it is given and re-reads both switches, so one callback serves both keys
    // and the folder watcher. The page may be destroyed between the notification and the block on
    // the main queue, which is why self is tested inside that block.
    const auto changed = [self](const QVariant&) {
        dispatch::main([self] {
            if (self)
                self->refreshSwitches();
        });
    };
    UserDefaults& defaults = MenuBarHelperControl::shared();
    m_menuBarObserver = defaults.observe(QString::fromLatin1(GeneralSettings::openInMenuBarKey), changed);
    m_loginObserver = defaults.observe(QString::fromLatin1(GeneralSettings::launchOnLoginKey), changed);
    // The watched folder is the one holding the defaults' own file. When it doesn't exist, nothing
    // is watched and the key observers and viewWillAppear still refresh the switches.
    const QString folder = QFileInfo(Paths::preferencesFile(defaults.domain())).path();
    if (QFileInfo(folder).isDir())
        m_preferencesWatcher.addPath(folder);
    connect(&m_preferencesWatcher, &QFileSystemWatcher::directoryChanged, this, [changed] { changed({}); });
}

void SettingGeneralController::buildPage(QVBoxLayout* page)
{
    // Acting on clicked only: a refresh from the stored value must never write it back or sync the login item.
    m_openInMenuBarSwitch = new SettingsSwitch;
    m_openInMenuBarSwitch->setObjectName(QStringLiteral("openInMenuBarSwitch"));
    m_openInMenuBarSwitch->setChecked(GeneralSettings::openInMenuBar());
    connect(m_openInMenuBarSwitch, &SettingsSwitch::clicked, this, [](bool on) { setOpenInMenuBar(on); });
    m_launchOnLoginSwitch = new SettingsSwitch;
    m_launchOnLoginSwitch->setObjectName(QStringLiteral("launchOnLoginSwitch"));
    m_launchOnLoginSwitch->setChecked(GeneralSettings::launchOnLogin());
    connect(m_launchOnLoginSwitch, &SettingsSwitch::clicked, this, [](bool on) { setLaunchOnLogin(on); });

    addFullWidth(page,
        makeSection(QStringLiteral("Application"),
            { makeSettingRow(makeWrappingLabel(QStringLiteral("Open Orvane in the menu bar")),
                  makeSecondaryLabel(QStringLiteral("Shows Orvane's servers in the menu bar, to start and stop "
                                                    "them without the main window.")),
                  m_openInMenuBarSwitch),
                makeSettingRow(makeWrappingLabel(QStringLiteral("Launch on Login")),
                    makeSecondaryLabel(QStringLiteral("Opens Orvane when you log in: in the menu bar when that's "
                                                      "on, otherwise its window.")),
                    m_launchOnLoginSwitch) },
            QStringLiteral(
                "Servers set to start automatically on login start when you log in, even with Launch on Login off.")));

    addFullWidth(page,
        makeSection(QStringLiteral("Locations"),
            { makeFolderRow(QStringLiteral("Engine binaries"), GeneralSettings::binariesFolder(),
                  QStringLiteral("showEngineBinariesButton")),
                makeFolderRow(QStringLiteral("Server data"), GeneralSettings::serverDataFolder(),
                    QStringLiteral("showServerDataButton")) },
            QStringLiteral("A server can keep its data in another folder, chosen when it's created.")));
}

QWidget* SettingGeneralController::makeFolderRow(const QString& label, const QString& path, const QString& buttonName)
{
    QPushButton* button = makeButton(QStringLiteral("Show in Finder"), {});
    button->setObjectName(buttonName);
    // The full path travels with the button as a property and is read back at the click, while the
    // label shows only the abbreviated form.
    button->setProperty("representedObject", path);
    button->setToolTip(path);
    connect(button, &QPushButton::clicked, this, [button] { showFolder(button->property("representedObject")); });
    auto* description = new SettingsPathLabel(SettingsPathLabel::abbreviatingHome(path));
    description->setFont(systemFont(11));
    setTextColor(description, secondaryLabelColor(description->palette()));
    return makeSettingRow(makeWrappingLabel(label), description, button);
}

void SettingGeneralController::showFolder(const QVariant& representedObject)
{
    // Only a real string counts as a path. A number such as 42 would otherwise convert to "42", a
    // relative path, and a folder of that name could be created.
    if (representedObject.typeId() != QMetaType::QString)
        return;
    const QString path = representedObject.toString();
    if (path.isEmpty())
        return;
    // exists() follows symbolic links, so it is also false for a link whose target is gone. The
    // second test keeps that link from being treated as a free place for a new folder.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        SystemService::ensureDirectory(path);
    Reveal::reveal(path);
}

void SettingGeneralController::viewWillAppear()
{
    refreshSwitches();
}

void SettingGeneralController::refreshSwitches()
{
    // buildPage creates both switches together, so testing the first covers the second.
    if (!m_openInMenuBarSwitch)
        return;
    m_openInMenuBarSwitch->setChecked(GeneralSettings::openInMenuBar());
    m_launchOnLoginSwitch->setChecked(GeneralSettings::launchOnLogin());
}
