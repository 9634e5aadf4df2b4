#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <functional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;
class SettingsCardView;

// The builders every settings page is drawn with: a page is a column of sections, a section an optional title,
// a card of rows and an optional footer, a row a label with an optional description and a control. Sizes are
// in logical pixels, one per point.
namespace SettingsLayout {

// Dark when the palette's window colour is dark (Qt 6.4 has no colour-scheme hint).
bool isDarkAppearance(const QPalette& palette);
QColor settingsCardFillColor(const QPalette& palette);
QColor settingsCardBorderColor(const QPalette& palette);
QColor settingsSeparatorColor(const QPalette& palette);
QColor secondaryLabelColor(const QPalette& palette);
QColor systemRedColor();
QColor systemGreenColor();
QColor systemOrangeColor();

// Controls that keep their own width (a field or button given a fixed width of 200); the row builder leaves
// their sizing alone.
void addSelfSizedControl(QWidget* control);
bool isSelfSizedControl(const QWidget* control);

QFont systemFont(int pointSize, QFont::Weight weight = QFont::Normal);
void setTextColor(QWidget* label, const QColor& color);

void addFullWidth(QBoxLayout* stack, QWidget* view);
QLabel* makeSectionTitle(const QString& text);
QLabel* makeSecondaryLabel(const QString& text);
QLabel* makeWrappingLabel(const QString& text);
QWidget* makeInsetView(QWidget* view);
// Rows listed in joined continue the row above them (no separator, no top inset).
SettingsCardView* makeCard(const QList<QWidget*>& rows, const QList<QWidget*>& joined = {});
QWidget* makeSection(
    const QString& title, const QList<QWidget*>& rows, const QString& footer = {}, const QList<QWidget*>& joined = {});
QWidget* makeSettingRow(QLabel* label, QWidget* description, QWidget* control);
QPushButton* makeButton(const QString& title, std::function<void()> action);
// Gives a popup window the line around it that a popover has.
void stylePopover(QWidget* popover);
// Shows a popup window above the anchor (below it when there is no room), centred on it, on the anchor's screen.
void showPopoverAbove(QWidget* popover, QWidget* anchor);
QPixmap makeSidebarIcon(const QString& symbolName, const QColor& color, qreal devicePixelRatio = 1);

} // namespace SettingsLayout
