/*
 * Exercises the server list from saved entries to drawn rows, and back from dropped rows to the
 * saved order. Servers are written first, then an outline loads them into record objects, probes
 * fill in the live status, and a redraw combines that status with the lock files into button text,
 * image and detail line. Notifications either cause a new load, which replaces the records, or
 * change a Homebrew record in place. Probe answers, Homebrew rows and posted notifications arrive
 * later, so the tests run the event loop until a condition holds, or for a fixed time when nothing
 * is supposed to happen. Environment variables and hooks must be set before the load that uses
 * them.
 */
#include "app/ui/EngineImages.h"
#include "app/ui/EngineScrollView.h"
#include "control/StatusText.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/proc/ProcessRunner.h"
#include "records/NotificationService.h"
#include "tests/app/ListTestSupport.h"
#include "tests/support/ChildTest.h"

#include <QCryptographicHash>
#include <QApplication>
#include <QMenu>
#include <QMimeData>

#include <thread>

#include <atomic>
#include <csignal>

using namespace list_test;
using testing_support::pumpFor;
using testing_support::waitUntil;

namespace {

struct EngineOutlineTest : ListFixture { };

// Holds plain copies of what one row shows, so that a table entry can state a whole expected row.
// Both lookOf and the case table fill it by position, so a change in field order must be made in
// all of them; the two bools and two of the strings would otherwise swap silently.
struct RowLook {
    QString title;
    bool startStopEnabled;
    QString image;
    bool linkEnabled;
    QString detail;
    double opacity;
};

// Reads the widgets and not the record, so a comparison covers what the last redraw really put on
// the row.
RowLook lookOf(EngineOutlineCell* cell)
{
    return { cell->startStopButton()->text(), cell->startStopButton()->isEnabled(), cell->statusImage(),
        cell->linkButton()->isEnabled(), cell->detailField()->text(), cell->rowOpacity() };
}

} // namespace

// One record and one outline serve all cases: each case changes the status and the locks, redraws,
// and compares the complete row. Nothing is loaded again between cases, so a look left over from
// the case before would show up as a failure.
TEST_F(EngineOutlineTest, RowsAreDrawnFromTheStatusAndTheLockFilesAtEveryRedraw)
{
    addServer(QStringLiteral("MySQL"), QStringLiteral("db"), QStringLiteral("8.0.33"), QStringLiteral("3306"));
    EngineOutline outline;
    loadAndSettle(outline);
    const auto record = listed(outline, QStringLiteral("db"));
    ASSERT_TRUE(record);
    const QString configured = QStringLiteral("MySQL 8.0.33 : 3306");
    const QString partial = QString::fromLatin1(EngineImages::partiallyAvailable);
    const QString available = QString::fromLatin1(EngineImages::available);
    const QString unavailable = QString::fromLatin1(EngineImages::unavailable);

    struct Case {
        const char* status;
        int operationByte; // 0: no operation lock held
        int pendingByte; // 0: no pending change
        RowLook expected;
    };
    // The operation bytes stand for starting (1), stopping (2) and working (3); the pending bytes
    // for queued changes (1) and a queued deletion (2). For example, "started" with operation byte
    // 2 draws "Stopping…" with the button off, while "started" with pending byte 2 keeps "Stop"
    // and the available image but disables the buttons and fades the row to 0.6.
    const Case cases[] = {
        { "starting", 0, 0, { QStringLiteral("Starting\u2026"), false, partial, false, configured, 1.0 } },
        { "stopping", 0, 0, { QStringLiteral("Stopping\u2026"), false, partial, false, configured, 1.0 } },
        { "working", 0, 0, { QStringLiteral("Working\u2026"), false, partial, false, configured, 1.0 } },
        { "unready", 0, 0,
            { QStringLiteral("Stop"), true, partial, false, QStringLiteral("Process running, waiting for readiness"),
                1.0 } },
        { "started", 0, 0, { QStringLiteral("Stop"), true, available, true, configured, 1.0 } },
        { "stopped", 0, 0, { QStringLiteral("Start"), true, unavailable, false, configured, 1.0 } },
        { "", 0, 0, { QStringLiteral("Start"), true, unavailable, false, configured, 1.0 } },
        // The lock file wins over the record: another process is starting or stopping the server.
        { "stopped", 1, 0, { QStringLiteral("Starting\u2026"), false, partial, false, configured, 1.0 } },
        { "started", 2, 0, { QStringLiteral("Stopping\u2026"), false, partial, false, configured, 1.0 } },
        { "started", 3, 0, { QStringLiteral("Working\u2026"), false, partial, false, configured, 1.0 } },
        { "started", 0, 2,
            { QStringLiteral("Stop"), false, available, false,
                QStringLiteral("Deletion queued; waiting for the server to stop"), 0.6 } },
        { "stopped", 0, 1,
            { QStringLiteral("Start"), false, unavailable, false,
                QStringLiteral("Changes queued; waiting for the server to stop"), 0.6 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " op " + std::to_string(c.operationByte) + " pending "
            + std::to_string(c.pendingByte));
        // This is the object the outline itself lists, so the redraw sees the new status without a
        // save or a load.
        record->status = QString::fromLatin1(c.status);
        // Declared inside the loop so that the locks last through the redraw and the checks, and
        // are gone before the next case. The case after operation byte 3 expects a plain "Stop"
        // button and would fail if the earlier lock were still held.
        std::optional<HeldLock> operation, pending;
        if (c.operationByte)
            operation.emplace(*record, false, static_cast<unsigned char>(c.operationByte));
        if (c.pendingByte)
            pending.emplace(*record, true, static_cast<unsigned char>(c.pendingByte));
        outline.reloadData();
        // Looked up after the redraw, so the checks read the cell that now belongs to the record.
        EngineOutlineCell* row = outline.cellFor(record.get());
        ASSERT_TRUE(row);
        const RowLook look = lookOf(row);
        EXPECT_EQ(look.title, c.expected.title);
        EXPECT_EQ(look.startStopEnabled, c.expected.startStopEnabled);
        EXPECT_EQ(look.image, c.expected.image);
        EXPECT_EQ(look.linkEnabled, c.expected.linkEnabled);
        EXPECT_EQ(look.detail, c.expected.detail);
        EXPECT_DOUBLE_EQ(look.opacity, c.expected.opacity);
        EXPECT_EQ(row->textField()->isEnabled(), c.pendingByte == 0);
        // A row with a pending change offers no menu.
        const QPoint inside = outline.visualRect(outline.indexOf(record.get())).center();
        QMenu* menu = outline.contextMenuAt(inside);
        EXPECT_EQ(menu != nullptr, c.pendingByte == 0);
        // The menu belongs to the caller. With a pending change the pointer is null, and deleting
        // null does nothing.
        delete menu;
    }
}

// Uses a real second process, because the row has to follow a lock that this process does not
// hold. The row is checked once while the lock is held and once after its holder has been killed.
TEST_F(EngineOutlineTest, AnOperationHeldByAnotherProcessShowsAtTheNextRedraw)
{
    addServer(QStringLiteral("Redis"), QStringLiteral("cache"), QStringLiteral("7.0"), QStringLiteral("6380"));
    EngineOutline outline;
    loadAndSettle(outline);
    const auto record = listed(outline, QStringLiteral("cache"));
    const int fd = SystemService::openOperationLock(*record, false); // creates the file; the other process locks it
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The lock file is named after the SHA-256 of the record's id, written as 64 hex digits. The
    // path is built here by hand because the shell needs a name to open; the check below shows
    // that it is the same file openOperationLock created.
    const QString path = *SystemService::appSupportURL(SystemService::operationsFolder) + QLatin1Char('/')
        + QString::fromLatin1(QCryptographicHash::hash(record->id.toUtf8(), QCryptographicHash::Sha256).toHex());
    ASSERT_TRUE(QFileInfo::exists(path));
    // The argument after the script becomes $0, which is how the path gets in without being quoted
    // into the script text. Opening with <> creates a descriptor for reading and writing without
    // truncating the file. The final exec turns the shell into sleep under the same process id,
    // still holding descriptor 9; as a child of the shell, sleep would keep the lock after the
    // shell was killed.
    const pid_t holder = ProcessRunner::spawnDetached(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"), QStringLiteral("exec 9<>\"$0\"; flock -x 9; printf '\\001' >&9; exec sleep 60"),
            path });
    ASSERT_GT(holder, 0);
    // Locked first, the byte follows: until then the lock reads as "working".
    EXPECT_TRUE(waitUntil([&] { return SystemService::operationStatus(*record) == QStringLiteral("starting"); }));
    outline.reloadData();
    EngineOutlineCell* row = outline.cellFor(record.get());
    EXPECT_EQ(row->startStopButton()->text(), QStringLiteral("Starting\u2026"));
    EXPECT_FALSE(row->startStopButton()->isEnabled());
    EXPECT_EQ(row->statusImage(), QString::fromLatin1(EngineImages::partiallyAvailable));
    ::kill(holder, SIGKILL);
    // The kernel releases the lock once the killed process's descriptor is closed, which can be
    // shortly after kill returns, hence the wait. The byte 1 stays in the file, so an empty answer
    // here also shows that a leftover byte without a lock counts for nothing.
    EXPECT_TRUE(waitUntil([&] { return !SystemService::operationStatus(*record).has_value(); }));
    outline.reloadData();
    // The cell pointer from before is used again, so a redraw has to update the existing cell and
    // not replace it.
    EXPECT_EQ(row->startStopButton()->text(), QStringLiteral("Start"));
}

TEST_F(EngineOutlineTest, UnmanagedRowsOfferNoStartAndHomebrewRowsShowTheirWord)
{
    addServer(QStringLiteral("MySQL"), QStringLiteral("db"), QStringLiteral("8.0.33"), QStringLiteral("3306"));
    // A directory under the engines folder whose name matches no saved server is what fills the
    // unmanaged group.
    QDir().mkpath(*SystemService::appSupportURL(SystemService::enginesFolder) + QStringLiteral("/redis/ORPHAN-1"));
    const QString brew = home.file(QStringLiteral("brew"));
    writeScript(brew, "echo 'Name Status User File'\necho 'memcached   error  me  x'\n");
    home.setEnv("ORVANE_BREW", brew);
    // The path of the program is looked up once and then kept, so setting the variable has no
    // effect until this reset.
    HomebrewService::resetBrewPath();

    EngineOutline outline;
    outline.loadData();
    // The Homebrew group comes from running the script and joins later, so the wait is for all
    // three groups. The list holds pointers to the outline's own group objects, which is why the
    // checks below compare addresses.
    ASSERT_TRUE(waitUntil([&] { return outline.groups.size() == 3; }));
    EXPECT_EQ(outline.groups[0], &outline.localEngine());
    EXPECT_EQ(outline.groups[1], &outline.unmanagedEngine());
    EXPECT_EQ(outline.groups[2], &outline.brewEngine());

    EngineOutlineCell* orphan = outline.cellFor(outline.unmanagedEngine().engines.at(0).get());
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->startStopButton()->text(), QStringLiteral("Start"));
    // An unmanaged row has the same text and image as a stopped server; only the disabled button
    // tells that it cannot be started from here.
    EXPECT_FALSE(orphan->startStopButton()->isEnabled());
    EXPECT_EQ(orphan->statusImage(), QString::fromLatin1(EngineImages::unavailable));

    EngineOutlineCell* brewRow = cell(outline, QStringLiteral("memcached"));
    ASSERT_TRUE(brewRow);
    EXPECT_EQ(brewRow->detailField()->text(), QStringLiteral("Homebrew"));
    EXPECT_EQ(brewRow->startStopButton()->text(), QStringLiteral("Start")); // "error" is not running
    EXPECT_TRUE(brewRow->startStopButton()->isEnabled());
}

TEST_F(EngineOutlineTest, DetailLineNamesStartOnLoginInGreen)
{
    auto record
        = addServer(QStringLiteral("MySQL"), QStringLiteral("db"), QStringLiteral("8.0.33"), QStringLiteral("3306"));
    record->autoStartup = true;
    // The flag was set on the record in memory after the server had been added, so it must be
    // saved again for the outline to load it.
    ASSERT_TRUE(FileService::saveEngine(record));
    addServer(QStringLiteral("Redis"), QStringLiteral("plain"), QStringLiteral("7.0"), QStringLiteral("6379"));
    EngineOutline outline;
    loadAndSettle(outline);
    EngineOutlineCell* green = cell(outline, QStringLiteral("db"));
    EXPECT_EQ(green->detailField()->text(), QStringLiteral("MySQL 8.0.33 : 3306 - Start on Login"));
    // The colour is read from a property on the field, which lets the test compare it without
    // looking at painted pixels.
    EXPECT_EQ(green->detailField()->property("detailColor").value<QColor>(), EngineImages::systemGreen());
    EngineOutlineCell* plain = cell(outline, QStringLiteral("plain"));
    EXPECT_EQ(plain->detailField()->text(), QStringLiteral("Redis 7.0 : 6379"));
    EXPECT_NE(plain->detailField()->property("detailColor").value<QColor>(), EngineImages::systemGreen());
    EXPECT_EQ(plain->detailField()->font().pointSize(), 11);
}

TEST_F(EngineOutlineTest, FirstLoadShowsWorkingUntilTheProbeAnswers)
{
    addServer(QStringLiteral("Redis"), QStringLiteral("a"), QStringLiteral("7.0"), QStringLiteral("6379"));
    addServer(QStringLiteral("Redis"), QStringLiteral("b"), QStringLiteral("7.0"), QStringLiteral("6380"));
    // Holds back both probes so that the state before any answer can be checked. The hook captures
    // the pointer by value, which keeps the semaphore alive for a probe that outlasts this
    // function.
    auto gate = std::make_shared<Semaphore>();
    EngineOutline::hooks().liveStatus = [gate](const EngineModel& r) {
        gate->wait();
        return r.name == QLatin1String("a") ? QStringLiteral("started") : QStringLiteral("stopped");
    };
    EngineOutline outline;
    outline.loadData();
    // Both probes are still blocked at this point. The rows can be read only because loadData does
    // not wait for the probes.
    for (const char* name : { "a", "b" }) {
        EngineOutlineCell* row = cell(outline, QString::fromLatin1(name));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->startStopButton()->text(), QStringLiteral("Working\u2026"));
        EXPECT_FALSE(row->startStopButton()->isEnabled());
    }
    // One signal for each server, since each probe's wait uses up one.
    gate->signal();
    gate->signal();
    ASSERT_TRUE(waitUntil(
        [&] { return cell(outline, QStringLiteral("a"))->startStopButton()->text() == QStringLiteral("Stop"); }));
    EXPECT_EQ(cell(outline, QStringLiteral("b"))->startStopButton()->text(), QStringLiteral("Start"));
}

// The first probe is held back while a second load starts and finishes. The two probes give
// different answers, so a late "started" applied to the new record would change its button from
// "Start" to "Stop".
TEST_F(EngineOutlineTest, ALateProbeResultNeverLandsOnTheRecordsOfANewerLoad)
{
    addServer(QStringLiteral("Redis"), QStringLiteral("a"), QStringLiteral("7.0"), QStringLiteral("6379"));
    auto firstGate = std::make_shared<Semaphore>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto firstDone = std::make_shared<std::atomic<bool>>(false);
    EngineOutline::hooks().liveStatus = [firstGate, calls, firstDone](const EngineModel&) {
        // fetch_add returns the value before the addition, so exactly one call sees 0 and becomes
        // the late one, even if probes run on several threads at once.
        if (calls->fetch_add(1) == 0) {
            firstGate->wait();
            // Set just before the answer is returned, so it tells only that the probe has been let
            // go. Delivery of the answer can still follow.
            firstDone->store(true);
            return QStringLiteral("started");
        }
        return QStringLiteral("stopped");
    };
    EngineOutline outline;
    outline.loadData();
    const auto firstRecord = listed(outline, QStringLiteral("a"));
    outline.loadData(); // new record objects; its probe answers at once
    const auto secondRecord = listed(outline, QStringLiteral("a"));
    ASSERT_NE(firstRecord, secondRecord);
    ASSERT_TRUE(waitUntil([&] { return secondRecord->status == QLatin1String("stopped"); }));
    firstGate->signal();
    ASSERT_TRUE(waitUntil([&] { return firstDone->load(); }));
    // There is no event to wait for when a result is to be dropped, so the loop runs for a fixed
    // time to give the late answer its chance to arrive.
    testing_support::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(secondRecord->status, QStringLiteral("stopped"));
    EXPECT_EQ(cell(outline, QStringLiteral("a"))->startStopButton()->text(), QStringLiteral("Start"));
}

TEST_F(EngineOutlineTest, NotificationsFromThisApplicationAreIgnoredAndOthersReload)
{
    addServer(QStringLiteral("Redis"), QStringLiteral("a"), QStringLiteral("7.0"), QStringLiteral("6379"));
    EngineOutline outline;
    loadAndSettle(outline);
    // Shared with the connected lambda, which keeps its own reference to the counter for as long
    // as the connection exists.
    auto reloads = std::make_shared<int>(0);
    QObject::connect(&outline, &EngineOutline::reloaded, [reloads] { ++*reloads; });
    const QString own = QString::fromLatin1(BundleInfo::mainIdentifier);

    struct Case {
        const char* name;
        QVariant object;
        bool reloads;
    };
    const Case cases[] = {
        { "own bundle id", own, false },
        { "the helper's id", QString::fromLatin1(BundleInfo::helperIdentifier), true },
        { "no object", QVariant(), true },
        { "an object that is no text", QVariant(42), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *reloads = 0;
        // Calls the handler directly with a name, an object and empty details. The object alone
        // differs between the cases: only the application's own identifier is ignored, while a
        // missing or non-text object still causes a load.
        outline.engineDataChanged({ QString(NotificationService::engineDataChanged), c.object, {} });
        testing_support::pumpFor(std::chrono::milliseconds(30));
        EXPECT_EQ(*reloads > 0, c.reloads);
    }

    // The real distributed centre: this process's own post is delivered and ignored; another sender's reloads.
    *reloads = 0;
    DistributedNotificationCenter::defaultCenter().post(NotificationService::engineDataChanged, own);
    testing_support::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(*reloads, 0);
    // This post also comes from the test's own process, yet it must reload. The sender is judged
    // by the identifier in the object and not by the process that posted.
    DistributedNotificationCenter::defaultCenter().post(
        NotificationService::engineDataChanged, QString::fromLatin1(BundleInfo::helperIdentifier));
    EXPECT_TRUE(waitUntil([&] { return *reloads > 0; }));

    // "UpdateEngine" in this process always reloads, even when posted off the main thread.
    *reloads = 0;
    // Joining first means the post has returned before the wait begins, and the thread object must
    // be joined before it is destroyed or the program would terminate.
    std::thread poster([] { NotificationCenter::defaultCenter().post(NotificationService::updateEngine); });
    poster.join();
    EXPECT_TRUE(waitUntil([&] { return *reloads > 0; }));
}

TEST_F(EngineOutlineTest, StatusNotificationsUpdateHomebrewRowsInPlace)
{
    const QString brew = home.file(QStringLiteral("brew"));
    writeScript(brew, "echo 'Name Status'\necho 'memcached stopped'\necho 'nginx started'\n");
    home.setEnv("ORVANE_BREW", brew);
    HomebrewService::resetBrewPath();
    EngineOutline outline;
    outline.loadData();
    ASSERT_TRUE(waitUntil([&] { return outline.brewEngine().engines.size() == 2; }));
    // A copy of the shared pointer, so the checks below look at the very record that was listed.
    // They would fail if the update put a new record in its place.
    const auto memcached = outline.brewEngine().engines[0];

    // Builds the details of a status notification. A default QVariant is invalid and its key is
    // left out, so passing QVariant() as the type gives a map with no "type" entry at all, as
    // opposed to an empty one.
    const auto info = [](const QVariant& id, const QVariant& status, const QVariant& type) {
        QVariantMap m;
        for (const auto& [key, value] :
            { std::pair { "id", id }, std::pair { "status", status }, std::pair { "type", type } }) {
            if (value.isValid())
                m.insert(QString::fromLatin1(key), value);
        }
        return m;
    };
    outline.applyStatusNotification(
        info(QStringLiteral("memcached"), QStringLiteral("started"), QStringLiteral("Homebrew")));
    EXPECT_EQ(memcached->status, QStringLiteral("started"));
    EXPECT_EQ(outline.cellFor(memcached.get())->startStopButton()->text(), QStringLiteral("Stop"));
    // Without "type", or with a value that is no text, nothing changes.
    outline.applyStatusNotification(info(QStringLiteral("memcached"), QStringLiteral("stopped"), QVariant()));
    // A QVariant holding 3 would convert to the text "3" without complaint, so the status stays
    // "started" only if the type of the value is checked before it is read.
    outline.applyStatusNotification(info(QStringLiteral("memcached"), 3, QStringLiteral("Homebrew")));
    EXPECT_EQ(memcached->status, QStringLiteral("started"));
    // An id the group lacks only redraws.
    outline.applyStatusNotification(
        info(QStringLiteral("postgresql@14"), QStringLiteral("started"), QStringLiteral("Homebrew")));
    // Still two rows: a status for an unknown service must not add one.
    EXPECT_EQ(outline.brewEngine().engines.size(), 2u);
}

TEST_F(EngineOutlineTest, AnEmptyListShowsTheLabelUntilHomebrewRowsArrive)
{
    const QString brew = home.file(QStringLiteral("brew"));
    // The delay leaves a period in which no group has any rows, so the label can be seen before
    // the Homebrew row arrives.
    writeScript(brew, "sleep 0.3\necho 'Name Status'\necho 'memcached started'\n");
    home.setEnv("ORVANE_BREW", brew);
    HomebrewService::resetBrewPath();
    QWidget host;
    // The host owns the view and deletes it. The host must also be shown, because isVisible is
    // true only when the parents are visible too.
    auto* view = new EngineScrollView(&host);
    host.show();
    EngineOutline* outline = view->engineOutline;
    EXPECT_TRUE(view->noServiceLabel()->isVisible());
    EXPECT_FALSE(outline->isVisible());
    ASSERT_TRUE(waitUntil([&] { return outline->isVisible(); }));
    EXPECT_FALSE(view->noServiceLabel()->isVisible());
    ASSERT_EQ(outline->groups.size(), 1u);
    EXPECT_EQ(outline->groups[0], &outline->brewEngine());
    // A new load of an empty list hides it again, though the Homebrew rows are kept.
    outline->loadData();
    EXPECT_TRUE(view->noServiceLabel()->isVisible());
    EXPECT_FALSE(outline->isVisible());
    EXPECT_EQ(outline->groups.size(), 1u);
}

TEST_F(EngineOutlineTest, DropPositionsMapToAGroupAndAChildIndex)
{
    // Serves only as an address to compare with. It has no servers, so the child index has to come
    // from the row values and not from the group's contents.
    EngineGroup services(QStringLiteral("Services"));
    using Row = EngineOutline::RowAtPointer;
    using Kind = EngineOutline::RowKind;
    struct Case {
        const char* name;
        Row row;
        int y;
        EngineOutline::DropTarget expected;
    };
    // The row values are kind, group, index, expanded, top and height. A row at index 2 with top
    // 100 and height 40 spans 100 to 139: 102 is near the top and gives the gap before it, 2; 138
    // is near the bottom and gives 3; 120 is in the middle and gives -1, meaning onto the row.
    // Below an expanded header lies the first child, 0, but below a collapsed one the next place
    // among the groups, so group 0 gives 1 with a null parent.
    const Case cases[] = {
        { "upper edge of a server row", { Kind::server, &services, 2, false, 100, 40 }, 102, { &services, 2 } },
        { "lower edge of a server row", { Kind::server, &services, 2, false, 100, 40 }, 138, { &services, 3 } },
        { "onto a server row", { Kind::server, &services, 2, false, 100, 40 }, 120, { &services, -1 } },
        { "just below an expanded group header", { Kind::group, &services, 0, true, 0, 30 }, 28, { &services, 0 } },
        { "just below a collapsed group header", { Kind::group, &services, 0, false, 0, 30 }, 28, { nullptr, 1 } },
        { "above a group header", { Kind::group, &services, 1, true, 200, 30 }, 201, { nullptr, 1 } },
        { "below every row", {}, 500, { nullptr, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 3 is the number of groups, which is the index expected for a pointer below every
        // row.
        const auto target = EngineOutline::dropTargetFor(c.row, c.y, 3);
        EXPECT_EQ(target.parent, c.expected.parent);
        EXPECT_EQ(target.childIndex, c.expected.childIndex);
        // Validation refuses only the index -1 here. Places between groups pass it although their
        // parent is null; acceptDrop is what turns those down.
        EXPECT_EQ(EngineOutline::validateDrop(target), c.expected.childIndex >= 0);
    }
}

TEST_F(EngineOutlineTest, DropsReorderServicesOnlyAndADropAboveItselfStays)
{
    for (const char* n : { "A", "B", "C", "D" })
        addServer(QStringLiteral("Redis"), QString::fromLatin1(n), QStringLiteral("7.0"), QStringLiteral("6379"));
    EngineOutline outline;
    loadAndSettle(outline);
    // Reads the saved list anew on each call, so the checks cover what was stored and not just
    // what the outline shows.
    const auto order = [] {
        QStringList names;
        for (const auto& r : FileService::loadEngines())
            names << r->name;
        return names;
    };
    const auto idOf = [&](const char* n) { return listed(outline, QString::fromLatin1(n))->id; };

    // C into the gap after A.
    EXPECT_TRUE(outline.acceptDrop(idOf("C"), true, { &outline.localEngine(), 1 }));
    EXPECT_EQ(order(), (QStringList { "A", "C", "B", "D" }));
    // C (now second) into the gap right above itself, and right below itself: no move either way.
    EXPECT_TRUE(outline.acceptDrop(idOf("C"), true, { &outline.localEngine(), 1 }));
    EXPECT_EQ(order(), (QStringList { "A", "C", "B", "D" }));
    // Gaps are counted with the dragged row still in the list. C is at index 1, so gap 2 is the
    // one right after it; once C is taken out, that gap becomes 1 and C goes back to where it was.
    EXPECT_TRUE(outline.acceptDrop(idOf("C"), true, { &outline.localEngine(), 2 }));
    EXPECT_EQ(order(), (QStringList { "A", "C", "B", "D" }));
    // Refused: no text, the root, another group.
    EXPECT_FALSE(outline.acceptDrop(idOf("A"), false, { &outline.localEngine(), 3 }));
    EXPECT_FALSE(outline.acceptDrop(idOf("A"), true, { nullptr, 0 }));
    EXPECT_FALSE(outline.acceptDrop(idOf("A"), true, { &outline.brewEngine(), 0 }));
    // An id no entry has (a Homebrew row, a header) keeps the order.
    EXPECT_TRUE(outline.acceptDrop(QString(), true, { &outline.localEngine(), 0 }));
    EXPECT_EQ(order(), (QStringList { "A", "C", "B", "D" }));
    // The rows follow the list.
    QStringList shown;
    for (const auto& r : outline.localEngine().engines)
        shown << r->name;
    EXPECT_EQ(shown, (QStringList { "A", "C", "B", "D" }));
    // A drag carries the server's id as its text, the same value acceptDrop expects, and that ties
    // the two ends of a drag together.
    EXPECT_EQ(outline.pasteboardTextFor(outline.indexOf(outline.localEngine().engines[0].get())), idOf("A"));
}

// Sends real drag events, so the path from a pointer position through the row lookup and drop
// target to the saved order is covered as a whole.
TEST_F(EngineOutlineTest, ADropEventOnTheViewLandsInTheGapUnderThePointer)
{
    for (const char* n : { "A", "B", "C", "D" })
        addServer(QStringLiteral("Redis"), QString::fromLatin1(n), QStringLiteral("7.0"), QStringLiteral("6379"));
    EngineOutline outline;
    outline.resize(500, 400);
    outline.show();
    loadAndSettle(outline);
    // Lets the pending show and layout events run, so that the row rectangles used below match the
    // shown view.
    QApplication::processEvents();
    const auto drop = [&](const char* dragged, const char* overRow, int yInRow) {
        auto* mime = new QMimeData;
        mime->setText(listed(outline, QString::fromLatin1(overRow)) ? listed(outline, QString::fromLatin1(dragged))->id
                                                                    : QString());
        // The rectangle is in viewport coordinates, which is why the events are sent to the
        // viewport and not to the outline itself.
        const QRect rect = outline.visualRect(outline.indexOf(listed(outline, QString::fromLatin1(overRow)).get()));
        const QPoint at(rect.center().x(), rect.top() + yInRow);
        // As a drag does it: enter and move over the view, then drop (the drop goes to the widget that took the enter).
        QDragEnterEvent enter(at, Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outline.viewport(), &enter);
        QDragMoveEvent move(at, Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outline.viewport(), &move);
        QDropEvent event(QPointF(at), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outline.viewport(), &event);
        // Drag events only point to the data and do not own it, so it is freed here, after the
        // last event that uses it.
        delete mime;
        return event.isAccepted();
    };
    const auto order = [] {
        QStringList names;
        for (const auto& r : FileService::loadEngines())
            names << r->name;
        return names;
    };
    // Onto the middle of a row: refused, nothing moves.
    EXPECT_FALSE(drop("C", "B", EngineOutline::serverRowHeight / 2));
    EXPECT_EQ(order(), (QStringList { "A", "B", "C", "D" }));
    // Onto the upper edge of B: the gap after A.
    EXPECT_TRUE(drop("C", "B", 2));
    EXPECT_EQ(order(), (QStringList { "A", "C", "B", "D" }));
    // Onto the lower edge of D: the end of the list.
    EXPECT_TRUE(drop("A", "D", EngineOutline::serverRowHeight - 2));
    // The order before was A, C, B, D, so the lower edge of D is gap 4. Taking A out of the front
    // moves that gap to 3, which is the end of the remaining three.
    EXPECT_EQ(order(), (QStringList { "C", "B", "D", "A" }));
}

// Not a test of its own: the other application, posting one change notification with the object it is given.
TEST(ListNotifyChild, DISABLED_PostsAsAnotherApplication)
{
    // The DISABLED_ prefix keeps this out of ordinary runs; the check covers a run that includes
    // disabled tests without being started as the child.
    if (!child_test::isChild())
        GTEST_SKIP();
    // The name and object come from the environment set by the parent. The same details go with
    // both kinds of notification, though only the status one is expected to act on them.
    DistributedNotificationCenter::defaultCenter().post(qEnvironmentVariable("LIST_TEST_NAME"),
        qEnvironmentVariable("LIST_TEST_OBJECT"),
        { { QStringLiteral("id"), QStringLiteral("memcached") },
            { QStringLiteral("status"), QStringLiteral("started") },
            { QStringLiteral("type"), QStringLiteral("Homebrew") } });
}

TEST_F(EngineOutlineTest, NotificationsFromAnotherProcessReloadUnlessTheyNameThisApplication)
{
    const QString brew = home.file(QStringLiteral("brew"));
    writeScript(brew, "echo 'Name Status'\necho 'memcached stopped'\n");
    home.setEnv("ORVANE_BREW", brew);
    HomebrewService::resetBrewPath();
    addServer(QStringLiteral("Redis"), QStringLiteral("a"), QStringLiteral("7.0"), QStringLiteral("6379"));
    EngineOutline outline;
    outline.loadData();
    ASSERT_TRUE(waitUntil([&] { return !outline.brewEngine().engines.empty(); }));
    // Lets the remaining work of the first load finish before its records are remembered for
    // comparison.
    pumpFor(std::chrono::milliseconds(100));
    // A load reads the list anew, so the Services records are replaced; a redraw alone keeps them.
    auto before = outline.localEngine().engines.front();
    // Starts this test program again to run just the posting test and collects its result.
    // Checking the outcome keeps a failed child from looking like an ignored notification.
    const auto post = [&](const char* name, const char* object) {
        const QString test = QStringLiteral("ListNotifyChild.DISABLED_PostsAsAnotherApplication");
        const auto outcome = child_test::run(test,
            { { QStringLiteral("LIST_TEST_NAME"), QString::fromLatin1(name) },
                { QStringLiteral("LIST_TEST_OBJECT"), QString::fromLatin1(object) } });
        EXPECT_TRUE(child_test::passed(outcome, test)) << outcome.standardOutput.toStdString();
    };

    post("EngineDataChanged", BundleInfo::mainIdentifier); // this application's own: ignored
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(outline.localEngine().engines.front(), before);

    const auto listedBrew = outline.brewEngine().engines.front();
    post("EngineDataChanged", BundleInfo::helperIdentifier);
    EXPECT_TRUE(waitUntil([&] { return outline.localEngine().engines.front() != before; }));
    // That load listed Homebrew again; its rows are new records.
    ASSERT_TRUE(waitUntil([&] { return outline.brewEngine().engines.front() != listedBrew; }));
    // Taken only after the new Homebrew rows are in. A record from the earlier list would no
    // longer be the one that a status notification updates.
    const auto memcached = outline.brewEngine().engines.front();
    post("EngineStatusChanged", BundleInfo::mainIdentifier);
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(memcached->status, QStringLiteral("stopped"));
    // The script still reports "stopped", so "started" can come only from the details in the
    // notification and not from another listing.
    post("EngineStatusChanged", BundleInfo::helperIdentifier);
    EXPECT_TRUE(waitUntil([&] { return memcached->status == QLatin1String("started"); }));
}
