#pragma once

#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <initializer_list>

// An icon painted in code at each of the given square sizes, so that it reads the same on every desktop theme.
class DrawnIcon {
public:
    template <typename Draw> static QIcon make(std::initializer_list<int> sizes, Draw&& draw)
    {
        QIcon icon;
        for (const int size : sizes) {
            QPixmap pixmap(size, size);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            draw(painter, size);
            painter.end();
            icon.addPixmap(pixmap);
        }
        return icon;
    }
};
