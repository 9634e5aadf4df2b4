/*
 * Checks the Settings window as a whole: first size and place, restored layout, switching between
 * panes, and the About page. The sidebar list and select() lead to the same switch, which swaps
 * the page and sets the title; a page is loaded only when it is first needed. Most tests make
 * their own window, while the last uses the one shared by the process. Preferences and the app
 * bundle come from a temporary home, so one test's saved layout does not reach the next.
 */
#include "settings/ui/SettingsWindow.h"

#include "mcp/MCPServerManager.h"
#include "platform/prefs/UserDefaults.h"
#include "settings/ui/SettingAboutController.h"
#include "settings/ui/SettingGeneralController.h"
#include "settings/ui/SettingMCPController.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QSysInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A null string leaves its key out, while an empty one would write the key with an empty value.
// The values are not escaped, so they must hold no markup.
void writeInfoPlist(const QString& bundle, const QString& shortVersion, const QString& build)
{
    QString entries;
    if (!shortVersion.isNull())
        entries += QStringLiteral("<key>CFBundleShortVersionString</key><string>%1</string>").arg(shortVersion);
    if (!build.isNull())
        entries += QStringLiteral("<key>CFBundleVersion</key><string>%1</string>").arg(build);
    testing_support::writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
        ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n")
            .toUtf8());
}

class SettingsWindowTest : public ::testing::Test {
protected:
    SettingsWindowTest()
    {
        home.setEnv("ORVANE_BUNDLE", home.file(QStringLiteral("Apps/Orvane.app")));
        // Written before a window is made, because the About page reads its version from this
        // bundle.
        writeInfoPlist(home.file(QStringLiteral("Apps/Orvane.app")), QStringLiteral("2.1"), QStringLiteral("210"));
    }
    // A fresh window, apart from the shared one, that goes away with the test; a second one has to
    // restore from what was saved.
    std::unique_ptr<SettingsWindow> makeWindow() { return std::make_unique<SettingsWindow>(); }

    TempHome home;
};

TEST_F(SettingsWindowTest, FirstOpeningIsCentredAtItsSizeOnGeneral)
{
    auto window = makeWindow();
    EXPECT_EQ(window->size(), QSize(820, 600));
    EXPECT_EQ(window->minimumSize(), QSize(720, 460));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("General"));
    EXPECT_EQ(window->currentPane(), SettingsPane::general);
    EXPECT_EQ(window->sidebar()->currentRow(), 0);
    EXPECT_EQ(window->sidebar()->count(), 3);
    EXPECT_EQ(window->sidebar()->accessibleName(), QStringLiteral("Settings"));
    EXPECT_EQ(window->splitter()->sizes().value(0), 190);
    EXPECT_FALSE(window->splitter()->childrenCollapsible());
    // Asks for less than the sidebar allows and gets its smallest width, 160.
    window->splitter()->setSizes({ 20, 800 });
    EXPECT_EQ(window->splitter()->sizes().value(0), 160);
    window->splitter()->setSizes({ 300, 520 });
    // The page stops the sidebar first: it keeps 560 of the 820, which leaves at most 260. So 280
    // is only an upper bound here.
    EXPECT_LE(window->splitter()->sizes().value(0), 280);
    EXPECT_EQ(window->splitter()->sizes().value(1), 560);
    // Puts the usual split back after the two trials.
    window->splitter()->setSizes({ 190, 630 });
    EXPECT_EQ(window->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    EXPECT_TRUE(window->page(SettingsPane::general)->isLoaded());
    // Only the pane in view is loaded; the others wait until they are selected.
    EXPECT_FALSE(window->page(SettingsPane::mcp)->isLoaded());
    EXPECT_FALSE(window->page(SettingsPane::about)->isLoaded());
}

TEST_F(SettingsWindowTest, SavedSplitAndFrameAreRestored)
{
    {
        auto first = makeWindow();
        first->show();
        first->splitter()->setSizes({ 240, 580 });
        // Stores the split by hand under the window's own key. The frame is not stored here, so
        // the window has to save that itself.
        UserDefaults::standard().setValue(
            QString::fromLatin1(SettingsWindow::splitAutosaveName), first->splitter()->saveState());
        first->setGeometry(40, 30, 760, 500);
        first->hide();
    }
    // The first window is gone by now, so these values can only come from the preferences.
    auto second = makeWindow();
    EXPECT_EQ(second->splitter()->sizes().value(0), 240);
    EXPECT_EQ(second->size(), QSize(760, 500));
    EXPECT_EQ(second->geometry().topLeft(), QPoint(40, 30));
}

TEST_F(SettingsWindowTest, SelectingSwapsPagesAndTitlesAndTheSameOneChangesNothing)
{
    auto window = makeWindow();
    window->show();
    QWidget* general = window->page(SettingsPane::general);
    // Selecting the pane already shown must not hide its page on the way.
    window->select(SettingsPane::general);
    EXPECT_TRUE(general->isVisible());

    // Goes through the list this time, as a click in the sidebar would.
    window->sidebar()->setCurrentRow(2);
    EXPECT_EQ(window->currentPane(), SettingsPane::about);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("About"));
    EXPECT_FALSE(general->isVisible());
    EXPECT_TRUE(window->page(SettingsPane::about)->isVisible());

    window->sidebar()->clearSelection();
    // A list without a current row names no pane, so the window stays on About.
    window->sidebar()->setCurrentRow(-1);
    EXPECT_EQ(window->currentPane(), SettingsPane::about);
}

TEST_F(SettingsWindowTest, LeavingTheMCPPageCommitsATypedPort)
{
    auto window = makeWindow();
    window->show();
    // A field gets keyboard focus only in the active window, and the focus may arrive late, hence
    // the wait below.
    QApplication::setActiveWindow(window.get());
    window->select(SettingsPane::mcp);
    auto* port = window->findChild<QLineEdit*>(QStringLiteral("portField"));
    ASSERT_TRUE(port);
    port->setFocus();
    ASSERT_TRUE(testing_support::waitUntil([&] { return port->hasFocus(); }, std::chrono::seconds(2)));
    // The typed digits replace the old port instead of being added to it.
    port->selectAll();
    QTest::keyClicks(port, QStringLiteral("52111"));
    // Return was not pressed, so leaving the page is what has to end the edit and save the port.
    window->select(SettingsPane::general);
    EXPECT_EQ(MCPServerManager::settings().port, 52111);
}

TEST_F(SettingsWindowTest, AboutPageShowsTheVersionAndCopiesTheReport)
{
    auto window = makeWindow();
    window->select(SettingsPane::about);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("versionLabel"))->text(), QStringLiteral("Version 2.1 (210)"));
    window->findChild<QPushButton*>(QStringLiteral("copyVersionInfoButton"))->click();
    const QString report = QApplication::clipboard()->text();
    const QStringList lines = report.split(QLatin1Char('\n'));
    // Two line breaks give three parts; a break at the end would give a fourth, empty one.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("Orvane Version 2.1 (210)"));
    EXPECT_EQ(lines[1], QSysInfo::prettyProductName());
    // The report uses its own names: x86_64 is written as amd64, and anything else is expected as
    // arm64.
    EXPECT_EQ(lines[2],
        QSysInfo::currentCpuArchitecture() == QLatin1String("x86_64") ? QStringLiteral("amd64")
                                                                      : QStringLiteral("arm64"));
    EXPECT_FALSE(report.endsWith(QLatin1Char('\n')));

    for (const auto& link : SettingAboutController::links()) {
        auto* button = window->findChild<QPushButton*>(QString::fromLatin1(link.objectName));
        // Names the link in the failure message and stops before the null button is used.
        ASSERT_TRUE(button) << link.objectName;
        EXPECT_EQ(button->toolTip(), QString::fromLatin1(link.address));
    }
    EXPECT_EQ(
        window->findChild<QPushButton*>(QStringLiteral("link.website"))->text(), QStringLiteral("orvane.invalid"));

    int checks = 0;
    // The hook is shared by the process and refers to a local counter, so it is cleared again
    // before the test ends.
    SettingAboutController::setUpdateCheck([&] { ++checks; });
    window->findChild<QPushButton*>(QStringLiteral("checkForUpdatesButton"))->click();
    SettingAboutController::setUpdateCheck({});
    EXPECT_EQ(checks, 1);
}

TEST_F(SettingsWindowTest, MissingVersionValuesLeaveEmptyPlaces)
{
    // Replaces the fixture's file with one that has neither key, before the window reads it.
    writeInfoPlist(home.file(QStringLiteral("Apps/Orvane.app")), QString(), QString());
    auto window = makeWindow();
    window->select(SettingsPane::about);
    // The fixed parts of the text stay, which leaves two spaces and an empty pair of brackets.
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("versionLabel"))->text(), QStringLiteral("Version  ()"));
    EXPECT_TRUE(SettingAboutController::versionInfoText().startsWith(QStringLiteral("Orvane Version  ()\n")));
}

TEST_F(SettingsWindowTest, TheSharedWindowShowsThePaneAskedForAndOtherwiseTheOneShownLast)
{
    // Holds only if nothing earlier in this process has made the shared window.
    EXPECT_EQ(SettingsWindow::sharedIfMade(), nullptr);
    SettingsWindow::showShared(SettingsPane::about);
    SettingsWindow& window = SettingsWindow::shared();
    // Asking with sharedIfMade() makes nothing; it returns the window once there is one.
    EXPECT_EQ(SettingsWindow::sharedIfMade(), &window);
    // "MCP Settings…" switches the same window to the MCP pane.
    window.findChild<QPushButton*>(QStringLiteral("mcpSettingsButton"))->click();
    EXPECT_EQ(window.currentPane(), SettingsPane::mcp);
    // The switch came from a button on the page, so the sidebar has to follow it.
    EXPECT_EQ(window.sidebar()->currentRow(), 1);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("MCP"));
    window.hide();
    // Called without a pane, so the window comes back as it was left, on MCP and not on General.
    SettingsWindow::showShared();
    EXPECT_EQ(window.currentPane(), SettingsPane::mcp);
    EXPECT_TRUE(window.isVisible());
    // The shared window does not belong to the test, so it is left hidden for whatever runs next.
    window.hide();
}

} // namespace
