// The actions of the server list's rows: start and stop, installing first, opening in the client or a terminal,
// the action and context menus, copying, editing, recovery, deletion and revealing folders.
#include "app/ClientLauncher.h"
#include "app/HomebrewService.h"
#include "app/InstallsInProgress.h"
#include "app/ui/EngineImages.h"
#include "app/ui/EngineMenuItem.h"
#include "app/ui/EngineOutline.h"
#include "app/ui/EngineOutlineCell.h"
#include "app/ui/FileReveal.h"
#include "app/ui/ServiceConfigWindow.h"
#include "control/StatusText.h"
#include "control/SystemService.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Global.h"
#include "records/NotificationService.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>

namespace {

// Carries out what a user asks of a server row. A request finds its record through the pressed
// button's cell, the menu item or the clicked row, turns away kinds and states it can't serve,
// then acts. Starts and stops of own servers run in the background on a copy and come back to the
// main queue, where the list is reloaded before any alert. A reload may replace records and cells,
// so callbacks that outlast it look both up again. Homebrew records take a shorter way: the
// command is waited for and the row is changed in place.
bool isHomebrew(const EngineModel& record)
{
    return record.type == QLatin1String(HomebrewService::typeName);
}

// An empty path counts as missing, so a record without a binaries path is treated like one whose
// binaries must be installed first.
bool folderExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

// Works only for a button whose direct parent is the cell; a button nested deeper gives null, as
// does a null sender, and the callers then do nothing.
EngineOutlineCell* cellOfButton(QAbstractButton* sender)
{
    return sender ? qobject_cast<EngineOutlineCell*>(sender->parentWidget()) : nullptr;
}

// The slash in the comparison keeps sibling folders out: with home /home/u, the path /home/u/db
// becomes ~/db, while /home/u2/db stays as it is.
QString abbreviatedWithTilde(const QString& path)
{
    // cleanPath drops a trailing slash, which would otherwise be doubled in the prefix test below.
    const QString home = QDir::cleanPath(Paths::home());
    if (!home.isEmpty() && (path == home || path.startsWith(home + QLatin1Char('/'))))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

void putOnClipboard(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // The clipboard takes ownership in setMimeData, so this object must not be deleted here.
    auto* data = new QMimeData;
    data->setText(text);
    clipboard->setMimeData(data);
}

} // namespace

void EngineOutline::alert(const QString& title, const QString& text)
{
    Global::alert(title, text);
}

void EngineOutline::beep()
{
    if (hooks().beep)
        hooks().beep();
    else
        QApplication::beep();
}

// ---- Start and stop ----

void EngineOutline::startStopEngine(QAbstractButton* sender)
{
    // The cell is the source of the record here, not the selection, so the button acts on its own
    // row whichever row is selected.
    EngineOutlineCell* cell = cellOfButton(sender);
    if (!cell || !cell->engine || !sender->isEnabled())
        return;
    const auto record = cell->engine;
    // While an operation runs on this server, the click is dropped before the row is touched.
    if (SystemService::operationStatus(*record))
        return;
    // Disabled before any work begins, so that a second click can't begin the same operation; the
    // isEnabled() test above relies on it.
    sender->setEnabled(false);
    const bool ownServer = !isHomebrew(*record);
    // The button's caption decides the direction: "Start" starts, any other text stops. Captions
    // set elsewhere, as by applyHomebrewResult, are therefore part of the logic, and changing or
    // translating them changes what a click does.
    if (sender->text() == QLatin1String("Start")) {
        cell->setDetailText(QStringLiteral("Starting..."));
        // Homebrew records skip the install, since their start doesn't use the binaries folder.
        // After an install the start goes through startCurrent, because the cell and the record
        // held here may be outdated by then.
        if (ownServer && !folderExists(record->binaries))
            installThen(record, cell, sender, [this, record] { startCurrent(record); });
        else
            startEngine(record, cell, sender);
        return;
    }
    cell->setDetailText(QStringLiteral("Terminating..."));
    // Only this type, compared without regard to case, has missing binaries installed before a
    // stop; other types go straight to stopEngine.
    if (ownServer && !folderExists(record->binaries) && record->type.toLower() == QLatin1String("postgresql"))
        installThen(record, cell, sender, [this, record] {
            // The cell and button of the click may be gone after the download, so both are found
            // anew; either may be null, which stopEngine accepts.
            const auto current = currentRecord(record);
            EngineOutlineCell* c = cellFor(current.get());
            stopEngine(current, c, c ? c->startStopButton() : nullptr);
        });
    else
        stopEngine(record, cell, sender);
}

// Claims the binaries folder, shows progress in the row and runs the action only if the install
// succeeds. The cell and button are used just for the first redraw; the callbacks hold the record
// and look up its present cell each time.
void EngineOutline::installThen(const std::shared_ptr<EngineModel>& record, EngineOutlineCell* cell,
    QAbstractButton* button, std::function<void()> action)
{
    const QString downloading = QStringLiteral("Downloading binaries...");
    // Kept as a copy because begin, setText and end must name the same folder, even if the
    // record's path changes during the download.
    const QString binaries = record->binaries;
    // One install per folder in this process; the install pipeline's own lock keeps other processes out.
    if (!InstallsInProgress::begin(binaries, downloading))
        return;
    if (button)
        button->setEnabled(false);
    if (cell)
        cell->setDetailText(downloading);
    // The install can outlast the widget, so the callbacks test this pointer before they touch the
    // list.
    const QPointer<EngineOutline> self(this);
    auto progress = [self, record, binaries, downloading](int percent) {
        // The number follows the text directly: 42 gives "Downloading binaries...42%".
        const QString text = downloading + QString::number(percent) + QLatin1Char('%');
        // Recorded before the test for the list, so the folder's progress text stays current even
        // when this list is gone.
        InstallsInProgress::setText(binaries, text);
        if (!self)
            return;
        if (EngineOutlineCell* c = self->cellFor(self->currentRecord(record).get()))
            c->setDetailText(text);
    };
    auto completion = [self, record, binaries, action = std::move(action)](bool success, const QString& message) {
        // Comes first on every outcome, even when the list is gone; otherwise the folder would
        // stay claimed and a later install of it would be turned away at begin.
        InstallsInProgress::end(binaries);
        if (!self)
            return;
        if (success) {
            // The actions passed in hold a bare this, so they may run only after the check of self
            // above.
            action();
            return;
        }
        // A failed install undoes the row's progress display: the cell is drawn again from the
        // present record and its button is enabled, except for an unmanaged folder.
        const auto current = self->currentRecord(record);
        if (EngineOutlineCell* c = self->cellFor(current.get())) {
            c->configure(*current);
            c->startStopButton()->setEnabled(current->status != StatusText::unmanaged);
        }
        self->alert(QStringLiteral("Error"), message);
    };
    if (hooks().installEngineBinaries)
        hooks().installEngineBinaries(record, std::move(progress), std::move(completion));
    else
        SystemService::installEngineBinaries(record, std::move(progress), std::move(completion));
}

// Looks for the same object first and for the same id second. If both fail, the given record comes
// back, so a caller with a non-null record never gets null.
std::shared_ptr<EngineModel> EngineOutline::currentRecord(const std::shared_ptr<EngineModel>& record) const
{
    // A reload since the action began replaced the row's record with one read afresh from the list.
    for (EngineGroup* g : groups) {
        // Identity is tested across all shown groups; this is the only way a Homebrew or unmanaged
        // record is matched.
        for (const auto& r : g->engines) {
            if (r == record)
                return r;
        }
    }
    const auto& listed = m_localEngine.engines;
    // Ids are compared in the service list only, which is where a record read afresh takes the
    // place of the old one.
    const auto same = std::find_if(listed.begin(), listed.end(), [&](const auto& r) { return r->id == record->id; });
    return same != listed.end() ? *same : record;
}

// The start to use after a delay such as an install: it swaps an outdated record for the listed
// one and works without a cell when the row isn't shown.
void EngineOutline::startCurrent(const std::shared_ptr<EngineModel>& record)
{
    const auto current = currentRecord(record);
    EngineOutlineCell* c = cellFor(current.get());
    startEngine(current, c, c ? c->startStopButton() : nullptr);
}

// The cell and button serve only as feedback and may be null. For an own server this returns
// before the start is done; the outcome arrives in showStartResult.
void EngineOutline::startEngine(
    const std::shared_ptr<EngineModel>& record, EngineOutlineCell* cell, QAbstractButton* button)
{
    if (isHomebrew(*record)) {
        // Homebrew's own command, waited for here; what it printed is not looked at (the next listing tells).
        (void)HomebrewService::run(HomebrewService::startArguments(record->name));
        applyHomebrewResult(record, cell, QString(StatusText::started), QStringLiteral("Stop"),
            QString::fromLatin1(EngineImages::available));
        return;
    }
    if (button) {
        button->setEnabled(false);
        button->setText(QStringLiteral("Starting\u2026"));
    }
    if (cell)
        cell->setDetailText(QStringLiteral("Starting database\u2026"));
    // An empty hook selects the real start. The lambda captures nothing, as it must convert to the
    // plain function pointer FlowEnd; the list is handed to it instead.
    runFlow(record, hooks().guardedStart ? hooks().guardedStart : SystemService::guardedStart,
        [](EngineOutline* list, const std::shared_ptr<EngineModel>& r, EngineError result, bool pending) {
            list->showStartResult(pending, r, result);
        });
}

// Mirrors startEngine, with the same null rules. It sets no detail text of its own;
// startStopEngine has already written one for a click.
void EngineOutline::stopEngine(
    const std::shared_ptr<EngineModel>& record, EngineOutlineCell* cell, QAbstractButton* button)
{
    if (isHomebrew(*record)) {
        (void)HomebrewService::run(HomebrewService::stopArguments(record->name));
        applyHomebrewResult(record, cell, QString(StatusText::stopped), QStringLiteral("Start"),
            QString::fromLatin1(EngineImages::unavailable));
        return;
    }
    if (button) {
        button->setEnabled(false);
        button->setText(QStringLiteral("Stopping\u2026"));
    }
    // The pending flag is ignored here, because showStopResult judges by the result alone.
    runFlow(record, hooks().guardedStop ? hooks().guardedStop : SystemService::guardedStop,
        [](EngineOutline* list, const std::shared_ptr<EngineModel>& r, EngineError result, bool) {
            list->showStopResult(r, result);
        });
}

// Carries a blocking start or stop off the main thread and hands its result to end there. If the
// list is destroyed meanwhile, the flow still finishes, but end isn't called.
void EngineOutline::runFlow(
    const std::shared_ptr<EngineModel>& record, std::function<EngineError(const EngineModel&)> flow, FlowEnd end)
{
    // The flow works on a copy; the shared record only comes back to the main queue with the result.
    const QPointer<EngineOutline> self(this);
    // The capture calls copy() here, before the work is queued, so the worker never reads the
    // shared record while the main thread changes it.
    dispatch::global(dispatch::QoS::userInitiated, [self, record, copy = record->copy(), flow = std::move(flow), end] {
        const EngineError result = flow(*copy);
        // Read after the flow has returned, so a change requested while it ran is seen too.
        const bool pending = SystemService::pendingAction(*copy).has_value();
        dispatch::main([self, record, result, pending, end] {
            // Tested on the main queue, where the widget lives; a test on the worker could be
            // outdated before end runs.
            if (self)
                end(self, record, result, pending);
        });
    });
}

// Turns a result into alert texts without showing anything, so the wording can be checked without
// a dialog.
std::optional<std::pair<QString, QString>> EngineOutline::startResultAlert(
    const EngineModel& record, EngineError result)
{
    switch (result) {
    case EngineError::noBinaries:
    case EngineError::failed: {
        // If the data folder is no longer there, as after a deletion moved it away, the text sends
        // the user to the Trash instead of a path that doesn't exist.
        const QString place = QFileInfo(record.dbPath).isDir() ? record.dbPath : QStringLiteral("the Trash");
        return std::pair { QStringLiteral("Error"),
            record.type + QLatin1Char(' ') + record.version + QStringLiteral(" could not start, check its log in ")
                + place + QLatin1Char('.') };
    }
    case EngineError::portInUse:
        return std::pair { QStringLiteral("Port in use"),
            QStringLiteral("The database could not bind to port ") + record.port + QLatin1Char('.') };
    case EngineError::invalidPort:
        return std::pair { QStringLiteral("Error"), QStringLiteral("Use a port from 1 to 65535.") };
    // Not treated as a failure: the server keeps running, so the title says that it is still
    // starting.
    case EngineError::readinessTimedOut:
        return std::pair { record.name + QStringLiteral(" is still starting"),
            QStringLiteral("It runs, but doesn't accept connections yet, as during a long recovery. Orvane "
                           "keeps it running and shows it as started once it does. Check its log in ")
                + record.dbPath + QStringLiteral(" if that takes long.") };
    // These need no alert: either the start succeeded, or it was called off or gave way to another
    // operation.
    case EngineError::cancelled:
    case EngineError::operationInProgress:
    case EngineError::ok:
        return std::nullopt;
    }
    // Reached only by a value outside the enumeration. As the switch has no default, a compiler
    // can warn when a new EngineError is not handled.
    return std::nullopt;
}

void EngineOutline::showStartResult(bool changePending, const std::shared_ptr<EngineModel>& record, EngineError result)
{
    // Reloads whatever the result, since startEngine left the row with a disabled button and a
    // temporary caption.
    loadData();
    // With a further change waiting for this server, an alert about the start just ended would be
    // outdated.
    if (changePending)
        return;
    // The list is read afresh and compared by id, since loaded records are other objects. A server
    // removed while it was starting gets no alert.
    const auto listed = FileService::loadEngines();
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& r) { return r->id == record->id; }))
        return;
    if (const auto texts = startResultAlert(*record, result))
        alert(texts->first, texts->second);
}

// The reload comes first, as after a start. Apart from success and an operation already in
// progress, each result brings the alert, a cancelled one included.
void EngineOutline::showStopResult(const std::shared_ptr<EngineModel>& record, EngineError result)
{
    loadData();
    if (result == EngineError::operationInProgress || result == EngineError::ok)
        return;
    alert(QStringLiteral("Error"), record->name + QStringLiteral(" could not stop."));
}

// Changes the row in place instead of reloading. The title passed in also sets what the next click
// does, because startStopEngine reads it from the button.
void EngineOutline::applyHomebrewResult(const std::shared_ptr<EngineModel>& record, EngineOutlineCell* cell,
    const QString& status, const QString& title, const QString& image)
{
    record->status = status;
    if (cell) {
        cell->linkButton()->setEnabled(true);
        cell->setDetailText(record->type);
        cell->startStopButton()->setEnabled(true);
        cell->startStopButton()->setText(title);
        cell->setStatusImage(image);
    }
    // Posted even when there is no cell, after the record has its new status, so observers don't
    // depend on the row being shown.
    NotificationService::postEngineStatusChanged(*record, status);
}

// ---- Opening ----

void EngineOutline::openClient(const EngineModel& record)
{
    // Without a URL for this record nothing is opened and nothing is said.
    const auto url = ClientLauncher::clientURL(record);
    if (!url)
        return;
    try {
        ClientLauncher::runScript(QLatin1String(ClientLauncher::openClientHandler), { *url });
    } catch (const ScriptError&) {
        // Not reported: the client shows its own problems, and the user can still copy the URL.
    }
}

void EngineOutline::runTerminal(const EngineModel& record)
{
    try {
        ClientLauncher::runScript(
            QLatin1String(ClientLauncher::openTerminalHandler), { ClientLauncher::terminalExports(record) });
    } catch (const ScriptError& error) {
        // Unlike openClient, a script that fails is reported, with the error's own message.
        alert(QStringLiteral("Error"), error.message());
    }
}

void EngineOutline::doubleClickCell()
{
    openSelected();
}

// What a double click does depends on the state: missing binaries are installed and the server is
// then started, a started server opens in the client, and any other status opens a terminal with
// its variables.
void EngineOutline::openSelected()
{
    const auto record = clickedEngine();
    // Homebrew services and orphaned folders have nothing to open, and an orphan has no version to install.
    if (!record || SystemService::pendingAction(*record) || isHomebrew(*record)
        || record->status == StatusText::unmanaged)
        return;
    EngineOutlineCell* cell = cellFor(record.get());
    // The install below shows its progress in the cell, so a record without a shown row goes no
    // further.
    if (!cell)
        return;
    if (!folderExists(record->binaries)) {
        cell->startStopButton()->setEnabled(false);
        installThen(record, cell, cell->startStopButton(), [this, record] { startCurrent(record); });
        return;
    }
    if (record->status == StatusText::started)
        openClient(*record);
    else
        runTerminal(*record);
}

// Builds a new menu on each call. A single helper wires all entries, passing each triggered item
// to its member function.
QMenu* EngineOutline::actionMenuFor(const std::shared_ptr<EngineModel>& record)
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("actionMenu"));
    // The menu is never reused, so it deletes itself on closing; otherwise each opening would
    // leave one more child on the list.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [&](const QString& title, void (EngineOutline::*action)(EngineMenuItem*)) {
        auto* item = new EngineMenuItem(title, menu);
        // The item holds the record itself, so its action hits this server even if the selection
        // changes while the menu is open.
        item->engine = record;
        connect(item, &QAction::triggered, this, [this, item, action] { (this->*action)(item); });
        menu->addAction(item);
    };
    add(QStringLiteral("Open in Quillmark"), &EngineOutline::openInQuillmark);
    add(QStringLiteral("Copy Connection URL"), &EngineOutline::copyConnectionURL);
    menu->addSeparator();
    add(QStringLiteral("Export Environment Variables to Terminal"), &EngineOutline::exportEnviromentVariables);
    add(QStringLiteral("Copy Environment Variables"), &EngineOutline::copyEnvironmentVariables);
    return menu;
}

// Homebrew is tested before the status, so such a row explains itself whether it runs or not; an
// own server that isn't started is passed over silently.
void EngineOutline::openEngine(QAbstractButton* sender)
{
    EngineOutlineCell* cell = cellOfButton(sender);
    if (!cell || !cell->engine)
        return;
    const auto record = cell->engine;
    if (isHomebrew(*record)) {
        alert(QStringLiteral("Not supported"), QStringLiteral("Can't open database viewer for this engine"));
        return;
    }
    if (record->status != StatusText::started)
        return;
    QMenu* menu = actionMenuFor(record);
    // popup() returns at once and the menu lives on after this call. The point is the button's
    // lower left corner, so the menu opens beneath it.
    menu->popup(sender->mapToGlobal(QPoint(0, sender->height())));
}

void EngineOutline::openInQuillmark(EngineMenuItem* item)
{
    if (item && item->engine)
        openClient(*item->engine);
}

void EngineOutline::exportEnviromentVariables(EngineMenuItem* item)
{
    if (item && item->engine)
        runTerminal(*item->engine);
}

void EngineOutline::copyConnectionURL(EngineMenuItem* item)
{
    // An item's record wins over the clicked row; a call without an item, which the default
    // argument allows, uses the row.
    const auto record = item && item->engine ? item->engine : clickedEngine();
    // No record, a Homebrew record and a record without a URL all end as an empty value, so one
    // test below covers the three.
    const auto url = record && !isHomebrew(*record) ? ClientLauncher::connectionURL(*record) : std::nullopt;
    if (!url) {
        beep();
        return;
    }
    putOnClipboard(*url);
}

void EngineOutline::copyEnvironmentVariables(EngineMenuItem* item)
{
    const auto record = item && item->engine ? item->engine : clickedEngine();
    if (!record || isHomebrew(*record) || record->binaries.isEmpty()) {
        beep();
        return;
    }
    // The added newline ends the last line of the copied text; runTerminal passes the same exports
    // without it.
    putOnClipboard(ClientLauncher::terminalExports(*record) + QLatin1Char('\n'));
}

// ---- Edit, recovery, deletion, reveal ----

void EngineOutline::editEngine()
{
    const auto record = clickedEngine();
    if (!record)
        return;
    // Tested before the kinds of record are told apart, so a server with a waiting change can't
    // get a second one through the settings or recovery.
    if (SystemService::pendingAction(*record)) {
        alert(QStringLiteral("Action already pending"), QStringLiteral("This server already has a pending change."));
        return;
    }
    if (isHomebrew(*record)) {
        alert(QStringLiteral("Not supported"), QStringLiteral("Can't edit Homebrew services"));
        return;
    }
    // An orphaned folder has no entry to edit yet, so editing it means adding it back to the list
    // first.
    if (record->status == StatusText::unmanaged) {
        showRecoverDialog(record);
        return;
    }
    if (hooks().openSettingsWindow) {
        hooks().openSettingsWindow(record);
        return;
    }
    // The presenter only brings the application forward; the settings window opens without one
    // too.
    if (DialogPresenter* presenter = DialogPresenter::current())
        presenter->activateApplication();
    if (ServiceConfigWindow* window = ServiceConfigWindow::openFor(record)) {
        window->show();
        window->raise();
        window->activateWindow();
    }
}

void EngineOutline::showRecoverDialog(const std::shared_ptr<EngineModel>& orphan)
{
    // The answers below go into this record, and it is saved only at the end, so leaving the
    // dialog early saves nothing.
    const auto record = FileService::recoverEngine(*orphan);
    const QStringList versions = FileService::installedVersions(record->type);
    const QString type = record->type;
    // The form offers only installed versions, so without one there is nothing to choose and the
    // form isn't shown.
    if (versions.isEmpty()) {
        alert(QStringLiteral("No ") + type + QStringLiteral(" installed"),
            QStringLiteral("Create a new ") + type
                + QStringLiteral(" service first to install its binaries, then recover this service."));
        return;
    }
    QString info = QStringLiteral(
        "This data folder is not in the service list. Choose the version it was created with to add it back.");
    // With 14 recorded and only 15 and 16 installed, the warning is added; a record without a
    // version gets none, as there is nothing to compare.
    if (!record->version.isEmpty() && !versions.contains(record->version))
        info += QStringLiteral("\n\nIt was last run with ") + record->version
            + QStringLiteral(", which is not installed. ")
            + QStringLiteral("Opening the data with a different major version may not work.");
    DialogPresenter* presenter = DialogPresenter::current();
    if (!presenter)
        return;
    // Trimming removes the space left behind the type when the record has no version, so the
    // suggested name is the type alone.
    const auto answer = presenter->recoverForm({ QStringLiteral("Recover ") + type + QStringLiteral(" service"), info,
        (type + QLatin1Char(' ') + record->version).trimmed(), versions, record->version, record->port });
    if (!answer || answer->version.isEmpty())
        return;
    record->name = answer->name.isEmpty() ? type : answer->name;
    record->version = answer->version;
    // Only a port a server can use, written in decimal; anything else gets the engine's default.
    const std::optional<int> port = SystemService::parsePort(answer->port);
    // The parsed number is written back rather than the typed text, so the record holds a plain
    // decimal port.
    record->port = port ? QString::number(*port) : SystemService::engineDefaults(type).port;
    if (!FileService::saveEngine(record))
        alert(QStringLiteral("Error"), QStringLiteral("The data folder could not be added back to the service list."));
}

// Names the data folder only when it lies outside the application's own engines folder, so the
// user sees which folder of theirs will be moved.
QString EngineOutline::deleteConfirmationText(const EngineModel& record, bool operationRunning)
{
    const std::optional<QString> engines = SystemService::appSupportURL(SystemService::enginesFolder);
    // The slash makes this a test for a folder inside: with /a/Engines, the path /a/Engines/db
    // matches and /a/Engines2/db doesn't. If the engines folder is unknown, the path is spelled
    // out.
    const bool inside = engines && record.dbPath.startsWith(*engines + QLatin1Char('/'));
    // The commas belong to the sentence built below: "its data folder, ~/db, with everything in
    // it, moved to the Trash".
    const QString phrase = inside ? QStringLiteral("its data")
                                  : QStringLiteral("its data folder, ") + abbreviatedWithTilde(record.dbPath)
            + QStringLiteral(", with everything in it,");
    if (operationRunning)
        return QStringLiteral("Deletion will wait for the current operation to finish, then stop the server and move ")
            + phrase + QStringLiteral(" to the Trash.");
    return QStringLiteral("The server will be stopped and ") + phrase
        + QStringLiteral(" moved to the Trash. Delete this server?");
}

void EngineOutline::deleteEngine()
{
    const auto record = clickedEngine();
    if (!record)
        return;
    if (SystemService::pendingAction(*record)) {
        alert(QStringLiteral("Action already pending"), QStringLiteral("This server already has a pending change."));
        return;
    }
    if (isHomebrew(*record)) {
        alert(QStringLiteral("Not supported"), QStringLiteral("Can't delete Homebrew services"));
        return;
    }
    // A running operation doesn't prevent a deletion; it only changes the confirmation to say that
    // the deletion will wait.
    const bool running = SystemService::operationStatus(*record).has_value();
    DialogPresenter* presenter = DialogPresenter::current();
    if (!presenter)
        return;
    const int answer = presenter->runAlert({ QStringLiteral("Delete server"), deleteConfirmationText(*record, running),
        { QStringLiteral("Cancel"), QStringLiteral("Delete") } });
    // Delete is the second button, so any other answer keeps the server.
    if (answer != DialogPresenter::secondButton)
        return;
    const QPointer<EngineOutline> self(this);
    // The rows are reloaded in the completion, not here, because the deletion may end later, when
    // the list itself may be gone.
    FileService::deleteEngine(record, [self] {
        if (self)
            self->loadData();
    });
}

// Doesn't ask for pending changes, unlike editing and deleting, because showing a folder alters
// nothing.
void EngineOutline::showDatabaseFiles()
{
    const auto record = clickedEngine();
    if (!record)
        return;
    if (isHomebrew(*record)) {
        alert(QStringLiteral("Not supported"), QStringLiteral("Can't open database file this engine"));
        return;
    }
    hooks().reveal ? hooks().reveal(record->dbPath) : FileReveal::select(record->dbPath);
}

void EngineOutline::showEngineFiles()
{
    const auto record = clickedEngine();
    if (!record)
        return;
    if (isHomebrew(*record)) {
        alert(QStringLiteral("Not supported"), QStringLiteral("Can't open database binaries this engine"));
        return;
    }
    hooks().reveal ? hooks().reveal(record->binaries) : FileReveal::select(record->binaries);
}
