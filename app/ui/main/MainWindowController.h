#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>

class EngineScrollView;
class QAction;
class QLabel;
class QMenu;
class QToolButton;

// The main window: the server list under a toolbar with the add-server menu, the update button (shown while a
// newer release is known), and commands to reload the list, open Settings and open the issue page. Made once per
// launch and kept; closing it only hides it.
class MainWindowController : public QMainWindow {
    Q_OBJECT

public:
    static constexpr const char* autosaveName = "Orvane.MainWindow";
    // Seconds until the list is loaded the second time; tests shorten it.
    static double& secondLoadDelay();

    explicit MainWindowController(QWidget* parent = nullptr);
    ~MainWindowController() override;

    QPointer<QLabel> noServiceLabel;
    QWidget* mainView = nullptr;
    QAction* updateToolbarItem = nullptr;
    QToolButton* updateButton = nullptr;
    EngineScrollView* engineScrollViewController = nullptr;
    QMenu* addMenu = nullptr;

    virtual void buildAddMenu();
    virtual void refreshUpdateItem();

    // What the update button asks for: the application's interactive update check.
    std::function<void()> checkForUpdate;

public slots:
    void onButtonPressed(QWidget* sender);
    void handleMenuItemSelected(QAction* item);
    void refreshEngines();
    void onClickGithub();
    void openSettings();
    void updateAvailabilityChanged();

public:
    // Opens a new engine window for an add-menu tag (1 PostgreSQL, 2 MySQL, 3 Redis, 4 MariaDB, 5 MongoDB,
    // 6 Elasticsearch); any other tag does nothing. Answers the window opened.
    static QWidget* openEngineWindow(int tag);

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void windowDidLoad();
    void saveFrame();

    quint64 m_availabilityToken = 0;
    bool m_restored = false;
};
