/*
 * Keeps a window in the registry while it is open and stores its geometry in the user defaults as
 * four numbers. Registration comes after construction because the class name that keys the frame
 * is only the derived one once the derived object exists. From then on moves and resizes of the
 * visible window save the frame, and closing saves it once more before the window leaves the
 * registry.
 */
#include "app/ui/WindowController.h"

#include "app/ui/UiGlobal.h"
#include "platform/prefs/UserDefaults.h"

#include <QMoveEvent>
#include <QResizeEvent>

#include <algorithm>

WindowController::WindowController(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setAttribute(Qt::WA_DeleteOnClose);
}

QString WindowController::autosaveName() const
{
    return QStringLiteral("Orvane.") + QString::fromLatin1(metaObject()->className());
}

void WindowController::registerOpened()
{
    setObjectName(QString::fromLatin1(metaObject()->className()));
    UiGlobal::windows().emplace_back(this);
    const QVariant frame = UserDefaults::standard().value(QStringLiteral("NSWindow Frame ") + autosaveName());
    if (frame.typeId() == QMetaType::QString) {
        const QStringList parts = frame.toString().split(QLatin1Char(' '));
        // "40 60 800 500" splits into four parts and gives x 40, y 60, width 800 and height 500.
        if (parts.size() == 4) {
            setGeometry(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
        }
    }
    m_restored = true;
}

void WindowController::removeFromOpenWindows()
{
    auto& registry = UiGlobal::windows();
    // Null entries of destroyed windows go in the same pass, so they cannot keep the registry from
    // looking empty.
    registry.erase(std::remove_if(registry.begin(), registry.end(),
                                  [this](const QPointer<WindowController>& w) { return w.isNull() || w.data() == this; }),
                   registry.end());
}

void WindowController::closeWindow()
{
    m_closingByCode = true;
    close();
}

void WindowController::closeEvent(QCloseEvent* event)
{
    saveFrame();
    removeFromOpenWindows();
    // This window has to be out of the registry by now, or the emptiness test could never pass.
    if (!m_closingByCode && !UiGlobal::isMenuBarHelper() && UiGlobal::windows().empty() && UiGlobal::mainWindow())
        UiGlobal::mainWindow()->setVisible(true);
    event->accept();
}

void WindowController::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (m_restored && isVisible())
        saveFrame();
}

void WindowController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_restored && isVisible())
        saveFrame();
}

void WindowController::saveFrame()
{
    const QRect g = geometry();
    UserDefaults::standard().setValue(QStringLiteral("NSWindow Frame ") + autosaveName(),
                                      QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
}
