/*
 * Checks the main window with real widgets in a temporary home: the add menu, the delayed second
 * load of the engine list, and the toolbar's update and settings buttons. Requests for Settings go
 * through a seam that only records them. The list of open engine windows and the load delay are
 * shared by the whole process, so TearDown puts them back for the next test.
 */
#include "app/ui/EngineOutline.h"
#include "app/ui/EngineScrollView.h"
#include "app/ui/NewMariaDBEngineWindow.h"
#include "app/ui/UiGlobal.h"
#include "app/ui/UpdateService.h"
#include "app/ui/main/AppDelegate.h"
#include "app/ui/main/MainWindowController.h"
#include "app/ui/main/SettingsWindowSeam.h"
#include "control/SystemService.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

using testing_support::waitUntil;

namespace {

struct MainWindowFixture : ::testing::Test {
    TempHome home;
    ScriptedPresenter presenter;
    std::vector<std::optional<SettingsWindowSeam::Pane>> shown;

    void SetUp() override
    {
        home.setEnv("ORVANE_CATALOG_URL", QStringLiteral("http://127.0.0.1:1/osx/engines"));
        SettingsWindowSeam::install([this](std::optional<SettingsWindowSeam::Pane> pane) { shown.push_back(pane); });
    }
    void TearDown() override
    {
        for (auto& w : UiGlobal::windows())
            if (w)
                delete w.data();
        UiGlobal::windows().clear();
        SettingsWindowSeam::install({});
        // secondLoadDelay() hands out a reference to a shared value, so the shorter delay set by
        // one test would otherwise carry over to later ones.
        MainWindowController::secondLoadDelay() = 2.0;
    }
    // Static, so that the captureless lambda in the second-load test can call it.
    static std::shared_ptr<EngineModel> redis(const QString& name)
    {
        auto record = EngineModel::fromDictionary({});
        record->type = QStringLiteral("Redis");
        record->name = name;
        record->version = QStringLiteral("7.2.4");
        return record;
    }
};

} // namespace

// Tags don't follow menu order: MariaDB is third in the menu but has tag 4, while Redis after it
// has tag 3. Code that took the position for the tag would open the wrong window.
TEST_F(MainWindowFixture, TheAddMenuOpensANewWindowPerChoiceByTag)
{
    MainWindowController window;
    QStringList titles;
    QList<int> tags;
    for (QAction* item : window.addMenu->actions()) {
        titles << item->text();
        tags << item->data().toInt();
    }
    EXPECT_EQ(titles,
        (QStringList { QStringLiteral("PostgreSQL"), QStringLiteral("MySQL"), QStringLiteral("MariaDB"),
            QStringLiteral("Redis"), QStringLiteral("MongoDB"), QStringLiteral("Elasticsearch") }));
    EXPECT_EQ(tags, (QList<int> { 1, 2, 4, 3, 5, 6 }));

    QAction* mariaDB = window.addMenu->actions().at(2);
    mariaDB->trigger();
    mariaDB->trigger();
    ASSERT_EQ(UiGlobal::windows().size(), 2u);
    for (const auto& opened : UiGlobal::windows()) {
        EXPECT_NE(qobject_cast<NewMariaDBEngineWindow*>(opened.data()), nullptr);
        EXPECT_TRUE(opened->isVisible());
    }
    EXPECT_NE(UiGlobal::windows()[0].data(), UiGlobal::windows()[1].data());
    // The menu's tags run from 1 to 6, so 7 must give null and leave the window list as it was.
    EXPECT_EQ(MainWindowController::openEngineWindow(7), nullptr);
    EXPECT_EQ(UiGlobal::windows().size(), 2u);

    // Closing the main window hides it; it is never destroyed.
    window.show();
    window.close();
    EXPECT_FALSE(window.isVisible());
}

TEST_F(MainWindowFixture, TheListLoadsAgainShortlyAfterTheWindow)
{
    ASSERT_TRUE(FileService::saveEngine(redis(QStringLiteral("first"))));
    // Set before the window is made, because the second load is timed from there.
    MainWindowController::secondLoadDelay() = 0.3;
    MainWindowController window;
    EngineOutline* outline = window.engineScrollViewController->engineOutline;
    ASSERT_NE(outline, nullptr);
    ASSERT_EQ(outline->localEngine().engines.size(), 1u); // the first load, as the view is made

    // A record written behind the window's back (no notification reaches it) shows only through the second load.
    FileService::withDataLock(*SystemService::appSupportURL(SystemService::dataFolder), [] {
        auto list = FileService::readEngines(*SystemService::appSupportURL(SystemService::dataFolder));
        list.push_back(redis(QStringLiteral("second")));
        list.back()->id = QStringLiteral("6F1D4E00-0000-4000-8000-000000000002");
        return FileService::writeEngines(list, *SystemService::appSupportURL(SystemService::dataFolder));
    });
    // At 100 ms the 300 ms delay has not run out, so the count must still be 1. A longer pause
    // here would let the second load in and break the check.
    testing_support::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(outline->localEngine().engines.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return outline->localEngine().engines.size() == 2u; }, std::chrono::seconds(5)));
}

TEST_F(MainWindowFixture, TheUpdateButtonFollowsTheAnnouncedVersionAndSettingsGoThroughTheSeam)
{
    MainWindowController window;
    window.show();
    auto* button = window.findChild<QToolButton*>(QStringLiteral("updateButton"));
    ASSERT_NE(button, nullptr);
    int checks = 0;
    // Stands in for the real check, so a click is only counted.
    window.checkForUpdate = [&] { ++checks; };

    UpdateService::shared().setAvailableVersion(QStringLiteral("2.0"));
    ASSERT_TRUE(waitUntil([&] { return window.updateToolbarItem->isVisible(); }));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Orvane 2.0 is available, click to update"));
    button->click();
    EXPECT_EQ(checks, 1);

    // Withdrawing the version must hide the item and clear the tooltip. As the service is shared,
    // it also leaves no announced version behind for later tests.
    UpdateService::shared().setAvailableVersion(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !window.updateToolbarItem->isVisible(); }));
    EXPECT_EQ(button->toolTip(), QString());

    EXPECT_EQ(button->size(), QSize(36, 24));
    EXPECT_EQ(window.findChild<QToolButton*>(QStringLiteral("addButton"))->size(), QSize(34, 24));
    window.findChild<QToolButton*>(QStringLiteral("settingsButton"))->click();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].has_value());
}
