/*
 * Runs real message boxes and answers them from inside their own modal loop. runAlert() blocks, so
 * each test first queues a callback with whenShown(), which waits for the box and then inspects
 * it, presses a key or clicks a button. The returned value tells which button ended the alert, or
 * that its time ran out.
 */
#include "app/ui/MessageBoxPresenter.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

DialogPresenter::Alert approval()
{
    DialogPresenter::Alert alert;
    alert.messageText = QStringLiteral("An AI agent wants to delete \u201cweb\u201d");
    alert.informativeText = QStringLiteral("Orvane will stop it.");
    alert.buttons = QStringList { QStringLiteral("Delete"), QStringLiteral("Don't Allow") };
    // Both numbers are indexes into buttons: Return belongs to 1, "Don't Allow", and the
    // destructive mark to 0, "Delete".
    alert.returnButton = 1;
    alert.destructiveButton = 0;
    return alert;
}

// Runs f once the alert is on screen, from inside its modal loop.
void whenShown(std::function<void(QMessageBox*)> f)
{
    // Queued before runAlert() is called and run once its loop handles events. The function is
    // captured by value, because whenShown() has returned by then.
    QTimer::singleShot(0, [f] {
        testing_support::waitUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); });
        // The pointer is null when the wait ends without a message box, so a callback that uses
        // the box has to allow for that.
        f(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    });
}

TEST(ApprovalAlertTest, ReturnRefusesAndTheDestructiveButtonIsMarked)
{
    MessageBoxPresenter presenter;
    bool destructive = false;
    whenShown([&](QMessageBox* box) {
        // ASSERT_TRUE leaves only this lambda, not the test, which is why the results are checked
        // again after runAlert().
        ASSERT_TRUE(box);
        const QList<QAbstractButton*> buttons = box->buttons();
        for (QAbstractButton* button : buttons) {
            if (button->text() == QLatin1String("Delete"))
                destructive = box->buttonRole(button) == QMessageBox::DestructiveRole;
        }
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Don't Allow"));
        // The key goes to the box rather than to a button, so the default button has to pick it
        // up; index 1 is then reported as secondButton.
        QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(presenter.runAlert(approval()), DialogPresenter::secondButton);
    EXPECT_TRUE(destructive);
}

TEST(ApprovalAlertTest, AnUnansweredAlertClosesAfterItsTimeAndTheMainQueueRunsMeanwhile)
{
    MessageBoxPresenter presenter;
    DialogPresenter::Alert alert = approval();
    alert.timeout = std::chrono::milliseconds(300);
    bool ranDuringTheAlert = false;
    whenShown([&](QMessageBox*) { ranDuringTheAlert = true; });
    // Nobody presses a button here, so the 300 ms limit ends the alert. The flag proves that
    // queued work was still handled while runAlert() was blocking.
    EXPECT_EQ(presenter.runAlert(alert), DialogPresenter::aborted);
    EXPECT_TRUE(ranDuringTheAlert);

    // An alert answered in time keeps its answer, and its timer never reaches the next alert.
    const auto click = [](const QString& title, std::chrono::milliseconds after) {
        // Title and delay are copied into the returned callback, which runs after click() itself
        // has finished.
        return [title, after](QMessageBox* box) {
            testing_support::pumpFor(after);
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == title)
                    button->click();
            }
        };
    };
    // Clicked without a delay, well inside the 300 ms limit, so the answer is the button and not
    // aborted.
    whenShown(click(QStringLiteral("Delete"), std::chrono::milliseconds(0)));
    EXPECT_EQ(presenter.runAlert(alert), DialogPresenter::firstButton);
    // This alert has no limit set and is answered after 600 ms, twice the limit of the one before.
    // A timer left over from that alert would fire in between and change the result.
    whenShown(click(QStringLiteral("Don't Allow"), std::chrono::milliseconds(600)));
    EXPECT_EQ(presenter.runAlert(approval()), DialogPresenter::secondButton);
}

} // namespace
