/*
 * Fills its one-point height with the separator colour, looked up in the current palette at each
 * paint, so a palette change needs no more than the repaint that changeEvent() requests.
 */
#include "settings/ui/SettingsSeparatorView.h"

#include "settings/ui/SettingsLayout.h"

#include <QEvent>
#include <QPainter>

SettingsSeparatorView::SettingsSeparatorView(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QColor SettingsSeparatorView::color() const
{
    return SettingsLayout::settingsSeparatorColor(palette());
}

void SettingsSeparatorView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), color());
}

void SettingsSeparatorView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        update();
    QWidget::changeEvent(event);
}
