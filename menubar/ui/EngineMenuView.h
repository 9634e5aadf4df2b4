#pragma once

#include <QPointer>
#include <QWidget>

class EngineOutline;
class EngineScrollView;
class QLabel;
class QMenu;
class QToolButton;

// The popover's content: the same server list as the main window, a label when there is no server, the button
// that announces an update of the main application, and the controls that send the helper's actions.
class EngineMenuView : public QWidget {
    Q_OBJECT

public:
    explicit EngineMenuView(QWidget* parent = nullptr);
    ~EngineMenuView() override;

    QPointer<QWidget> placeholderView;
    QPointer<QLabel> noServiceLabel;
    QPointer<QToolButton> updateButton;
    EngineScrollView* engineScrollViewController = nullptr;
    // The menu behind the settings button: the helper fills it.
    QMenu* settingsMenu() const { return m_settingsMenu; }

    EngineOutline* engineOutline() const;
    // Shown unless "Services" or "Unmanaged" holds a server; Homebrew services do not count.
    void updateNoServiceLabel();
    void updateAvailabilityChanged();

signals:
    void openOrvane();
    void addPressed(QWidget* sender);
    void refreshPressed();
    void settingsPressed(QWidget* sender);
    void updatePressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void viewDidLoad();

    QMenu* m_settingsMenu = nullptr;
    quint64 m_availabilityToken = 0;
    bool m_labelQueued = false;
};
