/*
 * Draws small glyphs from vector strokes and fills and returns them as pixmaps. symbolImage()
 * finds the drawing function for a name in table(), prepares a transparent pixmap with a painter
 * on it, and calls the function with the colour and side length. The drawing functions share one
 * convention: coordinates are fractions of s within a square from 0 to s, so a glyph keeps its
 * proportions at any size. Each sets the pen and brush it needs and relies on none set earlier.
 */
#include "app/ui/SystemSymbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <functional>
#include <map>

namespace SystemSymbols {

namespace {

using Draw = std::function<void(QPainter&, const QColor&, qreal size)>;

void checkmarkCircle(QPainter& p, const QColor& color, qreal s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, s, s));
    QPainterPath check;
    check.moveTo(s * 0.28, s * 0.52);
    check.lineTo(s * 0.44, s * 0.68);
    check.lineTo(s * 0.73, s * 0.34);
    p.setPen(QPen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
}

void warningTriangle(QPainter& p, const QColor& color, qreal s)
{
    QPainterPath triangle;
    triangle.moveTo(s * 0.5, s * 0.06);
    triangle.lineTo(s * 0.97, s * 0.92);
    triangle.lineTo(s * 0.03, s * 0.92);
    triangle.closeSubpath();
    // Stroking the outline in the fill colour rounds the corners and adds half the pen width, 0.03
    // s, outside the path: the base from 0.03 to 0.97 ends up spanning 0 to 1.
    p.setPen(QPen(color, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(color);
    p.drawPath(triangle);
    p.setPen(QPen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.62));
    p.drawPoint(QPointF(s * 0.5, s * 0.78));
}

void gear(QPainter& p, const QColor& color, qreal s)
{
    QPainterPath path;
    const QPointF c(s / 2, s / 2);
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i) {
        // Even steps are tooth tips at 0.5 s, odd steps valleys at 0.38 s. Steps lie 22.5 degrees
        // apart and reach 0.35 of a step to either side, so the first tip runs from -7.875 to
        // 7.875 degrees and the next valley starts at 14.625; the line between them is the tooth's
        // flank.
        const qreal r = (i % 2 == 0) ? s * 0.5 : s * 0.38;
        const qreal a0 = (i - 0.35) * M_PI / teeth;
        const qreal a1 = (i + 0.35) * M_PI / teeth;
        const QPointF p0 = c + QPointF(r * qCos(a0), r * qSin(a0));
        const QPointF p1 = c + QPointF(r * qCos(a1), r * qSin(a1));
        if (i == 0)
            path.moveTo(p0);
        else
            path.lineTo(p0);
        path.lineTo(p1);
    }
    path.closeSubpath();
    path.addEllipse(c, s * 0.16, s * 0.16);
    // Under the odd-even rule the hub circle inside the outline becomes a hole, so the background
    // shows through it.
    path.setFillRule(Qt::OddEvenFill);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
}

void sliders(QPainter& p, const QColor& color, qreal s)
{
    p.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    const qreal knobs[] = { 0.68, 0.3, 0.55 };
    for (int i = 0; i < 3; ++i) {
        const qreal y = s * (0.2 + 0.3 * i);
        p.drawLine(QPointF(s * 0.06, y), QPointF(s * 0.94, y));
        p.setBrush(color);
        // The pen outlines the knob too, so its visible radius is 0.1 s plus half the pen, 0.15 s.
        p.drawEllipse(QPointF(s * knobs[i], y), s * 0.1, s * 0.1);
    }
}

void cpu(QPainter& p, const QColor& color, qreal s)
{
    p.setPen(QPen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), s * 0.1, s * 0.1);
    p.setBrush(color);
    p.drawRect(QRectF(s * 0.38, s * 0.38, s * 0.24, s * 0.24));
    for (qreal t : { 0.35, 0.5, 0.65 }) {
        p.drawLine(QPointF(s * t, s * 0.04), QPointF(s * t, s * 0.2));
        p.drawLine(QPointF(s * t, s * 0.8), QPointF(s * t, s * 0.96));
        p.drawLine(QPointF(s * 0.04, s * t), QPointF(s * 0.2, s * t));
        p.drawLine(QPointF(s * 0.8, s * t), QPointF(s * 0.96, s * t));
    }
}

void info(QPainter& p, const QColor& color, qreal s)
{
    p.setPen(QPen(color, s * 0.16, Qt::SolidLine, Qt::RoundCap));
    p.drawPoint(QPointF(s * 0.5, s * 0.18));
    p.drawLine(QPointF(s * 0.5, s * 0.42), QPointF(s * 0.5, s * 0.88));
    p.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.36, s * 0.42), QPointF(s * 0.5, s * 0.42));
    p.drawLine(QPointF(s * 0.34, s * 0.9), QPointF(s * 0.66, s * 0.9));
}

void squares(QPainter& p, const QColor& color, qreal s)
{
    p.setPen(QPen(color, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.08, s * 0.56, s * 0.56), s * 0.1, s * 0.1);
    p.drawRoundedRect(QRectF(s * 0.36, s * 0.36, s * 0.56, s * 0.56), s * 0.1, s * 0.1);
}

void cylinder(QPainter& p, const QColor& color, qreal s)
{
    const qreal left = s * 0.14;
    const qreal width = s * 0.72;
    const qreal lid = s * 0.2;
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath body;
    body.addRect(QRectF(left, s * 0.16, width, s * 0.68));
    // The ellipse's centre lies at 0.84 s, exactly the rectangle's bottom edge, so its lower half
    // gives the rounded base.
    body.addEllipse(QRectF(left, s * 0.74, width, lid));
    p.drawPath(body.simplified());
    // The lid and the band between the two halves, cut out of the body.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(QPen(Qt::transparent, s * 0.05));
    p.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: starting at 180
    // and sweeping 180 traces the lower half of the ellipse.
    p.drawArc(QRectF(left, s * 0.42, width, lid), 180 * 16, 180 * 16);
    // Back to normal painting, or the lid below would erase pixels instead of adding them.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setPen(Qt::NoPen);
    p.setBrush(color.lighter(130));
    p.drawEllipse(QRectF(left, s * 0.06, width, lid));
}

const std::map<QString, Draw>& table()
{
    static const std::map<QString, Draw> symbols {
        { QStringLiteral("checkmark.circle.fill"), checkmarkCircle },
        { QStringLiteral("exclamationmark.triangle.fill"), warningTriangle },
        { QStringLiteral("gearshape.fill"), gear },
        { QStringLiteral("slider.horizontal.3"), sliders },
        { QStringLiteral("cpu"), cpu },
        { QStringLiteral("info"), info },
        { QStringLiteral("square.on.square"), squares },
        { QStringLiteral("cylinder.split.1x2"), cylinder },
    };
    return symbols;
}

} // namespace

std::optional<QPixmap> symbolImage(const QString& name, const QColor& color, int pointSize, qreal devicePixelRatio)
{
    const auto found = table().find(name);
    if (found == table().end())
        return std::nullopt;
    // The pixmap is sized in device pixels while the painter works in logical units: 16 points at
    // a ratio of 2 give 32 by 32 pixels, yet the functions still draw from 0 to 16. The ratio must
    // be set before the painter is opened.
    QPixmap pixmap(QSize(pointSize, pointSize) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined, so it has to be cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    found->second(painter, color, pointSize);
    return pixmap;
}

} // namespace SystemSymbols
