/*
 * Checks the building blocks of the settings pages: cards that stack rows with separators, rows
 * that pair a label with a control, colours and sidebar icons. A card wraps each row in a
 * container and reacts when a row is hidden or shown, adjusting separators, insets and its own
 * visibility. The tests hide and show rows and then read the result from the card's stack or from
 * a row's container. No window is shown, so they ask isHidden(), which tells what was set on a
 * widget, and not isVisible().
 */
#include "settings/ui/SettingsCardView.h"
#include "settings/ui/SettingsLayout.h"
#include "settings/ui/SettingsRowContainer.h"
#include "settings/ui/SettingsSeparatorView.h"
#include "app/ui/SystemSymbols.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace SettingsLayout;

// The caller gets a widget with no parent; putting it in a card hands it over.
QWidget* row(const QString& name)
{
    auto* r = new QLabel(name);
    r->setObjectName(name);
    return r;
}

// The card's items in order: 'R' for a visible row container, 'r' hidden, '|' a visible separator, '.' hidden.
QString shape(const SettingsCardView* card)
{
    QString s;
    for (int i = 0; i < card->stack()->count(); ++i) {
        // Null for an item that is no widget; both casts then fail and the item is left out.
        QWidget* w = card->stack()->itemAt(i)->widget();
        if (qobject_cast<SettingsRowContainer*>(w))
            s += w->isHidden() ? QLatin1Char('r') : QLatin1Char('R');
        else if (qobject_cast<SettingsSeparatorView*>(w))
            s += w->isHidden() ? QLatin1Char('.') : QLatin1Char('|');
    }
    return s;
}

SettingsRowContainer* containerOf(QWidget* r)
{
    // The container is the row's direct parent once a card has taken it, and null before that.
    return qobject_cast<SettingsRowContainer*>(r->parentWidget());
}

TEST(SettingsLayout, SeparatorsShowOnlyBetweenVisibleRowsAndTheCardHidesWithItsLastRow)
{
    QWidget* a = row(QStringLiteral("A"));
    QWidget* b = row(QStringLiteral("B"));
    QWidget* c = row(QStringLiteral("C"));
    QWidget page;
    SettingsCardView* card = makeCard({ a, b, c });
    // The page owns the card from here. It also keeps the card from opening as a window of its own
    // when a returning row shows it again.
    card->setParent(&page);
    EXPECT_EQ(shape(card), QStringLiteral("R|R|R"));
    b->hide();
    // A separator belongs to the row after it: B's goes with B, while C's stays, because A is
    // still visible before it.
    EXPECT_EQ(shape(card), QStringLiteral("R.r|R"));
    a->hide();
    // C is now the first visible row, so its separator goes too.
    EXPECT_EQ(shape(card), QStringLiteral("r.r.R"));
    EXPECT_FALSE(card->isHidden());
    c->hide();
    EXPECT_TRUE(card->isHidden());
    b->show();
    // B coming back brings the card back with it; no row is visible before B, so its separator
    // stays hidden.
    EXPECT_EQ(shape(card), QStringLiteral("r.R.r"));
    EXPECT_FALSE(card->isHidden());

    // A row hidden before it is put in a card starts hidden, with no separator before the next row.
    QWidget* hidden = row(QStringLiteral("H"));
    hidden->hide();
    std::unique_ptr<SettingsCardView> second(makeCard({ hidden, row(QStringLiteral("D")) }));
    EXPECT_EQ(shape(second.get()), QStringLiteral("r.R"));
}

TEST(SettingsLayout, AJoinedRowLosesItsInsetOnlyAfterAVisibleRow)
{
    QWidget* a = row(QStringLiteral("A"));
    QWidget* b = row(QStringLiteral("B"));
    // The second list names the rows to be joined to the one before them. A is in it too, to show
    // that the first row takes no notice.
    std::unique_ptr<SettingsCardView> card(makeCard({ a, b }, { a, b }));
    EXPECT_EQ(shape(card.get()), QStringLiteral("RR")); // no separator before a joined row
    EXPECT_EQ(containerOf(a)->topInset(), 9); // the first row never joins
    EXPECT_EQ(containerOf(b)->topInset(), 0);
    // The height shrinks by the lost inset: 40 - 9 = 31.
    EXPECT_EQ(containerOf(b)->minimumHeight(), 31);
    a->hide();
    // With A hidden, B is the first visible row and needs its inset and full height again.
    EXPECT_EQ(containerOf(b)->topInset(), 9);
    EXPECT_EQ(containerOf(b)->minimumHeight(), 40);
    a->show();
    EXPECT_EQ(containerOf(b)->topInset(), 0);
}

TEST(SettingsLayout, RowControlsTakeTheLabelAsAccessibleNameUnlessTheyHaveOne)
{
    auto* plain = new QPushButton;
    auto* named = new QPushButton;
    named->setAccessibleName(QStringLiteral("Own name"));
    auto* field = new QLineEdit;
    field->setFixedWidth(200);
    // Marks the field as keeping its own size policy, which making a row would otherwise set to
    // fixed, as it does for the plain button.
    addSelfSizedControl(field);
    // Set to something other than fixed across, so that a change made by the row would show.
    field->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    std::unique_ptr<QWidget> r1(makeSettingRow(new QLabel(QStringLiteral("Launch on Login")), nullptr, plain));
    std::unique_ptr<QWidget> r2(makeSettingRow(new QLabel(QStringLiteral("Other")), nullptr, named));
    std::unique_ptr<QWidget> r3(makeSettingRow(new QLabel(QStringLiteral("Port")), nullptr, field));
    EXPECT_EQ(plain->accessibleName(), QStringLiteral("Launch on Login"));
    EXPECT_EQ(named->accessibleName(), QStringLiteral("Own name"));
    EXPECT_EQ(plain->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(field->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
}

TEST(SettingsLayout, CardColoursFollowTheAppearance)
{
    std::unique_ptr<SettingsCardView> card(makeCard({ row(QStringLiteral("A")) }));
    QPalette light;
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    // The palette given to the card decides, not the system's appearance, so both cases can run on
    // any machine.
    card->setPalette(light);
    // Light windows get a thin layer of black, 3.5 % here; dark ones get white at 5 % below.
    EXPECT_EQ(card->fillColor(), QColor::fromRgbF(0, 0, 0, 0.035f));
    EXPECT_EQ(card->borderColor(), QColor::fromRgbF(0, 0, 0, 0.07f));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    card->setPalette(dark);
    EXPECT_EQ(card->fillColor(), QColor::fromRgbF(1, 1, 1, 0.05f));
    EXPECT_EQ(settingsSeparatorColor(dark), QColor::fromRgbF(1, 1, 1, 0.09f));
}

TEST(SettingsLayout, SidebarIconsFallBackToTheGearForUnknownSymbols)
{
    // Makes sure first that the name really is unknown; otherwise the fallback below would not be
    // tested.
    EXPECT_FALSE(SystemSymbols::symbolImage(QStringLiteral("no.such.symbol"), Qt::white, 11));
    const QImage unknown = makeSidebarIcon(QStringLiteral("no.such.symbol"), Qt::blue).toImage();
    // Pure blue has no red of its own, so the last check can use red to measure how much the top
    // is lightened.
    const QImage gear = makeSidebarIcon(QStringLiteral("gearshape.fill"), Qt::blue).toImage();
    const QImage info = makeSidebarIcon(QStringLiteral("info"), Qt::blue).toImage();
    EXPECT_EQ(unknown.size(), QSize(22, 22));
    EXPECT_EQ(unknown, gear);
    // Without this, the equality above would also hold if each symbol were drawn as a gear.
    EXPECT_NE(info, gear);
    // The gradient runs from the tint lightened by 18 % at the top to the tint itself at the bottom.
    EXPECT_GT(QColor(gear.pixel(11, 1)).red(), QColor(gear.pixel(11, 20)).red());
}

} // namespace
