/*
 * Supplies the shared building blocks of the settings pages: colours, fonts, labels, rows, cards,
 * popovers and sidebar icons. A page typically wraps its controls with makeSettingRow and passes
 * the rows to makeSection, which adds title and footer around the card from makeCard. The widgets
 * are returned without a parent, and the layout they are added to takes them over. Some calls
 * depend on order: addSelfSizedControl comes before makeSettingRow, and a popover needs its object
 * name before stylePopover.
 */
#include "settings/ui/SettingsLayout.h"

#include "settings/ui/SettingsCardView.h"
#include "settings/ui/SettingsRowContainer.h"
#include "settings/ui/SettingsSeparatorView.h"
#include "app/ui/SystemSymbols.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>

namespace SettingsLayout {

namespace {

constexpr const char* selfSizedProperty = "orvaneSelfSized";

// Lays a faint white over dark windows and a faint black over light ones, so the tint works on
// whatever window colour lies beneath. The card fill, for example, is white at 5% or black at
// 3.5%.
QColor tone(const QPalette& palette, qreal darkAlpha, qreal lightAlpha)
{
    QColor c = isDarkAppearance(palette) ? QColor(Qt::white) : QColor(Qt::black);
    c.setAlphaF(isDarkAppearance(palette) ? darkAlpha : lightAlpha);
    return c;
}

} // namespace

bool isDarkAppearance(const QPalette& palette)
{
    // Lightness runs from 0 to 255, so 128 is the middle: a window of #1e1e1e gives 30 and is
    // dark, #ececec gives 236 and is light.
    return palette.color(QPalette::Window).lightness() < 128;
}
QColor settingsCardFillColor(const QPalette& palette)
{
    return tone(palette, 0.05, 0.035);
}
QColor settingsCardBorderColor(const QPalette& palette)
{
    return tone(palette, 0.08, 0.07);
}
QColor settingsSeparatorColor(const QPalette& palette)
{
    return tone(palette, 0.09, 0.08);
}

QColor secondaryLabelColor(const QPalette& palette)
{
    QColor c = palette.color(QPalette::WindowText);
    // Sets the opacity instead of multiplying it, so a colour that has already been through here
    // doesn't fade further.
    c.setAlphaF(0.55);
    return c;
}

// The three status colours take no palette and are the same in both appearances.
QColor systemRedColor()
{
    return QColor(0xff, 0x3b, 0x30);
}
QColor systemGreenColor()
{
    return QColor(0x28, 0xa7, 0x45);
}
QColor systemOrangeColor()
{
    return QColor(0xff, 0x95, 0x00);
}

void addSelfSizedControl(QWidget* control)
{
    control->setProperty(selfSizedProperty, true);
}
bool isSelfSizedControl(const QWidget* control)
{
    return control->property(selfSizedProperty).toBool();
}

QFont systemFont(int pointSize, QFont::Weight weight)
{
    QFont font;
    // The size is applied in pixels, whatever the screen's dots per inch.
    font.setPixelSize(pointSize);
    font.setWeight(weight);
    return font;
}

void setTextColor(QWidget* label, const QColor& color)
{
    // Works on a copy of the label's palette, so the other roles stay as they were. Both text
    // roles are set because labels draw with WindowText and text-entry widgets with Text.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

void addFullWidth(QBoxLayout* stack, QWidget* view)
{
    view->setSizePolicy(QSizePolicy::Expanding, view->sizePolicy().verticalPolicy());
    stack->addWidget(view);
}

QLabel* makeSectionTitle(const QString& text)
{
    auto* label = new QLabel(text);
    label->setFont(systemFont(13, QFont::DemiBold));
    // Plain text keeps Qt from reading characters such as < as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* makeSecondaryLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setFont(systemFont(11));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setTextColor(label, secondaryLabelColor(label->palette()));
    return label;
}

QLabel* makeWrappingLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QWidget* makeInsetView(QWidget* view)
{
    auto* inset = new QWidget;
    auto* layout = new QHBoxLayout(inset);
    // The same 12 as the card's side margins, so titles and footers line up with the card's
    // content.
    layout->setContentsMargins(12, 0, 12, 0);
    layout->addWidget(view);
    return inset;
}

// Puts a separator before each row except the first and the joined ones, and shows it only between
// visible rows. With A visible, B hidden and C visible, B's separator is hidden and C's is shown,
// so one line is left between A and C. If A is hidden too, C has no visible row before it and gets
// no line.
SettingsCardView* makeCard(const QList<QWidget*>& rows, const QList<QWidget*>& joined)
{
    auto* card = new SettingsCardView;
    bool visibleRowBefore = false;
    for (int i = 0; i < rows.size(); ++i) {
        QWidget* row = rows[i];
        const bool joins = i > 0 && joined.contains(row);
        // Asks for an explicit hide, because a row that was just made isn't on screen and would
        // not count as visible.
        const bool visible = !SettingsRowContainer::isExplicitlyHidden(row);
        if (i > 0 && !joins) {
            auto* separator = new SettingsSeparatorView;
            addFullWidth(card->stack(), separator);
            separator->setHidden(!(visible && visibleRowBefore));
        }
        auto* container = new SettingsRowContainer(row, joins);
        container->setJoined(joins && visibleRowBefore);
        addFullWidth(card->stack(), container);
        if (visible)
            visibleRowBefore = true;
    }
    // Has to follow the loop, as it reads the hidden state of what was added. A card without rows
    // ends up hidden.
    card->updateHiddenFromRows();
    return card;
}

QWidget* makeSection(
    const QString& title, const QList<QWidget*>& rows, const QString& footer, const QList<QWidget*>& joined)
{
    auto* section = new QWidget;
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    if (!title.isEmpty()) {
        addFullWidth(stack, makeInsetView(makeSectionTitle(title)));
        stack->addSpacing(2); // 8 after the title in all
    }
    addFullWidth(stack, makeCard(rows, joined));
    if (!footer.isEmpty())
        addFullWidth(stack, makeInsetView(makeSecondaryLabel(footer)));
    return section;
}

QWidget* makeSettingRow(QLabel* label, QWidget* description, QWidget* control)
{
    label->setFont(systemFont(13));
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    // The texts keep their own height, centred beside the control, instead of sharing out the row's.
    auto* textColumn = new QWidget;
    auto* texts = new QVBoxLayout(textColumn);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(label);
    if (description)
        texts->addWidget(description);
    layout->addWidget(textColumn, 1, Qt::AlignVCenter);
    if (control) {
        // Keeps a control from stretching across the row, unless it was marked as managing its own
        // width.
        if (!isSelfSizedControl(control))
            control->setSizePolicy(QSizePolicy::Fixed, control->sizePolicy().verticalPolicy());
        // A switch has no text of its own, so assistive technology gets the row's label. A name
        // that was already set is kept.
        if (control->accessibleName().isEmpty())
            control->setAccessibleName(label->text());
        layout->addWidget(control, 0, Qt::AlignVCenter);
    }
    return row;
}

QPushButton* makeButton(const QString& title, std::function<void()> action)
{
    auto* button = new QPushButton(title);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Keeps Return in a dialog from pressing this button.
    button->setAutoDefault(false);
    // Without an action nothing is connected, and the caller can connect clicked itself, as
    // makeFolderRow does when its handler needs the button.
    if (action)
        QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

void stylePopover(QWidget* popover)
{
    popover->setAttribute(Qt::WA_StyledBackground);
    // The selector names this one widget, so its border isn't repeated on the labels and buttons
    // inside.
    popover->setStyleSheet(QStringLiteral("#%1 { background: palette(window); border: 1px solid palette(mid); }")
                               .arg(popover->objectName()));
}

// Centres the popover above the anchor with a gap of 4. With the anchor's top centre at (500, 300)
// and a popover of 592 by 250, it lands at (204, 46).
void showPopoverAbove(QWidget* popover, QWidget* anchor)
{
    // The position is worked out from the popover's size, so its layout has to settle first.
    popover->adjustSize();
    const QPoint top = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0));
    QPoint position(top.x() - popover->width() / 2, top.y() - popover->height() - 4);
    if (const QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        position.setX(qBound(area.left(), position.x(), area.right() - popover->width()));
        // Without enough room above, the popover goes 4 below the anchor's lower edge instead.
        if (position.y() < area.top())
            position.setY(anchor->mapToGlobal(QPoint(0, anchor->height())).y() + 4);
    }
    popover->move(position);
    popover->show();
}

QPixmap makeSidebarIcon(const QString& symbolName, const QColor& color, qreal devicePixelRatio)
{
    constexpr int side = 22;
    // At a ratio of 2 the pixmap has 44 by 44 pixels. Setting the ratio before the painter opens
    // lets the drawing below use the logical 22 by 22.
    QPixmap icon(QSize(side, side) * devicePixelRatio);
    icon.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's content is undefined, and the corners outside the rounded shape are never
    // painted.
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, side);
    // Moves each channel 18% of the way to white for the upper edge: 0.5 becomes 0.59.
    const QColor top = QColor::fromRgbF(color.redF() + (1 - color.redF()) * 0.18,
        color.greenF() + (1 - color.greenF()) * 0.18, color.blueF() + (1 - color.blueF()) * 0.18);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, color);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, side, side), 6, 6);
    painter.fillPath(rounded, gradient);
    // A name without an image gets the gear instead.
    const auto symbol = SystemSymbols::symbolImage(symbolName, Qt::white, 11, devicePixelRatio)
                            .value_or(*SystemSymbols::symbolImage(
                                QStringLiteral("gearshape.fill"), Qt::white, 11, devicePixelRatio));
    // Centres the 11-wide symbol, 5.5 in from the left and the top.
    painter.drawPixmap(QPointF((side - 11) / 2.0, (side - 11) / 2.0), symbol);
    return icon;
}

} // namespace SettingsLayout
