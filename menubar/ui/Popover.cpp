/*
 * Holds one content widget and places itself beside an anchor rectangle each time it is shown.
 */
#include "menubar/ui/Popover.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

Popover::Popover(QWidget* parent) : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("popover"));
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
}

void Popover::setContentViewController(QWidget* content)
{
    // The old content is deleted from the event loop, not at once, so it may be replaced from
    // within one of its own signal handlers.
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    if (content)
        layout()->addWidget(content);
}

void Popover::show(const QRect& anchor)
{
    adjustSize();
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, width(), height());
    const QSize size = sizeHint().expandedTo(minimumSizeHint());
    QPoint at(anchor.center().x() - size.width() / 2, anchor.bottom() + 4);
    // A valid anchor in the lower half of the screen gets the panel above it, with the same gap of
    // 4.
    if (anchor.isValid() && anchor.center().y() > area.center().y())
        at.setY(anchor.top() - 4 - size.height());
    // Without a usable anchor the panel goes to the top right corner of the available area.
    if (!anchor.isValid())
        at = QPoint(area.right() - size.width(), area.top());
    // With an area from 0 to 1919, a 420 wide panel centred on 1900 would start at 1690 and is
    // moved to 1499. The inner max keeps the upper bound from falling below the lower one when the
    // panel is larger than the screen, which std::clamp does not allow.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    resize(size);
    move(at);
    QFrame::show();
    raise();
    activateWindow();
}
