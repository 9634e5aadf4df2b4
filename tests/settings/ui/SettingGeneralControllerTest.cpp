/*
 * Checks the General page: its two switches, which mirror stored preferences, and its two folder
 * rows. A click or a setter writes the preference, and the page follows the stored value, whether
 * it was changed here or by another process. Login item syncs and folder reveals go to hooks that
 * only record them, so nothing outside the temporary home is touched. The hooks are shared by the
 * whole process, so the fixture puts them in place before it loads the page and takes them out at
 * the end.
 */
#include "settings/ui/SettingGeneralController.h"

#include "app/MenuBarHelperControl.h"
#include "platform/desktop/Reveal.h"
#include "settings/GeneralSettings.h"
#include "settings/ui/SettingsPathLabel.h"
#include "settings/ui/SettingsSwitch.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QPushButton>

#include <gtest/gtest.h>

using testing_support::waitUntil;

namespace {

class SettingGeneralControllerTest : public ::testing::Test {
protected:
    SettingGeneralControllerTest()
    {
        // Puts the data folder inside the temporary home, whatever the shell has set; the engines
        // path below is built on it.
        home.setEnv("XDG_DATA_HOME", home.file(QStringLiteral("home/.local/share")));
        // Records the force flag of each sync in place of changing the real login item.
        GeneralSettings::setLoginItemSyncForTesting([this](bool force) { syncs.push_back(force); });
        Reveal::install([this](const QString& path) { revealed << path; });
        // Comes last, so that the page is built with the environment and both hooks already in
        // place.
        page.loadView();
    }
    ~SettingGeneralControllerTest() override
    {
        // The hooks hold this, so they have to go before the fixture does; a later call would
        // reach a dead object.
        GeneralSettings::setLoginItemSyncForTesting({});
        Reveal::install({});
    }
    UserDefaults& shared() const { return MenuBarHelperControl::shared(); }
    QPushButton* button(const char* name) const { return page.findChild<QPushButton*>(QLatin1String(name)); }

    TempHome home;
    // One element per sync, holding its force flag; empty means no sync was asked for.
    std::vector<bool> syncs;
    QStringList revealed;
    // Declared last and so destroyed first, while the lists and the temporary home still exist.
    SettingGeneralController page;
};

TEST_F(SettingGeneralControllerTest, SwitchesWriteTheirPreferenceAndOnlyTheLoginSwitchForcesASync)
{
    SettingsSwitch* menuBar = page.findChild<SettingsSwitch*>(QStringLiteral("openInMenuBarSwitch"));
    SettingsSwitch* login = page.findChild<SettingsSwitch*>(QStringLiteral("launchOnLoginSwitch"));
    ASSERT_TRUE(menuBar && login);
    EXPECT_FALSE(menuBar->isChecked());
    EXPECT_EQ(menuBar->accessibleName(), QStringLiteral("Open Orvane in the menu bar"));
    EXPECT_EQ(login->accessibleName(), QStringLiteral("Launch on Login"));

    menuBar->click();
    // The click is stored at once, with no turn of the event loop in between.
    EXPECT_EQ(shared().value(QStringLiteral("OpenOrvaneInMenuBar")), QVariant(true));
    EXPECT_TRUE(syncs.empty());

    // Sets the stored state to wanted but not registered, so the click below turns the login item
    // off from there.
    shared().setValue(QStringLiteral("OpenOrvaneOnLogin"), true);
    shared().setValue(QStringLiteral("LoginItemRegistered"), false);
    // The page hears of stored changes through the event loop, so the switch moves only after
    // this.
    QCoreApplication::processEvents();
    ASSERT_TRUE(login->isChecked());
    login->click();
    EXPECT_EQ(shared().value(QStringLiteral("OpenOrvaneOnLogin")), QVariant(false));
    // Exactly one forced sync, from the click. The two values stored above asked for none, or the
    // list would be longer.
    EXPECT_EQ(syncs, std::vector<bool> { true });

    // A refresh from the stored values writes nothing back and syncs nothing.
    syncs.clear();
    shared().setValue(QStringLiteral("OpenOrvaneInMenuBar"), false);
    // Setting the switch from the stored value must not count as a click, or each refresh would
    // write and sync again.
    ASSERT_TRUE(waitUntil([&] { return !menuBar->isChecked(); }));
    EXPECT_TRUE(syncs.empty());
}

TEST_F(SettingGeneralControllerTest, AChangeMadeThroughTheSettersFlipsTheSwitchWithinOneMainQueueTurn)
{
    SettingsSwitch* login = page.findChild<SettingsSwitch*>(QStringLiteral("launchOnLoginSwitch"));
    SettingGeneralController::setLaunchOnLogin(true);
    EXPECT_FALSE(login->isChecked()); // not before the main queue runs
    // Delivers what the setter posted; one pass must be enough to move the switch.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(login->isChecked());
    // The setter forces one sync, as a click does, and the switch following it adds no second.
    EXPECT_EQ(syncs, std::vector<bool> { true });
}

TEST_F(SettingGeneralControllerTest, AChangeWrittenByAnotherProcessFlipsTheSwitch)
{
    SettingsSwitch* menuBar = page.findChild<SettingsSwitch*>(QStringLiteral("openInMenuBarSwitch"));
    ASSERT_FALSE(menuBar->isChecked());
    // Another program's object for the same domain writes the file; this process hears nothing from it.
    UserDefaults other(shared().domain());
    other.setValue(QStringLiteral("OpenOrvaneInMenuBar"), true);
    // The change can only be noticed through the file, so this wait is given a limit of its own,
    // five seconds.
    EXPECT_TRUE(waitUntil([&] { return menuBar->isChecked(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(syncs.empty());
}

TEST_F(SettingGeneralControllerTest, FolderRowsShowThePathsAndRevealCreatesAMissingFolder)
{
    QPushButton* data = button("showServerDataButton");
    QPushButton* binaries = button("showEngineBinariesButton");
    ASSERT_TRUE(data && binaries);
    const QString engines = home.file(QStringLiteral("home/.local/share/com.vostral.Orvane/Engines"));
    // The tooltip holds the full path, while the visible label may shorten it.
    EXPECT_EQ(data->toolTip(), engines);
    EXPECT_EQ(binaries->toolTip(), home.file(QStringLiteral("shared")));
    QStringList descriptions;
    for (auto* label : page.findChildren<SettingsPathLabel*>())
        descriptions << label->fullText();
    // The shared folder lies outside the home folder and is shown in full; the engines folder lies
    // inside it, so its start becomes ~.
    EXPECT_EQ(descriptions,
        (QStringList {
            home.file(QStringLiteral("shared")), QStringLiteral("~/.local/share/com.vostral.Orvane/Engines") }));

    // Takes the folder away after the page was loaded, so the click has to make it again before
    // revealing it.
    ASSERT_TRUE(QDir(home.file(QStringLiteral("shared"))).removeRecursively());
    binaries->click();
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral("shared"))).isDir());
    data->click();
    // In the order of the clicks: the binaries button first, then the data button.
    EXPECT_EQ(revealed, (QStringList { home.file(QStringLiteral("shared")), engines }));

    // A value that is not a string, and an empty string, are both ignored, so the count stays at
    // the two reveals above.
    SettingGeneralController::showFolder(QVariant(42));
    SettingGeneralController::showFolder(QString());
    EXPECT_EQ(revealed.size(), 2);
}

} // namespace
