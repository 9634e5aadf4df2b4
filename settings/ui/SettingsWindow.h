#pragma once

#include "settings/SettingsPane.h"

#include <QTimer>
#include <QWidget>

#include <optional>

class QListWidget;
class QSplitter;
class QVBoxLayout;
class SettingAboutController;
class SettingGeneralController;
class SettingMCPController;
class SettingsPageController;

// The Settings window: a sidebar of the General, MCP and About panes and the selected pane's page beside it.
// Pages are built when first shown and live as long as the window; closing only hides it. Its frame and the
// sidebar's width are kept under the names "SettingsSidebarWindow" and "SettingsSidebarSplit".
class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* frameAutosaveName = "SettingsSidebarWindow";
    static constexpr const char* splitAutosaveName = "SettingsSidebarSplit";

    // The process's window, made on first use and kept until the application quits.
    static SettingsWindow& shared();
    // The shared window when it has been made, else nothing (reopening the application brings it back only then).
    static SettingsWindow* sharedIfMade();
    // Selects the pane when one is given, then shows the shared window in front (the window's show(pane:); the
    // name keeps clear of QWidget::show).
    static void showShared(std::optional<SettingsPane> pane = std::nullopt);

    explicit SettingsWindow(QWidget* parent = nullptr);
    ~SettingsWindow() override;

    void select(SettingsPane pane);
    void showInFront();
    const std::optional<SettingsPane>& currentPane() const { return m_currentPane; }
    SettingsPageController* page(SettingsPane pane) const;
    QListWidget* sidebar() const { return m_sidebar; }
    QSplitter* splitter() const { return m_splitter; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void restoreState();
    void saveFrame();

    SettingGeneralController* m_generalController;
    SettingMCPController* m_mcpController;
    SettingAboutController* m_aboutController;
    QListWidget* m_sidebar;
    QWidget* m_detail;
    QVBoxLayout* m_detailLayout;
    QSplitter* m_splitter;
    std::optional<SettingsPane> m_currentPane;
    QTimer m_saveFrameTimer;
    bool m_restoring = true;
};
