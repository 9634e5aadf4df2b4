/*
 * Shows the servers as a tree of up to three groups: own servers, unmanaged folders and Homebrew
 * rows. loadData lists the records with the statuses they had, then background work brings live
 * statuses and Homebrew rows. reloadData compares the groups with the model and either builds new
 * row widgets or gives the present ones their new records, and applyRow sets the look of a row.
 * Notifications lead back into these same paths, and drops reorder the own servers only. The
 * groups are members that the model refers to by pointer.
 */
#include "app/ui/EngineOutline.h"

#include "app/HomebrewService.h"
#include "app/InstallsInProgress.h"
#include "app/ui/EngineImages.h"
#include "app/ui/EngineOutlineCell.h"
#include "app/ui/EngineOutlineHeader.h"
#include "app/ui/EngineOutlineModel.h"
#include "app/ui/QuillmarkWindow.h"
#include "control/StatusText.h"
#include "control/SystemService.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Global.h"
#include "records/NotificationService.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QStyledItemDelegate>

namespace {

// Row heights by kind; the rows themselves are index widgets, so only the selection is painted here.
class RowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Relies on group indexes having a null internal pointer; a model that stored something
        // there would give group rows the server height.
        const bool group = index.isValid() && !index.internalPointer();
        return { option.rect.width(), group ? EngineOutline::groupRowHeight : EngineOutline::serverRowHeight };
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.icon = QIcon();
        const QWidget* widget = option.widget;
        // Only the item panel is drawn, underneath the row's widget; without a widget there is no
        // style to draw it with, and nothing is painted.
        QStyle* style = widget ? widget->style() : nullptr;
        if (style)
            style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);
    }
};

bool isHomebrew(const EngineModel& record)
{
    return record.type == QLatin1String(HomebrewService::typeName);
}

} // namespace

EngineOutline::Hooks& EngineOutline::hooks()
{
    // One set for the whole process. queryLiveStatuses copies its hook when a query begins, so a
    // hook set later counts from the next query on.
    static Hooks installed;
    return installed;
}

EngineOutline::EngineOutline(QWidget* parent)
    : QTreeView(parent)
    , m_model(new EngineOutlineModel(this))
{
    setObjectName(QStringLiteral("engineOutline"));
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Group and server rows differ in height; with uniform heights the view would measure one row
    // and use that for all.
    setUniformRowHeights(false);
    setItemDelegate(new RowDelegate(this));
    setModel(m_model);
    setIndentation(12);
    setExpandsOnDoubleClick(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);

    // The open state is kept in the group, because it must outlast a reset of the model;
    // rebuildRows restores it from there.
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (EngineGroup* g = m_model->groupAt(index))
            g->isExpanded = true;
    });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (EngineGroup* g = m_model->groupAt(index))
            g->isExpanded = false;
    });

    QuillmarkWindow::installAsClientMissingPresenter();

    // The centres may call from any thread; the handlers only hop to the main queue.
    const QPointer<EngineOutline> self(this);
    m_updateObserver = NotificationCenter::defaultCenter().addObserver(
        NotificationService::updateEngine, [self](const Notification& n) {
            // The guarded pointer is tested inside the queued block, so a block that runs after
            // the outline is gone does nothing.
            dispatch::main([self, n] {
                if (self)
                    self->updateEngine(n);
            });
        });
    m_statusObserver = DistributedNotificationCenter::defaultCenter().addObserver(
        NotificationService::engineStatusChanged, [self](const Notification& n) {
            dispatch::main([self, n] {
                if (self)
                    self->engineStatusChanged(n);
            });
        });
    m_dataObserver = DistributedNotificationCenter::defaultCenter().addObserver(
        NotificationService::engineDataChanged, [self](const Notification& n) {
            dispatch::main([self, n] {
                if (self)
                    self->engineDataChanged(n);
            });
        });
}

EngineOutline::~EngineOutline()
{
    // Each token goes back to the centre that issued it: the first to the one inside the process,
    // the other two to the distributed one.
    NotificationCenter::defaultCenter().removeObserver(m_updateObserver);
    DistributedNotificationCenter::defaultCenter().removeObserver(m_statusObserver);
    DistributedNotificationCenter::defaultCenter().removeObserver(m_dataObserver);
}

// ---- Loading ----

void EngineOutline::loadData()
{
    const EngineList old = m_localEngine.engines;
    EngineList fresh = FileService::loadEngines();
    Global::setEngines(fresh);
    // The status of the first old record with the same id; by hash, so a long list is not compared pairwise.
    QHash<QString, QString> carried;
    carried.reserve(qsizetype(old.size()));
    for (const auto& o : old) {
        if (!carried.contains(o->id))
            carried.insert(o->id, o->status);
    }
    // A record not seen before starts as working, which keeps its button disabled until the live
    // status arrives.
    for (const auto& record : fresh)
        record->status = carried.value(record->id, QString(StatusText::working));
    m_localEngine.engines = std::move(fresh);
    m_unmanagedEngine.engines = FileService::enginesIncludingUnmanaged();

    // The order is fixed and empty groups are left out. The Homebrew rows of an earlier load stay
    // listed until new ones arrive.
    groups.clear();
    for (EngineGroup* g : { &m_localEngine, &m_unmanagedEngine, &m_brewEngine }) {
        if (!g->engines.empty())
            groups.push_back(g);
    }
    reloadData();
    // Opens the own servers on every load, even when the user had collapsed them; the expanded
    // handler then sets the group's flag again.
    if (const QModelIndex services = m_model->indexOfGroup(&m_localEngine); services.isValid())
        expand(services);

    // Homebrew rows do not count here. With nothing else to show, the outline is hidden until
    // applyHomebrewList shows it again.
    const bool empty = m_localEngine.engines.empty() && m_unmanagedEngine.engines.empty();
    if (noServiceLabel)
        noServiceLabel->setVisible(empty);
    setVisible(!empty);

    queryLiveStatuses();
    const QPointer<EngineOutline> self(this);
    Global::runInBackground([self] {
        HomebrewService::refreshOutline([self](EngineList rows) {
            if (self)
                self->applyHomebrewList(std::move(rows));
        });
    });
}

void EngineOutline::group(EngineGroup* engineGroup)
{
    // A group goes in once, at the end, so the Homebrew group lands behind the others.
    if (std::find(groups.begin(), groups.end(), engineGroup) == groups.end())
        groups.push_back(engineGroup);
}

void EngineOutline::queryLiveStatuses()
{
    // The background work reads copies; the shared records only travel along to be matched by identity.
    std::vector<std::pair<std::shared_ptr<EngineModel>, std::shared_ptr<EngineModel>>> probes;
    for (const auto& record : m_localEngine.engines)
        probes.emplace_back(record, record->copy());
    const auto liveStatus = hooks().liveStatus;
    const QPointer<EngineOutline> self(this);
    // The probes run one after the other and come back as one batch: the rows are redrawn once,
    // but a slow probe holds back the results of the others.
    Global::runInBackground([self, probes = std::move(probes), liveStatus] {
        std::vector<std::pair<std::shared_ptr<EngineModel>, QString>> statuses;
        for (const auto& [record, copy] : probes)
            statuses.emplace_back(record, liveStatus ? liveStatus(*copy) : SystemService::liveStatus(*copy));
        dispatch::main([self, statuses = std::move(statuses)] {
            if (self)
                self->applyLiveStatuses(statuses);
        });
    });
}

void EngineOutline::applyLiveStatuses(const std::vector<std::pair<std::shared_ptr<EngineModel>, QString>>& statuses)
{
    for (const auto& [record, status] : statuses) {
        const auto& listed = m_localEngine.engines;
        // A load during the probes has put new records in the list. Results for the replaced ones
        // are dropped here, as that load has begun a query of its own.
        if (std::find(listed.begin(), listed.end(), record) != listed.end())
            record->status = status;
    }
    reloadData();
}

void EngineOutline::applyHomebrewList(EngineList rows)
{
    m_brewEngine.engines = std::move(rows);
    if (m_brewEngine.engines.empty())
        return;
    group(&m_brewEngine);
    if (noServiceLabel)
        noServiceLabel->hide();
    show();
    // Selection by row number, as the user sees the rows.
    std::vector<int> selectedRows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes()) {
        // Counts the visible rows above the selected one, open children included: with the first
        // group open, its header is row 0 and its second server row 2.
        int row = 0;
        for (QModelIndex i = indexAbove(index); i.isValid(); i = indexAbove(i))
            ++row;
        selectedRows.push_back(row);
    }
    // The reload may reset the model and make the old indexes invalid, so only the row numbers are
    // carried over it.
    reloadData();
    int visibleRows = 0;
    for (QModelIndex i = m_model->index(0, 0); i.isValid(); i = indexBelow(i))
        ++visibleRows;
    // Walks down from the first row to the remembered number. A number past the new end is
    // dropped: with 5 visible rows, 4 is the last that can be selected again.
    for (const int row : selectedRows) {
        if (row >= visibleRows)
            continue;
        QModelIndex i = m_model->index(0, 0);
        for (int n = 0; n < row && i.isValid(); ++n)
            i = indexBelow(i);
        if (i.isValid())
            selectionModel()->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    if (const QModelIndex brew = m_model->indexOfGroup(&m_brewEngine); brew.isValid())
        expand(brew);
}

// ---- Drawing ----

void EngineOutline::reloadData()
{
    // A snapshot of the listed groups with their present records, to be compared with what the
    // model holds.
    EngineOutlineModel::Shape shape;
    for (EngineGroup* g : groups)
        shape.push_back({ g, g->engines });
    if (!m_model->hasLayoutOf(shape)) {
        m_model->reset(std::move(shape));
        rebuildRows();
        emit reloaded();
        return;
    }
    // The same rows (a reload after a notification reads new records for the same servers): the row widgets
    // stay and take the new records.
    const bool sameRecords = m_model->holds(shape);
    // The same records need no replacing, yet the rows are still drawn again below, since
    // applyLiveStatuses and the Homebrew notifications change the status inside a record.
    if (!sameRecords)
        m_model->replaceRecords(std::move(shape));
    const auto& rows = m_model->shape();
    for (size_t g = 0; g < rows.size(); ++g) {
        const QModelIndex groupIndex = m_model->index(int(g), 0);
        for (size_t r = 0; r < rows[g].engines.size(); ++r) {
            auto* cell = qobject_cast<EngineOutlineCell*>(indexWidget(m_model->index(int(r), 0, groupIndex)));
            if (!cell)
                continue;
            cell->engine = rows[g].engines[r];
            applyRow(cell);
        }
    }
    // Sent on both paths, and only after the row widgets carry their new records.
    emit reloaded();
}

void EngineOutline::reloadAndFocus()
{
    loadData();
    // Every caller takes the keyboard focus along with the reload, the notification handlers
    // included.
    setFocus();
}

void EngineOutline::rebuildRows()
{
    const auto& shape = m_model->shape();
    for (size_t g = 0; g < shape.size(); ++g) {
        const QModelIndex groupIndex = m_model->index(int(g), 0);
        // Needs no parent here: setIndexWidget puts it in the viewport, and the view owns it from
        // then on.
        auto* header = new EngineOutlineHeader;
        header->textField()->setText(shape[g].group->name);
        setIndexWidget(groupIndex, header);
        for (size_t r = 0; r < shape[g].engines.size(); ++r) {
            auto* cell = new EngineOutlineCell(this);
            // The record must be set before applyRow, which dereferences it without a test.
            cell->engine = shape[g].engines[r];
            setIndexWidget(m_model->index(int(r), 0, groupIndex), cell);
            applyRow(cell);
        }
        // May emit expanded or collapsed; the handlers then write back the value the flag already
        // has.
        setExpanded(groupIndex, shape[g].group->isExpanded);
    }
}

// Sets a row's look in layers, each able to overrule the one before: configure, the status, an
// install in progress, a queued action. A started server with a queued deletion, for example,
// keeps its green dot and the title Stop, but its button and link are disabled, the row is dimmed
// and the detail text names the deletion.
void EngineOutline::applyRow(EngineOutlineCell* cell)
{
    const EngineModel& record = *cell->engine;
    cell->configure(record);
    const QString lowerType = record.type.toLower();
    const QString logoName
        = lowerType != QLatin1String("homebrew") ? lowerType + QStringLiteral("Logo") : QStringLiteral("homebrew");
    // Cells are kept over reloads, so the logo's name is noted on the view and the picture is set
    // again only when the type has changed.
    if (cell->imageView()->property("logo").toString() != logoName) {
        const QIcon logo
            = lowerType != QLatin1String("homebrew") ? EngineImages::logo(logoName) : EngineImages::homebrew();
        cell->imageView()->setPixmap(logo.pixmap(QSize(28, 28)));
        cell->imageView()->setProperty("logo", logoName);
    }

    const bool unmanaged = record.status == StatusText::unmanaged;
    const bool own = !isHomebrew(record) && !unmanaged;
    QString shown = record.status;
    // An operation under way goes before the stored status. Homebrew rows and unmanaged folders
    // are not asked for one.
    if (own) {
        if (const auto operation = SystemService::operationStatus(record))
            shown = *operation;
    }
    QPushButton* button = cell->startStopButton();
    QToolButton* link = cell->linkButton();
    if (shown == StatusText::starting || shown == StatusText::stopping || shown == StatusText::working) {
        // A server between two states offers neither a start nor a stop, and the title says what
        // it is waiting for.
        button->setEnabled(false);
        button->setText(shown == StatusText::starting ? QStringLiteral("Starting\u2026")
                : shown == StatusText::stopping       ? QStringLiteral("Stopping\u2026")
                                                      : QStringLiteral("Working\u2026"));
        cell->setStatusImage(QString::fromLatin1(EngineImages::partiallyAvailable));
        link->setEnabled(false);
    } else if (shown == StatusText::unready) {
        // A server that is not ready yet can still be stopped, while its link waits for the
        // started state.
        button->setEnabled(true);
        button->setText(QStringLiteral("Stop"));
        cell->setStatusImage(QString::fromLatin1(EngineImages::partiallyAvailable));
        link->setEnabled(false);
        cell->setDetailText(QStringLiteral("Process running, waiting for readiness"));
    } else if (shown == StatusText::started) {
        button->setEnabled(true);
        button->setText(QStringLiteral("Stop"));
        cell->setStatusImage(QString::fromLatin1(EngineImages::available));
        link->setEnabled(true);
    } else {
        // Nothing can start an orphaned folder: it must be recovered first.
        button->setEnabled(!unmanaged);
        // Any status not named above ends here too and is shown as stopped.
        button->setText(QStringLiteral("Start"));
        cell->setStatusImage(QString::fromLatin1(EngineImages::unavailable));
        link->setEnabled(false);
    }
    // A reload during an install keeps the row busy, so that no second install of the folder can begin.
    if (own) {
        // The progress is looked up by the binaries folder, so each server that uses the folder is
        // held busy, not just the one that began the install.
        if (const auto progress = InstallsInProgress::text(record.binaries)) {
            button->setEnabled(false);
            cell->setDetailText(*progress);
        }
    }

    // Comes last, so that the text of a queued action replaces the status and install texts.
    if (const auto pending = SystemService::pendingAction(record)) {
        button->setEnabled(false);
        link->setEnabled(false);
        cell->textField()->setEnabled(false);
        cell->setRowOpacity(0.6);
        // Any action other than "delete" is shown as queued changes.
        cell->setDetailText(*pending == QLatin1String("delete")
                ? QStringLiteral("Deletion queued; waiting for the server to stop")
                : QStringLiteral("Changes queued; waiting for the server to stop"));
    } else {
        // Has to be undone explicitly, as a kept cell may still be dimmed from an action that has
        // since finished.
        cell->textField()->setEnabled(true);
        cell->setRowOpacity(1.0);
    }
}

EngineOutlineCell* EngineOutline::cellFor(const EngineModel* record) const
{
    const QModelIndex index = m_model->indexOfRecord(record);
    // Null when the record is not shown, or when the widget of its row is not a server cell.
    return index.isValid() ? qobject_cast<EngineOutlineCell*>(indexWidget(index)) : nullptr;
}

QModelIndex EngineOutline::indexOf(const EngineModel* record) const
{
    return m_model->indexOfRecord(record);
}

EngineGroup* EngineOutline::groupOf(const QModelIndex& index) const
{
    return m_model->groupAt(index);
}

std::shared_ptr<EngineModel> EngineOutline::recordOf(const QModelIndex& index) const
{
    return m_model->recordAt(index);
}

bool EngineOutline::isListed(const EngineModel* record) const
{
    return record && m_model->indexOfRecord(record).isValid();
}

void EngineOutline::setClickedRecord(const std::shared_ptr<EngineModel>& record)
{
    // Held weakly, so a remembered click does not keep a dropped record alive.
    m_clicked = record;
}

std::shared_ptr<EngineModel> EngineOutline::clickedEngine() const
{
    // The clicked row goes before the selection, but only while its record is listed. After a
    // reload with new records the old click no longer counts and the selection decides; with
    // nothing selected, or a group row, the answer is null.
    if (const auto clicked = m_clicked.lock(); clicked && isListed(clicked.get()))
        return clicked;
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? nullptr : m_model->recordAt(selected.first());
}

void EngineOutline::mousePressEvent(QMouseEvent* event)
{
    // A press forgets the row clicked before; setClickedRecord or contextMenuAt names the next
    // one.
    m_clicked.reset();
    QTreeView::mousePressEvent(event);
}

void EngineOutline::keyPressEvent(QKeyEvent* event)
{
    // Keyboard work acts on the selection, not on the row clicked last.
    m_clicked.reset();
    QTreeView::keyPressEvent(event);
}

// ---- Notifications ----

bool EngineOutline::isOwnNotification(const Notification& notification)
{
    // The object of such a notification is the sender's bundle identifier. The type is tested
    // first, because toString would also turn a number into text.
    return notification.object.typeId() == QMetaType::QString
        && notification.object.toString() == BundleInfo::identifier();
}

void EngineOutline::updateEngine(const Notification&)
{
    // Not filtered by sender as the two handlers below are: this one comes through the centre
    // inside the process.
    reloadAndFocus();
}

void EngineOutline::engineDataChanged(const Notification& notification)
{
    // Skips what this program has posted itself, so that a change made here does not come back as
    // another full load.
    if (isOwnNotification(notification))
        return;
    reloadAndFocus();
}

void EngineOutline::engineStatusChanged(const Notification& notification)
{
    if (isOwnNotification(notification))
        return;
    applyStatusNotification(notification.userInfo);
}

void EngineOutline::applyStatusNotification(const QVariantMap& userInfo)
{
    const QVariant id = userInfo.value(QStringLiteral("id"));
    const QVariant status = userInfo.value(QStringLiteral("status"));
    const QVariant type = userInfo.value(QStringLiteral("type"));
    // A missing key gives an invalid value, so a notification that lacks one of the three, or has
    // one that is not text, is dropped whole.
    for (const QVariant* v : { &id, &status, &type }) {
        if (v->typeId() != QMetaType::QString)
            return;
    }
    if (type.toString() == QLatin1String(HomebrewService::typeName)) {
        const auto& rows = m_brewEngine.engines;
        // Homebrew rows are not part of the list that loadData reads, so the status goes straight
        // into the record. An unknown id changes no record.
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r->id == id.toString(); });
        if (row != rows.end())
            (*row)->status = status.toString();
        reloadData();
        return;
    }
    // For other types the status in the notification is not used: the load carries over the old
    // one and asks for the live one.
    loadData();
}

// ---- Context menu ----

QMenu* EngineOutline::contextMenuAt(const QPoint& position)
{
    const QModelIndex index = indexAt(position);
    const auto record = m_model->recordAt(index);
    // Group rows and empty space have no record. A row with a queued action gets no menu, so that
    // no other action can be started from it.
    if (!record || SystemService::pendingAction(*record))
        return nullptr;
    // The menu's slots take no record, so the row is both selected and remembered as clicked, and
    // clickedEngine finds it either way.
    setCurrentIndex(index);
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_clicked = record;

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("engineMenu"));
    // popup returns at once, so the menu must delete itself when it closes; one that is never
    // shown goes with the outline.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [&](const QString& title, void (EngineOutline::*action)()) {
        QAction* item = menu->addAction(title);
        connect(item, &QAction::triggered, this, action);
    };
    add(QStringLiteral("Edit\u2026"), &EngineOutline::editEngine);
    add(QStringLiteral("Delete\u2026"), &EngineOutline::deleteEngine);
    menu->addSeparator();
    add(QStringLiteral("Show Data Folder"), &EngineOutline::showDatabaseFiles);
    add(QStringLiteral("Show Binaries Folder"), &EngineOutline::showEngineFiles);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Copy Connection URL")), &QAction::triggered, this,
        [this] { copyConnectionURL(); });
    connect(menu->addAction(QStringLiteral("Copy Environment Variables")), &QAction::triggered, this,
        [this] { copyEnvironmentVariables(); });
    return menu;
}

void EngineOutline::contextMenuEvent(QContextMenuEvent* event)
{
    if (QMenu* menu = contextMenuAt(event->pos()))
        menu->popup(event->globalPos());
    // Accepted even without a menu, so that the event does not travel on to the parent widget.
    event->accept();
}

// ---- Drag and drop ----

QString EngineOutline::pasteboardTextFor(const QModelIndex& index) const
{
    const auto record = m_model->recordAt(index);
    // The record's id is the whole content of a drag, and acceptDrop looks the row up by it. A
    // group row gives empty text.
    return record ? record->id : QString();
}

void EngineOutline::startDrag(EngineOutlineCell* cell)
{
    if (!cell || !cell->engine)
        return;
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setText(pasteboardTextFor(indexOf(cell->engine.get())));
    drag->setMimeData(mime);
    drag->setPixmap(cell->grab());
    // Events are handled while this call waits for the drop, and a reload may replace the cell
    // meanwhile, so the cell must not be touched after it.
    drag->exec(Qt::MoveAction);
}

// Turns a pointer height into a place in the tree. A null parent stands for a gap between groups,
// and a child index of -1 for a drop onto the parent itself.
EngineOutline::DropTarget EngineOutline::dropTargetFor(const RowAtPointer& row, int pointerY, int groupCount)
{
    // Away from any row, the target is the gap after the last group.
    if (row.kind == RowKind::none || row.height <= 0)
        return { nullptr, groupCount };
    // The top and bottom quarters of a row mean the gaps around it, the middle means the row. In a
    // row 40 high, offsets 0 to 9 are upper, 10 to 29 middle and 30 to 39 lower.
    const int offset = pointerY - row.top;
    const bool upper = offset < row.height / 4;
    const bool lower = offset >= row.height - row.height / 4;
    if (row.kind == RowKind::server) {
        if (upper)
            return { row.group, row.row };
        if (lower)
            return { row.group, row.row + 1 };
        // Servers have no children, so the middle of a server row stands for its group.
        return { row.group, -1 };
    }
    if (upper)
        return { nullptr, row.row };
    // Below an open header lies the gap before its first server, below a closed one the gap after
    // the whole group.
    if (lower)
        return row.expanded ? DropTarget { row.group, 0 } : DropTarget { nullptr, row.row + 1 };
    return { row.group, -1 };
}

EngineOutline::DropTarget EngineOutline::dropTargetAt(const QPoint& position) const
{
    const QModelIndex index = indexAt(position);
    // Keeps its defaults when no row is under the pointer, and dropTargetFor then answers with the
    // end of the list.
    RowAtPointer row;
    if (index.isValid()) {
        const QRect rect = visualRect(index);
        row.top = rect.top();
        row.height = rect.height();
        row.row = index.row();
        if (EngineGroup* g = m_model->groupAt(index)) {
            row.kind = RowKind::group;
            row.group = g;
            row.expanded = isExpanded(index);
        } else {
            row.kind = RowKind::server;
            row.group = m_model->parentGroupOf(index);
        }
    }
    return dropTargetFor(row, position.y(), int(groups.size()));
}

bool EngineOutline::acceptDrop(const QString& text, bool hasText, const DropTarget& target)
{
    // Only the own servers have an order to change; gaps between groups and the other two groups
    // are refused.
    if (!hasText || !target.parent || target.parent != &m_localEngine)
        return false;
    // A drop into the gap right above the dragged row leaves it where it is; the list's own move rule would
    // otherwise take it one place up.
    const auto& listed = m_localEngine.engines;
    const auto current = std::find_if(listed.begin(), listed.end(), [&](const auto& r) { return r->id == text; });
    // With servers A, B and C, dropping B at index 1 ends here, while index 3 goes on to the move.
    // A drop onto the group, index -1, matches no row and also goes on.
    if (current != listed.end() && int(current - listed.begin()) == target.childIndex)
        return true;
    (void)FileService::moveEngine(text, target.childIndex);
    // The order is read back and not changed here, so the outline shows what the move has left in
    // the global list.
    m_localEngine.engines = Global::engines();
    reloadData();
    return true;
}

void EngineOutline::dragEnterEvent(QDragEnterEvent* event)
{
    // Without an accepted enter no move events follow. The place is not judged yet: dragMoveEvent
    // does that for each position.
    if (event->mimeData()->hasText())
        event->acceptProposedAction();
    else
        event->ignore();
}

void EngineOutline::dragMoveEvent(QDragMoveEvent* event)
{
    if (validateDrop(dropTargetAt(event->position().toPoint()))) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void EngineOutline::dropEvent(QDropEvent* event)
{
    const DropTarget target = dropTargetAt(event->position().toPoint());
    const QMimeData* mime = event->mimeData();
    // The move itself happens inside this condition, and only for a target that passes
    // validateDrop.
    if (validateDrop(target) && acceptDrop(mime->text(), mime->hasText(), target)) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}
