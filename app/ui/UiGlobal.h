#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

class WindowController;

// The widgets side of the application-wide statics: the open-window registry, the main window, and helpers that
// need Qt Gui. Main thread only.
class UiGlobal {
public:
    static std::vector<QPointer<WindowController>>& windows();
    static QPointer<QWidget>& mainWindow();
    // True in the menu-bar helper, where closing the last engine window never brings a main window back.
    static bool& isMenuBarHelper();

    // Opens the text in the desktop's handler when it forms a URL with a scheme; otherwise does nothing.
    static void openURL(const QString& text);
    // Scaled to fit: the longer side decides the scale (computed in single precision, truncated).
    static QImage resizeImage(const QImage& image, int width, int height);
    static void setEnabledRecursively(QWidget* view, bool enabled);
};
