#pragma once

#include "app/EngineGroup.h"
#include "control/EngineError.h"

#include <QLabel>
#include <QPointer>
#include <QTreeView>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class EngineModel;
class EngineMenuItem;
class EngineOutlineCell;
class EngineOutlineModel;
class QAbstractButton;
class QMenu;
struct Notification;

// The server list: the groups "Services" (the service list, in list order), "Unmanaged" (orphaned data folders)
// and "Homebrew", each row drawn from the record and from the server's lock files every time the list redraws.
// Both applications host it; it assumes no main window. Main thread only.
class EngineOutline : public QTreeView {
    Q_OBJECT

public:
    using EngineList = std::vector<std::shared_ptr<EngineModel>>;

    explicit EngineOutline(QWidget* parent = nullptr);
    ~EngineOutline() override;

    // The label telling that there are no servers; handed in by the hosting view, may stay unset.
    QPointer<QLabel> noServiceLabel;
    // The groups shown, in display order; rebuilt by each load.
    std::vector<EngineGroup*> groups;
    EngineGroup& localEngine() { return m_localEngine; }
    EngineGroup& brewEngine() { return m_brewEngine; }
    EngineGroup& unmanagedEngine() { return m_unmanagedEngine; }

    static constexpr int groupRowHeight = 30;
    static constexpr int serverRowHeight = 40;

    // ---- Loading and drawing ----
    void loadData();
    // Adds the group unless that very group is shown already.
    void group(EngineGroup* engineGroup);
    void applyHomebrewList(EngineList rows);
    void queryLiveStatuses();
    void applyLiveStatuses(const std::vector<std::pair<std::shared_ptr<EngineModel>, QString>>& statuses);
    // Redraws every row (rebuilding the rows when the groups' entries changed).
    void reloadData();
    void reloadAndFocus();
    // The cell of a record's row, while it is shown.
    EngineOutlineCell* cellFor(const EngineModel* record) const;
    // The record of the row that was clicked, else of the selected row; nothing for a group row or no row.
    std::shared_ptr<EngineModel> clickedEngine() const;
    EngineGroup* groupOf(const QModelIndex& index) const;
    std::shared_ptr<EngineModel> recordOf(const QModelIndex& index) const;
    QModelIndex indexOf(const EngineModel* record) const;

    // ---- Notifications (each hops to the main queue) ----
    void updateEngine(const Notification& notification);
    void engineDataChanged(const Notification& notification);
    void engineStatusChanged(const Notification& notification);
    void applyStatusNotification(const QVariantMap& userInfo);
    // Whether a notification's object names this very application.
    static bool isOwnNotification(const Notification& notification);

    // ---- Drag and drop ----
    // Where a drop lands: a group (nothing for the root) and a child index, -1 for "onto the row".
    struct DropTarget {
        EngineGroup* parent = nullptr;
        int childIndex = -1;
        bool operator==(const DropTarget&) const = default;
    };
    // The rows around the pointer as the view lays them out; pure, so that tests can walk the cases.
    enum class RowKind { none, group, server };
    struct RowAtPointer {
        RowKind kind = RowKind::none;
        EngineGroup* group = nullptr; // the group row itself, or the server row's group
        int row = 0; // the group's place among the groups, or the server's place in its group
        bool expanded = false; // of a group row
        int top = 0;
        int height = 0;
    };
    static DropTarget dropTargetFor(const RowAtPointer& row, int pointerY, int groupCount);
    static bool validateDrop(const DropTarget& target) { return target.childIndex >= 0; }
    bool acceptDrop(const QString& text, bool hasText, const DropTarget& target);
    // The id a drag of the row writes: the record's id, "" for a group row.
    QString pasteboardTextFor(const QModelIndex& index) const;
    void startDrag(EngineOutlineCell* cell);

    // ---- Actions ----
    void startStopEngine(QAbstractButton* sender);
    void doubleClickCell();
    void openSelected();
    void openEngine(QAbstractButton* sender);
    void openInQuillmark(EngineMenuItem* item);
    void exportEnviromentVariables(EngineMenuItem* item);
    void copyConnectionURL(EngineMenuItem* item = nullptr);
    void copyEnvironmentVariables(EngineMenuItem* item = nullptr);
    void editEngine();
    void deleteEngine();
    void showDatabaseFiles();
    void showEngineFiles();
    void showRecoverDialog(const std::shared_ptr<EngineModel>& record);

    void startEngine(const std::shared_ptr<EngineModel>& record, EngineOutlineCell* cell, QAbstractButton* button);
    void stopEngine(const std::shared_ptr<EngineModel>& record, EngineOutlineCell* cell, QAbstractButton* button);
    void showStartResult(bool changePending, const std::shared_ptr<EngineModel>& record, EngineError result);
    void showStopResult(const std::shared_ptr<EngineModel>& record, EngineError result);
    void applyHomebrewResult(const std::shared_ptr<EngineModel>& record, EngineOutlineCell* cell, const QString& status,
        const QString& title, const QString& image);
    // Installs the record's binaries with progress in the row, then runs the action.
    void installThen(const std::shared_ptr<EngineModel>& record, EngineOutlineCell* cell, QAbstractButton* button,
        std::function<void()> action);

    // The action menu of a started server's row button.
    QMenu* actionMenuFor(const std::shared_ptr<EngineModel>& record);
    // The list's own menu for the row at the point (viewport coordinates); nothing where no menu is shown.
    QMenu* contextMenuAt(const QPoint& position);
    // The alert texts of a start's result; nothing for results without an alert.
    static std::optional<std::pair<QString, QString>> startResultAlert(const EngineModel& record, EngineError result);
    // The confirmation text of a deletion.
    static QString deleteConfirmationText(const EngineModel& record, bool operationRunning);

    // Called by a cell when it is pressed, so that the clicked row is known for its actions.
    void setClickedRecord(const std::shared_ptr<EngineModel>& record);

    // What the actions call, replaceable by tests. An empty entry means the real operation.
    struct Hooks {
        std::function<EngineError(const EngineModel&)> guardedStart;
        std::function<EngineError(const EngineModel&)> guardedStop;
        std::function<QString(const EngineModel&)> liveStatus;
        std::function<void(
            const std::shared_ptr<EngineModel>&, std::function<void(int)>, std::function<void(bool, const QString&)>)>
            installEngineBinaries;
        std::function<void()> beep;
        std::function<void(const QString& path)> reveal;
        // Opens the settings window of an own server.
        std::function<void(const std::shared_ptr<EngineModel>&)> openSettingsWindow;
    };
    static Hooks& hooks();

signals:
    // After every reload of the rows (tests and the hosting views wait on it).
    void reloaded();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void applyRow(EngineOutlineCell* cell);
    void rebuildRows();
    DropTarget dropTargetAt(const QPoint& position) const;
    using FlowEnd = void (*)(EngineOutline*, const std::shared_ptr<EngineModel>&, EngineError, bool changePending);
    // Runs a guarded start or stop of the record on the user-initiated pool and ends on the main queue.
    void runFlow(
        const std::shared_ptr<EngineModel>& record, std::function<EngineError(const EngineModel&)> flow, FlowEnd end);
    void alert(const QString& title, const QString& text);
    void beep();
    void runTerminal(const EngineModel& record);
    void openClient(const EngineModel& record);
    bool isListed(const EngineModel* record) const;
    // The row's record now: the same object, else the listed one with its id, else the given one.
    std::shared_ptr<EngineModel> currentRecord(const std::shared_ptr<EngineModel>& record) const;
    void startCurrent(const std::shared_ptr<EngineModel>& record);

    EngineGroup m_localEngine { QStringLiteral("Services") };
    EngineGroup m_brewEngine { QStringLiteral("Homebrew") };
    EngineGroup m_unmanagedEngine { QStringLiteral("Unmanaged") };
    EngineOutlineModel* m_model;
    std::weak_ptr<EngineModel> m_clicked;
    quint64 m_updateObserver = 0;
    quint64 m_statusObserver = 0;
    quint64 m_dataObserver = 0;
};
