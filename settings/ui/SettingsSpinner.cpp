/*
 * Draws eight fading spokes and advances them by one spoke, 45 degrees, every 80 ms while the
 * timer runs, which makes a full turn in 640 ms. Starting and stopping switch the timer and the
 * visibility together.
 */
#include "settings/ui/SettingsSpinner.h"

#include <QPainter>

namespace {
constexpr int spokes = 8;
}

SettingsSpinner::SettingsSpinner(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(sizeHint());
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % spokes;
        update();
    });
    hide();
}

void SettingsSpinner::startAnimation()
{
    m_timer.start();
    show();
}

void SettingsSpinner::stopAnimation()
{
    m_timer.stop();
    hide();
}

void SettingsSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal r = qMin(width(), height()) / 2.0;
    QColor color = palette().color(QPalette::WindowText);
    for (int i = 0; i < spokes; ++i) {
        // Adding spokes keeps the remainder from going negative. At m_step 0, spoke 0 has opacity
        // 0.15 and spoke 7 has 1.0; at m_step 1, spoke 0 is the full one, so the bright end moves
        // clockwise.
        color.setAlphaF(0.15 + 0.85 * ((i - m_step + spokes) % spokes) / qreal(spokes - 1));
        painter.setPen(QPen(color, r * 0.22, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        painter.rotate(360.0 / spokes);
    }
}
