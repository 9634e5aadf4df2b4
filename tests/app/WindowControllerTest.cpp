/*
 * Tests how windows are tracked and how closing them affects the main window, then two widget
 * helpers and an alert raised from a background thread. Windows made with instantiate are listed
 * in UiGlobal::windows() and leave the list when closed. If the user closes the last one the main
 * window comes back, but not after a close by code or inside the menu bar helper. The effects of a
 * close are checked after running the event loop.
 */
#include "app/ui/MessageBoxPresenter.h"
#include "app/ui/UiGlobal.h"
#include "app/ui/WindowController.h"
#include "platform/dispatch/Dispatch.h"
#include "records/Global.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Q_OBJECT gives the class its own meta-object name, which the tests expect in the autosave name.
// As the class is declared in a source file, the moc output has to be included at the end.
class SampleEngineWindow : public WindowController {
    Q_OBJECT

public:
    SampleEngineWindow() = default;
};

struct WindowFixture : ::testing::Test {
    TempHome home;
    QWidget mainWindow;
    void SetUp() override
    {
        // The accessors return references to global state, so each test sets them anew. The main
        // window starts hidden, so finding it visible later means that a close brought it back.
        UiGlobal::mainWindow() = &mainWindow;
        UiGlobal::isMenuBarHelper() = false;
        mainWindow.hide();
    }
    void TearDown() override
    {
        // Deletes windows a test left open, for example after a failed ASSERT. An entry can
        // already be null if its window is gone.
        for (auto& w : UiGlobal::windows())
            if (w)
                delete w.data();
        UiGlobal::windows().clear();
        // Cleared before the fixture destroys the widget it points to.
        UiGlobal::mainWindow() = nullptr;
    }
};

} // namespace

TEST_F(WindowFixture, ClosingTheLastWindowByItsButtonBringsTheMainWindowBack)
{
    auto* first = WindowController::instantiate<SampleEngineWindow>();
    auto* second = WindowController::instantiate<SampleEngineWindow>();
    ASSERT_EQ(UiGlobal::windows().size(), 2u);
    EXPECT_EQ(first->autosaveName(), QStringLiteral("Orvane.SampleEngineWindow"));
    first->show();
    second->show();

    first->close();  // the user's close
    QApplication::processEvents();
    ASSERT_EQ(UiGlobal::windows().size(), 1u);
    EXPECT_EQ(UiGlobal::windows().front().data(), second);
    // One window is still open, so the main window has to stay hidden.
    EXPECT_FALSE(mainWindow.isVisible());

    second->close();
    QApplication::processEvents();
    EXPECT_TRUE(UiGlobal::windows().empty());
    EXPECT_TRUE(mainWindow.isVisible());
}

TEST_F(WindowFixture, ClosingByCodeOrInTheHelperLeavesTheMainWindowHidden)
{
    auto* byCode = WindowController::instantiate<SampleEngineWindow>();
    byCode->show();
    byCode->closeWindow();
    QApplication::processEvents();
    EXPECT_TRUE(UiGlobal::windows().empty());
    EXPECT_FALSE(mainWindow.isVisible());

    // In the helper even a close by the user, on the last window, must not bring up the main
    // window. SetUp resets the flag for the next test.
    UiGlobal::isMenuBarHelper() = true;
    auto* inHelper = WindowController::instantiate<SampleEngineWindow>();
    inHelper->show();
    inHelper->close();
    QApplication::processEvents();
    EXPECT_TRUE(UiGlobal::windows().empty());
    EXPECT_FALSE(mainWindow.isVisible());
}

TEST_F(WindowFixture, FrameIsRestoredUnderTheClassName)
{
    auto* w = WindowController::instantiate<SampleEngineWindow>();
    // An unusual size, so a match later is unlikely to be a default.
    w->setGeometry(40, 50, 321, 234);
    w->show();
    w->closeWindow();
    QApplication::processEvents();
    auto* again = WindowController::instantiate<SampleEngineWindow>();
    // Only the size is compared; the window system may have its say on the position.
    EXPECT_EQ(again->geometry().size(), QSize(321, 234));
}

TEST(UiHelpers, ResizeImageFitsTheLongerSide)
{
    // The longer side is scaled to the target and the other follows in proportion: 64x32 into
    // 16x16 gives 16x8. Fractions are dropped, so 100x33 gives 33 * 16 / 100 = 5.28, that is 5.
    struct Case {
        QSize in, target, out;
    } cases[] = {{{64, 32}, {16, 16}, {16, 8}}, {{32, 64}, {16, 16}, {8, 16}}, {{30, 30}, {16, 16}, {16, 16}}, {{100, 33}, {16, 16}, {16, 5}}};
    for (const auto& c : cases) {
        QImage image(c.in, QImage::Format_ARGB32);
        image.fill(Qt::red);
        EXPECT_EQ(UiGlobal::resizeImage(image, c.target.width(), c.target.height()).size(), c.out) << c.in.width() << "x" << c.in.height();
    }
}

TEST(UiHelpers, SetEnabledRecursivelyReachesNestedControls)
{
    QWidget root;
    // Two controls sit one level down inside a plain widget and one directly under the root, so
    // both depths are covered.
    auto* box = new QWidget(&root);
    auto* edit = new QLineEdit(box);
    auto* check = new QCheckBox(box);
    auto* button = new QPushButton(&root);
    UiGlobal::setEnabledRecursively(&root, false);
    EXPECT_FALSE(edit->isEnabled());
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(button->isEnabled());
    // In Qt a child that was disabled itself stays disabled when its parent is enabled, so this
    // call has to reach the nested controls too.
    UiGlobal::setEnabledRecursively(&root, true);
    EXPECT_TRUE(edit->isEnabled());
    EXPECT_TRUE(button->isEnabled());
}

TEST(MessageBoxPresenter, RealAlertFromABackgroundThreadAnswersTheChosenButton)
{
    MessageBoxPresenter presenter;
    DialogPresenter::install(&presenter);
    // Press the second button of the modal box once it is up.
    QTimer poke;
    // The timer keeps firing while the modal box is open, which allows the click to come from the
    // same thread. The button is found by its text, because its position in a message box depends
    // on the platform.
    QObject::connect(&poke, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                const auto buttons = box->buttons();
                for (QAbstractButton* b : buttons)
                    if (b->text() == QStringLiteral("Delete"))
                        b->click();
            }
        }
    });
    // Repeats every 20 ms, since the box appears at an unknown moment after the worker starts.
    poke.start(20);
    std::atomic<int> answer{0};
    std::atomic<bool> done{false};
    // showAlert holds the worker until the box is answered, so done is set only after the answer
    // has been stored.
    dispatch::global(dispatch::QoS::userInitiated, [&] {
        answer = Global::showAlert(QStringLiteral("Delete server?"), QStringLiteral("It goes to the Trash."),
                                   QStringLiteral("Cancel"), QStringLiteral("Delete"));
        done = true;
    });
    // Waiting has to keep the event loop running: the box and the timer both live on this thread,
    // and a plain blocking wait would never end.
    EXPECT_TRUE(testing_support::waitUntil([&] { return done.load(); }));
    EXPECT_EQ(answer.load(), 1001);
    // The presenter is a local object, so it is uninstalled before it is destroyed.
    DialogPresenter::install(nullptr);
}

#include "WindowControllerTest.moc"
