#pragma once

#include <QCloseEvent>
#include <QString>
#include <QWidget>

// Base of every engine window: a top-level window that lives in the open-window registry while open, is deleted
// when closed, keeps its frame under its class name, and brings the main window back when the user closes the
// last engine window.
class WindowController : public QWidget {
    Q_OBJECT

public:
    // Makes a controller of the given class, registers it and restores its saved frame. The window is shown by
    // the caller.
    template <typename T, typename... Args>
    static T* instantiate(Args&&... args)
    {
        auto* controller = new T(std::forward<Args>(args)...);
        controller->registerOpened();
        return controller;
    }

    // "Orvane.<ClassName>": the name the frame is saved under and the layout name's source.
    QString autosaveName() const;
    void removeFromOpenWindows();
    // Closing by code (after saving, say) never shows the main window.
    void closeWindow();

protected:
    explicit WindowController(QWidget* parent = nullptr);
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void registerOpened();
    void saveFrame();
    bool m_closingByCode = false;
    bool m_restored = false;
};
