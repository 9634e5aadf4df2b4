#include "control/StatusText.h"
#include "control/SystemService.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/NotificationService.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using testing_support::waitUntil;

namespace {

QString lockFile(const EngineModel& record, bool pending)
{
    const QString marker = *SystemService::startingMarkerURL(record);
    return marker.left(marker.size() - QStringLiteral(".starting").size()) + (pending ? QStringLiteral(".pending") : QString());
}

// Deletions and edits against the locks alone: no process of the server runs, so every flow here either needs no
// stop or ends before one. Statuses are heard through a centre bound in the test's own home.
class ChangeFlowLocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_token = m_center.addObserver(QString(NotificationService::engineStatusChanged), [this](const Notification& n) {
            if (n.userInfo.value(QStringLiteral("id")).toString() == m_id)
                m_statuses << n.userInfo.value(QStringLiteral("status")).toString();
        });
        m_sentinelToken = m_center.addObserver(QStringLiteral("ChangeFlowSentinel"), [this](const Notification&) { ++m_sentinels; });
    }
    void TearDown() override
    {
        m_center.removeObserver(m_token);
        m_center.removeObserver(m_sentinelToken);
    }

    // Every status posted before this call has been delivered when it returns.
    QStringList statuses()
    {
        const int before = m_sentinels.load();
        m_center.post(QStringLiteral("ChangeFlowSentinel"), QStringLiteral("test"));
        EXPECT_TRUE(waitUntil([&] { return m_sentinels.load() > before; }));
        return m_statuses;
    }

    std::shared_ptr<EngineModel> listedServer(const QString& id)
    {
        auto record = std::make_shared<EngineModel>();
        record->id = id;
        record->type = QStringLiteral("MongoDB");
        record->name = QStringLiteral("Before");
        record->version = QStringLiteral("7.0");
        EXPECT_TRUE(FileService::saveEngine(record));
        return record->copy();
    }

    TempHome m_home;
    DistributedNotificationCenter m_center;
    QString m_id;
    QStringList m_statuses;
    std::atomic<int> m_sentinels{0};

private:
    DistributedNotificationCenter::Token m_token = 0;
    DistributedNotificationCenter::Token m_sentinelToken = 0;
};

// A change announces itself at once, keeps every other start, stop, deletion and edit out while it waits for the
// operation that runs, and leaves both lock files empty and free when done.
TEST_F(ChangeFlowLocks, aChangeAnnouncesItselfWaitsForTheRunningOperationAndCleansUp)
{
    struct Case {
        const char* name;
        bool listed;
        QString pendingKind;
        std::function<EngineError(const EngineModel&)> change;
        EngineError expected;
        QString storedName;  // empty: nothing listed afterwards
    };
    const std::vector<Case> cases = {
        {"an edit of the name and the auto-start flag only", true, QStringLiteral("edit"),
         [](const EngineModel& r) {
             auto edited = r.copy();
             edited->name = QStringLiteral("After");
             edited->autoStartup = false;
             return SystemService::editServer(*edited, true);
         },
         EngineError::ok, QStringLiteral("After")},
        {"a deletion of a server another application removed", false, QStringLiteral("delete"),
         [](const EngineModel& r) { return SystemService::deleteServer(r); }, EngineError::cancelled, {}},
        {"an edit of a server another application removed", false, QStringLiteral("edit"),
         [](const EngineModel& r) {
             auto edited = r.copy();
             edited->port = QStringLiteral("1234");
             return SystemService::editServer(*edited, true);
         },
         EngineError::cancelled, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_id = QString::fromLatin1(c.name).left(12).replace(QLatin1Char(' '), QLatin1Char('-'));
        m_statuses.clear();
        std::shared_ptr<EngineModel> record = listedServer(m_id);
        if (!c.listed) {
            ASSERT_TRUE(FileService::updateEngines([](FileService::EngineList& list) { list.clear(); }));
        }

        // A start of the server runs meanwhile (held by another descriptor, as another process would hold it).
        const int running = SystemService::openOperationLock(*record, false);
        ASSERT_GE(running, 0);
        ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
        const unsigned char start = SystemService::operationByteStart;
        ASSERT_EQ(::pwrite(running, &start, 1, 0), 1);

        std::atomic<int> result{-1};
        std::thread flow([&] { result = int(c.change(*record)); });
        // EXPECT, not ASSERT: the flow thread must be released and joined whatever happens.
        EXPECT_TRUE(waitUntil([&] { return SystemService::pendingAction(*record) == c.pendingKind; }));
        EXPECT_EQ(SystemService::operationStatus(*record), QString(StatusText::starting));
        EXPECT_EQ(SystemService::liveStatus(*record), QString(StatusText::starting));
        EXPECT_EQ(SystemService::deleteServer(*record), EngineError::operationInProgress);
        EXPECT_EQ(SystemService::editServer(*record, false), EngineError::operationInProgress);
        EXPECT_EQ(SystemService::guardedStart(*record), EngineError::operationInProgress);
        EXPECT_EQ(SystemService::guardedStop(*record), EngineError::operationInProgress);
        // Announced once; the refused attempts posted nothing. The change cannot have acted yet.
        EXPECT_EQ(statuses(), QStringList{QString(StatusText::refresh)});
        EXPECT_EQ(result.load(), -1);

        ASSERT_EQ(::ftruncate(running, 0), 0);
        ::close(running);
        flow.join();
        EXPECT_EQ(EngineError(result.load()), c.expected);
        // No stop was needed, so none was announced; the finish asks every list to redraw.
        EXPECT_EQ(statuses(), (QStringList{QString(StatusText::refresh), QString(StatusText::refresh)}));
        EXPECT_EQ(SystemService::pendingAction(*record), std::nullopt);
        EXPECT_EQ(SystemService::operationStatus(*record), std::nullopt);
        EXPECT_EQ(QFileInfo(lockFile(*record, true)).size(), 0);
        EXPECT_EQ(QFileInfo(lockFile(*record, false)).size(), 0);

        const auto list = FileService::loadEngines();
        if (c.storedName.isEmpty()) {
            EXPECT_TRUE(list.empty());
        } else {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]->name, c.storedName);
            EXPECT_FALSE(list[0]->autoStartup);
            EXPECT_EQ(list[0]->port, record->port);
        }
        ASSERT_TRUE(FileService::updateEngines([](FileService::EngineList& l) { l.clear(); }));
    }
}

// Without a place for lock files a change cannot announce itself, so it does nothing at all.
TEST_F(ChangeFlowLocks, withoutLockFilesNothingIsChangedOrPosted)
{
    m_id = QStringLiteral("no-locks");
    const auto record = listedServer(m_id);
    SystemService::Hooks hooks;
    hooks.appSupportURL = [](const QString& subfolder) -> std::optional<QString> {
        if (subfolder == SystemService::operationsFolder)
            return std::nullopt;
        return SystemService::defaultAppSupportURL(subfolder);
    };
    SystemService::setHooks(hooks);
    auto edited = record->copy();
    edited->name = QStringLiteral("After");
    EXPECT_EQ(SystemService::editServer(*edited, false), EngineError::failed);
    EXPECT_EQ(SystemService::deleteServer(*record), EngineError::failed);
    SystemService::resetHooks();

    EXPECT_TRUE(statuses().isEmpty());
    const auto list = FileService::loadEngines();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->name, QStringLiteral("Before"));
}

// A guarded start or stop looks for an announced change both before it takes the operation lock (so it never
// even opens that lock while a change waits) and after (so a change that announced itself in between is not
// overtaken). Each row takes one of the two looks away from what would otherwise be refused.
TEST_F(ChangeFlowLocks, aGuardedStartOrStopLooksForAPendingChangeBeforeAndAfterTakingTheOperationLock)
{
    m_id = QStringLiteral("looks-twice");
    const auto record = listedServer(m_id);
    record->port = QString();  // a start that got through would end with invalidPort, a stop with its own result
    const QString pendingPath = lockFile(*record, true);
    const QString operationPath = lockFile(*record, false);
    const auto holdPending = [&] {
        const int fd = ::open(QFile::encodeName(pendingPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const unsigned char deletion = SystemService::pendingByteDelete;
        EXPECT_EQ(::pwrite(fd, &deletion, 1, 0), 1);
        return fd;
    };

    for (const bool starting : {true, false}) {
        SCOPED_TRACE(starting ? "start" : "stop");
        const auto guarded = [&] { return starting ? SystemService::guardedStart(*record) : SystemService::guardedStop(*record); };

        // Before: a change is pending and the operation lock cannot even be opened. Only the first look tells
        // "in progress" from "failed".
        {
            const int pending = holdPending();
            QFile::remove(operationPath);
            ASSERT_TRUE(QDir().mkpath(operationPath));
            EXPECT_EQ(guarded(), EngineError::operationInProgress);
            QDir(operationPath).removeRecursively();
            ::close(pending);
        }
        // After: the change announces itself just as the operation lock is being opened, after the first look.
        {
            int pending = -1;
            int calls = 0;
            SystemService::Hooks hooks;
            hooks.appSupportURL = [&](const QString& subfolder) -> std::optional<QString> {
                if (subfolder == SystemService::operationsFolder && ++calls == 2)
                    pending = holdPending();
                return SystemService::defaultAppSupportURL(subfolder);
            };
            SystemService::setHooks(hooks);
            EXPECT_EQ(guarded(), EngineError::operationInProgress);
            SystemService::resetHooks();
            EXPECT_GE(pending, 0);
            ::close(pending);
        }
    }
    EXPECT_TRUE(statuses().isEmpty()) << "an early end posts nothing";
}

} // namespace
