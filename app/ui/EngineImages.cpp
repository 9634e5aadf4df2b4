/*
 * Supplies the icons, from a PNG where there is one and otherwise painted in code. A logo is
 * looked for in the cache, then in the resources folder, and is drawn as a badge last; the outcome
 * is cached by name, so a file added later is not seen while the program runs. The network picture
 * and the dots are function statics, painted on first use. The cache has no lock, which is why
 * calls must stay on one thread.
 */
#include "app/ui/EngineImages.h"

#include "platform/paths/Paths.h"

#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPixmap>

namespace {

struct Badge {
    const char* name;
    QColor colour;
    const char* letters;
};

// A name that is not in this table gets a grey badge with its own first two letters.
const Badge badges[] = {
    { "postgresqlLogo", QColor(51, 103, 145), "Pg" },
    { "mysqlLogo", QColor(0, 117, 143), "My" },
    { "mariadbLogo", QColor(192, 118, 94), "Ma" },
    { "redisLogo", QColor(216, 44, 32), "Re" },
    { "mongodbLogo", QColor(77, 179, 61), "Mo" },
    { "elasticsearchLogo", QColor(254, 197, 20), "El" },
};

constexpr int imageSize = 64;

QPixmap drawBadge(const QColor& colour, const QString& letters)
{
    QPixmap pixmap(imageSize, imageSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(2, 2, imageSize - 4, imageSize - 4), 14, 14);
    QFont font = painter.font();
    font.setBold(true);
    // In whole numbers: 64 * 2 / 5 gives letters of 25 pixels.
    font.setPixelSize(imageSize * 2 / 5);
    painter.setFont(font);
    // Dark letters are for light badges only. Lightness is the mean of the strongest and the
    // weakest channel, so the Elasticsearch yellow, (254 + 20) / 2 = 137, still gets white ones.
    painter.setPen(colour.lightness() > 160 ? QColor(40, 40, 40) : Qt::white);
    painter.drawText(QRect(0, 0, imageSize, imageSize), Qt::AlignCenter, letters);
    return pixmap;
}

QPixmap drawDot(const QColor& colour)
{
    QPixmap pixmap(imageSize / 2, imageSize / 2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour.darker(130), 1.5));
    painter.setBrush(colour);
    // A circle of 24 pixels in a picture of 32; the margin of 4 leaves room for the outline.
    painter.drawEllipse(QRectF(4, 4, imageSize / 2 - 8, imageSize / 2 - 8));
    return pixmap;
}

QPixmap drawNetwork()
{
    QPixmap pixmap(imageSize, imageSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor blue(0, 122, 255);
    painter.setPen(QPen(blue, 4));
    painter.setBrush(Qt::NoBrush);
    const QPointF centre(imageSize / 2.0, imageSize / 2.0);
    painter.drawEllipse(centre, 26, 26);
    painter.setBrush(blue);
    painter.setPen(Qt::NoPen);
    for (const QPointF& p : { QPointF(32, 16), QPointF(18, 42), QPointF(46, 42) })
        painter.drawEllipse(p, 6, 6);
    painter.setPen(QPen(blue, 3));
    // The lines join the centres of the three dots above, so a dot that moves needs its lines
    // moved too.
    painter.drawLine(QPointF(32, 16), QPointF(18, 42));
    painter.drawLine(QPointF(32, 16), QPointF(46, 42));
    painter.drawLine(QPointF(18, 42), QPointF(46, 42));
    return pixmap;
}

QHash<QString, QIcon>& cache()
{
    // Made at the first call and not at program load, when no application object exists yet.
    static QHash<QString, QIcon> icons;
    return icons;
}

} // namespace

QIcon EngineImages::logo(const QString& name)
{
    auto it = cache().constFind(name);
    if (it != cache().constEnd())
        return *it;
    QIcon icon;
    const QString file = Paths::resourcesFolder() + QLatin1Char('/') + name + QStringLiteral(".png");
    if (QFileInfo(file).isFile())
        icon = QIcon(file);
    if (icon.isNull()) {
        QColor colour(128, 128, 128);
        QString letters = name.left(2);
        for (const Badge& badge : badges) {
            if (name == QLatin1String(badge.name)) {
                colour = badge.colour;
                letters = QString::fromLatin1(badge.letters);
            }
        }
        icon = QIcon(drawBadge(colour, letters));
    }
    cache().insert(name, icon);
    return icon;
}

QIcon EngineImages::homebrew()
{
    static const QIcon icon(drawNetwork());
    return icon;
}

QIcon EngineImages::status(const QString& name)
{
    // The first call paints all three dots, whichever name it asks for.
    static const QIcon green(drawDot(systemGreen()));
    static const QIcon yellow(drawDot(QColor(255, 204, 0)));
    static const QIcon red(drawDot(QColor(255, 59, 48)));
    if (name == QLatin1String(available))
        return green;
    if (name == QLatin1String(partiallyAvailable))
        return yellow;
    // Any name other than the two above gets the red dot, not only the unavailable one.
    return red;
}
