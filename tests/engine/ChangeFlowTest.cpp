/*
 * Drives deletions and edits of database servers through SystemService and checks what they leave
 * behind. The tests lay out server binaries, mostly fakes, store a record, start the server and
 * then call deleteServer or editServer. Afterwards they compare the stored list, the launchd job,
 * the process, the port and the data folder, since a change has to leave these in agreement. One
 * test lets a second process hold a start open, and the status notifications collected by the
 * fixture show the order of the steps.
 */
#include "control/EngineDiagnostics.h"
#include "control/EngineTable.h"
#include "control/StatusText.h"
#include "control/SystemService.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessInfo.h"
#include "platform/proc/ProcessRunner.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/NotificationService.h"
#include "tests/support/ChildTest.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <iostream>
#include <thread>

#include <signal.h>

using namespace std::chrono_literals;

namespace {

using testing_support::EngineFixture;
using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

// Carries the server's id to the second process, which then reads the record from the stored list
// by itself.
constexpr const char* serverIdVariable = "ORVANE_TEST_SERVER_ID";
// Has to match the suite and test name below, as the child is started and its result checked by
// this string. The DISABLED_ prefix keeps GoogleTest from running that test in a normal run.
const QString childStart = QStringLiteral("ChangeFlowChild.DISABLED_guardedStartOfTheListedServer");

// Run only as the second process of the tests below: starts the listed server through the guarded start, as the
// other application would.
TEST(ChangeFlowChild, DISABLED_guardedStartOfTheListedServer)
{
    // Covers a run with disabled tests switched on, where no parent has set the id.
    if (!child_test::isChild(childStart))
        GTEST_SKIP() << "run by the change flow tests";
    const QString id = qEnvironmentVariable(serverIdVariable);
    const auto list = FileService::loadEngines();
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->id == id; });
    ASSERT_NE(found, list.end());
    EXPECT_EQ(SystemService::guardedStart(**found), EngineError::ok) << EngineDiagnostics::describe(**found).toStdString();
}

// Tells whether something takes TCP connections on the loopback port. A refused connection answers
// false without using up the three seconds.
bool accepts(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    return socket.waitForConnected(3000);
}

class ChangeFlowTest : public ::testing::Test {
protected:
    ChangeFlowTest()
    {
        m_home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000"));
        // Each notification is kept as "id status" in one list for all servers; statusesOf() picks
        // out those of one server.
        m_token = m_center.addObserver(QString(NotificationService::engineStatusChanged), [this](const Notification& n) {
            m_statuses << n.userInfo.value(QStringLiteral("id")).toString() + QLatin1Char(' ')
                    + n.userInfo.value(QStringLiteral("status")).toString();
        });
    }
    // The callback writes to m_statuses, so it is removed while that member still exists.
    ~ChangeFlowTest() override { m_center.removeObserver(m_token); }

    // Text for a failed assertion: the last recorded failure, or an empty line if there is none,
    // followed by the server's logs.
    std::string why(const EngineModel& record)
    {
        return EngineDiagnostics::lastFailure(record).value_or(QString()).toStdString() + "\n"
            + EngineFixture::logsOf(record);
    }
    // Empty when launchd has no job for the record. The label is dereferenced unchecked, so the
    // record has to be of a type that has one.
    std::optional<SystemService::LaunchdJobRow> job(const EngineModel& record)
    {
        return SystemService::launchdJob(*EngineTable::agentLabel(record));
    }
    // A listed server of the type with its data folder made, as the new-server window leaves it.
    std::shared_ptr<EngineModel> listed(const QString& type, const QString& binaries, const QString& dataFolder = {})
    {
        auto record = m_engines.record(type, binaries, dataFolder);
        EXPECT_TRUE(FileService::saveEngine(record));
        return record->copy();
    }
    // Loads the list anew on each call, so it shows what was saved and not what a test holds in
    // memory; null when the id is not listed.
    std::shared_ptr<EngineModel> stored(const QString& id)
    {
        const auto list = FileService::loadEngines();
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->id == id; });
        return found == list.end() ? nullptr : *found;
    }
    // The statuses this account heard for the server, in the order they came.
    QStringList statusesOf(const EngineModel& record)
    {
        QStringList out;
        for (const QString& s : m_statuses) {
            // The blank belongs to the prefix, so that "ORPHAN-1" does not pick up the statuses of
            // "ORPHAN-10".
            if (s.startsWith(record.id + QLatin1Char(' ')))
                out << s.mid(record.id.size() + 1);
        }
        return out;
    }
    // True when the expected statuses occur in this order, with others allowed in between. For
    // expected refresh, stopping, refresh and heard refresh, starting, stopping, refresh, "at"
    // goes 1, 1, 2, 3 and reaches the end.
    static bool inOrder(const QStringList& heard, const QStringList& expected)
    {
        qsizetype at = 0;
        for (const QString& s : heard) {
            if (at < expected.size() && s == expected[at])
                ++at;
        }
        return at == expected.size();
    }
    // Where a trashed item lands: under its own last path part, provided that name was still free
    // in the trash.
    static QString inTrash(const QString& path)
    {
        return Paths::dataHome() + QStringLiteral("/Trash/files/") + QFileInfo(path).fileName();
    }

    // Declared first, so the home is set up before the other members and outlives them.
    TempHome m_home;
    ScriptedPresenter m_presenter;
    DistributedNotificationCenter m_center;
    QStringList m_statuses;
    EngineFixture m_engines;

private:
    DistributedNotificationCenter::Token m_token = 0;
};

// Another process is starting the server when the change is asked for: the change shows itself pending at once,
// keeps new starts and changes out, waits for the start to end, then stops the server and does its work.
TEST_F(ChangeFlowTest, changesWaitForAStartRunningInAnotherProcess)
{
    struct Case {
        const char* name;
        bool deletion;
    };
    for (const Case& c : {Case{"deletion", true}, Case{"port edit with restart", false}}) {
        SCOPED_TRACE(c.name);
        m_statuses.clear();
        // The first four letters, "dele" and "port", give each round its own name for the binaries
        // and the trigger file.
        const QString binaries = m_engines.layOut(QStringLiteral("MongoDB"), QString::fromLatin1(c.name).left(4));
        const QString trigger = m_home.file(QString::fromLatin1(c.name).left(4) + QStringLiteral("-listen"));
        // The fake server does not listen until the trigger file exists, so the test decides how
        // long the start stays unfinished.
        EngineFixture::configureFake(binaries, "listen-when=" + QFile::encodeName(trigger) + "\n");
        auto record = listed(QStringLiteral("MongoDB"), binaries);
        // The new port goes into a copy; the old record is still needed to check that its port
        // went quiet.
        auto edited = record->copy();
        edited->port = QString::number(EngineFixture::freePort());

        ProcessRunner::Outcome child;
        std::jthread starter([&] { child = child_test::run(childStart, {{QString::fromLatin1(serverIdVariable), record->id}}); });
        // Stays -1 until the change returns, which lets the test see that it is still waiting.
        std::atomic<int> result{-1};
        // Declared before the guard below, as locals are destroyed in reverse order: the guard
        // writes the trigger first, and only then do the two jthreads join. The other way round,
        // an early return would wait for a start that nothing lets go.
        std::jthread change;
        // On an early failure the waiting start is let go, so both threads end.
        const std::unique_ptr<void, std::function<void(void*)>> release(&starter, [&](void*) { writeFile(trigger, "go"); });
        // Both conditions are needed: the status shows that the other process holds the start, and
        // the job supplies the pid read next. The long limit leaves time for that process to come
        // up.
        ASSERT_TRUE(waitUntil([&] { return SystemService::operationStatus(*record) == StatusText::starting && job(*record); }, 30s));
        const pid_t started = pid_t(job(*record)->pid.toInt());

        // Runs on its own thread because the call blocks until the start in the other process has
        // ended.
        change = std::jthread([&] {
            result = int(c.deletion ? SystemService::deleteServer(*record) : SystemService::editServer(*edited, true));
        });
        const QString kind = c.deletion ? QStringLiteral("delete") : QStringLiteral("edit");
        ASSERT_TRUE(waitUntil([&] { return SystemService::pendingAction(*record) == kind; }));
        EXPECT_TRUE(waitUntil([&] { return statusesOf(*record).contains(StatusText::refresh); }));
        // A second request is turned away with an error instead of waiting in line behind the
        // pending change.
        EXPECT_EQ(SystemService::guardedStart(*record), EngineError::operationInProgress);
        EXPECT_EQ(SystemService::deleteServer(*record), EngineError::operationInProgress);
        EXPECT_EQ(result.load(), -1) << "acted while the start held the server";

        writeFile(trigger, "go");
        // Joined before "child" is read, because that thread fills it in. The same goes for the
        // change and its result below.
        starter.join();
        EXPECT_TRUE(child_test::passed(child, childStart)) << child.standardOutput.toStdString();
        change.join();
        ASSERT_EQ(EngineError(result.load()), EngineError::ok) << why(*record);
        // Holds for the edit as well: the restart brings up a new process and does not keep the
        // old one.
        EXPECT_FALSE(ProcessInfo::isAlive(started));
        EXPECT_EQ(SystemService::pendingAction(*record), std::nullopt);
        EXPECT_EQ(SystemService::operationStatus(*record), std::nullopt);

        if (c.deletion) {
            EXPECT_FALSE(stored(record->id));
            EXPECT_FALSE(job(*record));
            EXPECT_FALSE(QFileInfo::exists(record->dbPath));
            EXPECT_TRUE(QFileInfo(inTrash(record->dbPath)).isDir());
            EXPECT_TRUE(m_engines.processesLeft().empty());
            // Notifications can arrive after the call has returned, so the order is polled for and
            // not checked once.
            EXPECT_TRUE(waitUntil([&] {
                return inOrder(statusesOf(*record), {StatusText::refresh, StatusText::stopping, StatusText::refresh});
            })) << statusesOf(*record).join(QLatin1Char(',')).toStdString();
        } else {
            ASSERT_TRUE(stored(record->id));
            EXPECT_EQ(stored(record->id)->port, edited->port);
            // The stored port alone would not prove a restart with the new setting, so both ports
            // are tried: the new one answers and the old one no longer does.
            EXPECT_TRUE(accepts(edited->port.toInt()));
            EXPECT_FALSE(accepts(record->port.toInt()));
            EXPECT_EQ(SystemService::liveStatus(*stored(record->id)), StatusText::started);
            EXPECT_TRUE(waitUntil([&] {
                return inOrder(statusesOf(*record), {StatusText::refresh, StatusText::stopping, StatusText::starting,
                                                     StatusText::refresh});
            })) << statusesOf(*record).join(QLatin1Char(',')).toStdString();
            EXPECT_EQ(SystemService::guardedStop(*stored(record->id)), EngineError::ok);
        }
    }
}

// Deleting an unmanaged folder acts on that folder only. A server listed meanwhile under the same id is taken in
// its place only when it is that very folder; any other listed server keeps running and keeps its data.
TEST_F(ChangeFlowTest, anUnmanagedDeletionActsOnlyOnTheConfirmedFolder)
{
    // What the stored list holds under the orphan's id when the deletion is asked for; "none"
    // leaves it unlisted.
    enum class Listed { none, otherType, otherFolder, thatFolder };
    struct Case {
        const char* name;
        Listed listed;
        bool throughLink;
        EngineError expected;
    };
    const std::vector<Case> cases = {
        {"orphan reached through a link", Listed::none, true, EngineError::ok},
        {"same id listed for another engine", Listed::otherType, false, EngineError::cancelled},
        {"same id listed with another folder", Listed::otherFolder, false, EngineError::cancelled},
        {"the folder was listed again meanwhile", Listed::thatFolder, true, EngineError::ok},
    };
    const QString binaries = m_engines.layOut(QStringLiteral("MongoDB"));
    EngineFixture::configureFake(binaries, "");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id for each row also keeps the names in the trash apart.
        const QString id = QStringLiteral("ORPHAN-%1").arg(++n);
        // The listed server is MongoDB in each row that has one, so an orphan of type MySQL shares
        // the id but not the engine.
        const QString orphanType = c.listed == Listed::otherType ? QStringLiteral("MySQL") : QStringLiteral("MongoDB");
        const QString orphan = Paths::applicationSupport() + QStringLiteral("/Engines/") + orphanType.toLower()
            + QLatin1Char('/') + id;
        writeFile(orphan + QStringLiteral("/confirmed-data"), "keep me unless confirmed");

        // Never saved: the request only describes the folder whose deletion was confirmed.
        EngineModel request;
        request.id = id;
        request.type = orphanType;
        request.status = StatusText::unmanaged;
        request.dbPath = orphan;
        if (c.throughLink) {
            // The path now differs in text from the real folder. In the last row the listed server
            // uses the real path and the request the link, so they match only if the folders
            // themselves are compared.
            request.dbPath = m_home.file(QStringLiteral("link-") + id);
            ASSERT_TRUE(QFile::link(orphan, request.dbPath));
        }

        std::shared_ptr<EngineModel> server;
        if (c.listed != Listed::none) {
            // An empty folder argument leaves the choice to the fixture, which gives the server a
            // data folder other than the orphan.
            server = m_engines.record(QStringLiteral("MongoDB"), binaries, c.listed == Listed::thatFolder ? orphan : QString());
            server->id = id;
            ASSERT_TRUE(FileService::saveEngine(server));
            QDir().mkpath(server->dbPath);
            writeFile(server->dbPath + QStringLiteral("/its-own-data"), "x");
            ASSERT_EQ(SystemService::guardedStart(*server), EngineError::ok) << why(*server);
        }
        // Taken before the deletion, so the pid can be compared afterwards.
        const auto running = server ? job(*server) : std::nullopt;

        EXPECT_EQ(SystemService::deleteServer(request), c.expected);
        if (c.expected == EngineError::ok) {
            EXPECT_FALSE(QFileInfo::exists(orphan));
            // The trash holds the real folder under its own name, "ORPHAN-1" and not
            // "link-ORPHAN-1", with its content.
            EXPECT_TRUE(QFileInfo::exists(inTrash(orphan) + QStringLiteral("/confirmed-data")));
            EXPECT_FALSE(stored(id));
            if (server) {
                EXPECT_FALSE(job(*server));
            }
        } else {
            EXPECT_TRUE(QFileInfo::exists(orphan + QStringLiteral("/confirmed-data")));
            EXPECT_TRUE(QFileInfo::exists(server->dbPath + QStringLiteral("/its-own-data")));
            EXPECT_TRUE(stored(id));
            // Both optionals are dereferenced next, so the test stops here if either is empty. An
            // equal pid then shows that the server was not even restarted.
            ASSERT_TRUE(running && job(*server));
            EXPECT_EQ(job(*server)->pid, running->pid);
            EXPECT_EQ(SystemService::liveStatus(*server), StatusText::started);
            EXPECT_EQ(SystemService::guardedStop(*server), EngineError::ok);
        }
    }
    EXPECT_TRUE(m_engines.processesLeft().empty());
}

// A running server is stopped for an edit only when a setting it runs with changed, and started again only when
// asked; when it cannot be confirmed stopped, nothing is stored.
TEST_F(ChangeFlowTest, editsStopOnlyForSettingsTheServerRunsWith)
{
    enum class Edit { nameAndAutoStart, port, portOfAnUnstoppableServer };
    struct Case {
        const char* name;
        QString type;
        Edit edit;
        bool restart;
        EngineError expected;
        bool runsAfter;
        bool samePid;
    };
    // The last two values are read together: running with the same pid means untouched, running
    // with another pid means restarted, and not running means stopped for good.
    const std::vector<Case> cases = {
        {"name and auto-start", QStringLiteral("MongoDB"), Edit::nameAndAutoStart, false, EngineError::ok, true, true},
        {"port, restarted", QStringLiteral("MongoDB"), Edit::port, true, EngineError::ok, true, false},
        {"port, left stopped", QStringLiteral("MongoDB"), Edit::port, false, EngineError::ok, false, false},
        {"real Redis port, restarted", QStringLiteral("Redis"), Edit::port, true, EngineError::ok, true, false},
        {"stop cannot be confirmed", QStringLiteral("MongoDB"), Edit::portOfAnUnstoppableServer, true,
         EngineError::failed, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Redis runs from a real installation, so its row is left out where that can't run; the
        // fakes need no such check.
        if (c.type == QLatin1String("Redis") && EngineFixture::whyNotRunnable(c.type)) {
            std::cout << "skipped: " << EngineFixture::whyNotRunnable(c.type)->toStdString() << "\n";
            continue;
        }
        const QString binaries = m_engines.layOut(c.type, c.type == QLatin1String("Redis") ? QString() : QString::fromLatin1(c.name).left(4));
        if (c.type != QLatin1String("Redis"))
            EngineFixture::configureFake(binaries, "");
        auto record = listed(c.type, binaries);
        pid_t before = 0;
        if (c.edit == Edit::portOfAnUnstoppableServer) {
            // The pid file names the same engine build serving another folder: the stop refuses to touch it.
            const QString elsewhere = m_home.file(QStringLiteral("elsewhere"));
            QDir().mkpath(elsewhere);
            ProcessRunner::Options options;
            options.workingDirectory = elsewhere;
            before = ProcessRunner::spawnDetached(binaries + QStringLiteral("/bin/mongod"),
                                                  {QStringLiteral("--port"), QStringLiteral("0")}, options);
            ASSERT_GT(before, 0);
            // Right after the spawn, the child may still show the path of the test program. The
            // pid file is written only once the pid belongs to the expected binary.
            ASSERT_TRUE(waitUntil([&] { return ProcessInfo::executablePath(before) == binaries + QStringLiteral("/bin/mongod"); }));
            writeFile(record->dbPath + QStringLiteral("/mongod.pid"), QByteArray::number(before) + "\n");
        } else {
            ASSERT_EQ(SystemService::guardedStart(*record), EngineError::ok) << why(*record);
            before = pid_t(job(*record)->pid.toInt());
        }

        auto edited = record->copy();
        if (c.edit == Edit::nameAndAutoStart) {
            // Neither value affects a running server, so this edit is stored without a stop, and
            // the pid stays the same.
            edited->name = QStringLiteral("Renamed");
            edited->autoStartup = false;
        } else {
            edited->port = QString::number(EngineFixture::freePort());
        }
        EXPECT_EQ(SystemService::editServer(*edited, c.restart), c.expected) << why(*record);

        const auto after = stored(record->id);
        ASSERT_TRUE(after);
        // Whole records are compared: a failed edit has to leave the old one in full, not just the
        // old port.
        EXPECT_EQ(*after, c.expected == EngineError::ok ? *edited : *record);
        EXPECT_EQ(ProcessInfo::isAlive(before), c.samePid);
        const int port = after->port.toInt();
        // This process was spawned directly and not through guardedStart, so the test ends it by
        // signal. It was given port 0, so the port checks below do not apply to it.
        if (c.edit == Edit::portOfAnUnstoppableServer) {
            ::kill(before, SIGKILL);
            continue;
        }
        // After a stored edit this is the new port. In the row left stopped nothing answers on it,
        // and the live status has to agree.
        EXPECT_EQ(accepts(port), c.runsAfter);
        EXPECT_EQ(SystemService::liveStatus(*after), c.runsAfter ? StatusText::started : StatusText::stopped);
        if (c.runsAfter) {
            EXPECT_EQ(SystemService::guardedStop(*after), EngineError::ok);
        }
        EXPECT_TRUE(m_engines.processesLeft().empty());
    }
}

} // namespace
