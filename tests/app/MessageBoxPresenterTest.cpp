/*
 * Answers the real recovery dialog from a timer, because recoverForm returns only when the dialog
 * is done and the test cannot act in the meantime. The timer is therefore started before the call;
 * on a tick that finds the dialog visible it notes what was offered, fills in the fields and
 * clicks a button. The test then compares the returned answer and the noted entries.
 */
#include "app/ui/MessageBoxPresenter.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Fills the visible recovery form once it is up, then presses the named button.
void answerFormWith(QTimer& poke, const QString& name, const QString& version, const QString& port,
    const QString& button, QStringList* shownVersions)
{
    // Captures by value because this function returns before the first tick. The shownVersions
    // pointer is copied as well, so the caller's list has to live as long as the timer can fire.
    QObject::connect(&poke, &QTimer::timeout, [=] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            // Ticks may come before the dialog is shown; those find no match and leave the work to
            // a later tick.
            if (!box || !box->isVisible() || box->objectName() != QLatin1String("recoverDialog"))
                continue;
            auto* versions = box->findChild<QComboBox*>(QStringLiteral("recoverVersion"));
            for (int i = 0; i < versions->count(); ++i)
                shownVersions->append(versions->itemText(i));
            // Noted before any field is changed, so it shows the choice the presenter made itself
            // and not the one set below.
            shownVersions->append(QStringLiteral("selected ") + versions->currentText());
            box->findChild<QLineEdit*>(QStringLiteral("recoverName"))->setText(name);
            versions->setCurrentText(version);
            box->findChild<QLineEdit*>(QStringLiteral("recoverPort"))->setText(port);
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == button)
                    b->click();
            }
        }
    });
    poke.start(20);
}

} // namespace

TEST(MessageBoxPresenter, TheRealRecoveryFormAnswersWhatWasEnteredOrNothingOnCancel)
{
    MessageBoxPresenter presenter;
    // The preselected 7.0 is second in the list, so a dialog that merely selected its first entry
    // would fail the check.
    const DialogPresenter::RecoverForm form { QStringLiteral("Recover Redis service"),
        QStringLiteral("This data folder..."), QStringLiteral("Redis 7.0"),
        { QStringLiteral("7.2"), QStringLiteral("7.0") }, QStringLiteral("7.0"), QStringLiteral("6390") };
    {
        // Timer and list belong to this block, so the first answerer is gone before the second
        // dialog opens.
        QTimer poke;
        QStringList shown;
        answerFormWith(poke, QStringLiteral("Back"), QStringLiteral("7.2"), QStringLiteral("6391"),
            QStringLiteral("Recover"), &shown);
        const auto answer = presenter.recoverForm(form);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->name, QStringLiteral("Back"));
        EXPECT_EQ(answer->version, QStringLiteral("7.2"));
        EXPECT_EQ(answer->port, QStringLiteral("6391"));
        EXPECT_EQ(
            shown, (QStringList { QStringLiteral("7.2"), QStringLiteral("7.0"), QStringLiteral("selected 7.0") }));
    }
    {
        QTimer poke;
        QStringList shown;
        // Enters the same values as before but cancels, so the empty result shows that typed input
        // is dropped.
        answerFormWith(poke, QStringLiteral("Back"), QStringLiteral("7.2"), QStringLiteral("6391"),
            QStringLiteral("Cancel"), &shown);
        EXPECT_FALSE(presenter.recoverForm(form));
    }
}
