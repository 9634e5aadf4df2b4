/*
 * Draws a section's rounded card and hides it when no row in it is left to show. Colours come from
 * the palette at each paint, so nothing has to be kept in step with the appearance.
 */
#include "settings/ui/SettingsCardView.h"

#include "settings/ui/SettingsLayout.h"
#include "settings/ui/SettingsRowContainer.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

SettingsCardView::SettingsCardView(QWidget* parent)
    : QFrame(parent)
    , m_stack(new QVBoxLayout(this))
{
    m_stack->setContentsMargins(12, 2, 12, 2);
    m_stack->setSpacing(0);
}

QColor SettingsCardView::fillColor() const
{
    return SettingsLayout::settingsCardFillColor(palette());
}
QColor SettingsCardView::borderColor() const
{
    return SettingsLayout::settingsCardBorderColor(palette());
}

void SettingsCardView::updateHiddenFromRows()
{
    bool allHidden = true;
    for (int i = 0; i < m_stack->count(); ++i) {
        // isHidden() reports an explicit hide only; isVisible() would also be false for rows whose
        // card isn't on screen yet. An empty stack counts as hidden.
        if (QWidget* w = m_stack->itemAt(i)->widget(); w && !w->isHidden())
            allHidden = false;
    }
    // Showing a card that has no parent yet would open it as a window of its own.
    if (allHidden != SettingsRowContainer::isExplicitlyHidden(this))
        setHidden(allHidden);
}

void SettingsCardView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side centres the 1-wide pen on whole pixels, which keeps the
    // straight edges sharp.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(borderColor(), 1));
    painter.setBrush(fillColor());
    painter.drawRoundedRect(r, 12, 12);
}

void SettingsCardView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        update();
    QFrame::changeEvent(event);
}
