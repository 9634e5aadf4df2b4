/*
 * Holds application-wide widget state in function-local statics, created on first use and handed
 * out by reference so callers can change them, next to stateless helpers for links, images and
 * enabling. The QPointers turn null when their object is destroyed, but a registry entry stays in
 * the vector, so readers must check each one.
 */
#include "app/ui/UiGlobal.h"

#include "app/ui/WindowController.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QUrl>

std::vector<QPointer<WindowController>>& UiGlobal::windows()
{
    static std::vector<QPointer<WindowController>> registry;
    return registry;
}

QPointer<QWidget>& UiGlobal::mainWindow()
{
    static QPointer<QWidget> window;
    return window;
}

bool& UiGlobal::isMenuBarHelper()
{
    static bool helper = false;
    return helper;
}

void UiGlobal::openURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    QDesktopServices::openUrl(url);
}

QImage UiGlobal::resizeImage(const QImage& image, int width, int height)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return image;
    // A 400 by 200 image asked to fit 100 by 100 takes 100 / 400 = 0.25 and becomes 100 by 50. A
    // square image uses the height.
    const float scale = image.width() > image.height() ? static_cast<float>(width) / static_cast<float>(image.width())
                                                       : static_cast<float>(height) / static_cast<float>(image.height());
    const int w = static_cast<int>(static_cast<float>(image.width()) * scale);
    const int h = static_cast<int>(static_cast<float>(image.height()) * scale);
    return image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void UiGlobal::setEnabledRecursively(QWidget* view, bool enabled)
{
    if (!view)
        return;
    // Only controls change their own state; containers stay enabled so their children decide for themselves.
    if (qobject_cast<QAbstractButton*>(view) || view->focusPolicy() != Qt::NoFocus)
        view->setEnabled(enabled);
    // Children include layouts and other plain objects, hence the cast.
    for (QObject* child : view->children()) {
        if (auto* w = qobject_cast<QWidget*>(child))
            setEnabledRecursively(w, enabled);
    }
}
