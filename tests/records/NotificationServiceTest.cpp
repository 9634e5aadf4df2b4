/*
 * Checks that posting an engine change delivers a notification with the right name, sender and
 * payload, inside the posting process and in another one. A test sets the process's identity,
 * registers a Received observer, posts through NotificationService, waits for delivery and
 * inspects what arrived; the observer must exist before the post. The cross-process test runs a
 * disabled test of this same program as its child, which posts under the helper's identity while
 * the parent listens under the main one.
 */
#include "records/NotificationService.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "records/EngineModel.h"
#include "tests/support/ChildTest.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

const QString helperId = QString::fromLatin1(BundleInfo::helperIdentifier);
const QString mainId = QString::fromLatin1(BundleInfo::mainIdentifier);

// Collects what the distributed centre delivers to this process, for as long as it lives.
class Received {
public:
    // The callback writes through this into m_notes, so the object must stay where it was built
    // until the destructor removes the observer.
    explicit Received(const QString& name)
        : m_token(DistributedNotificationCenter::defaultCenter().addObserver(
            name, [this](const Notification& n) { m_notes.push_back(n); }))
    {
    }
    ~Received() { DistributedNotificationCenter::defaultCenter().removeObserver(m_token); }
    bool waitForOne()
    {
        return testing_support::waitUntil([this] { return !m_notes.empty(); });
    }
    const std::vector<Notification>& notes() const { return m_notes; }
    void clear() { m_notes.clear(); }

private:
    // Declared before m_token because members are built in this order: the observer that m_token's
    // initializer registers needs a vector that already exists.
    std::vector<Notification> m_notes;
    DistributedNotificationCenter::Token m_token;
};

EngineModel redisRecord()
{
    EngineModel r;
    r.id = QStringLiteral("7C1D");
    r.type = QStringLiteral("Redis");
    r.name = QStringLiteral("cache");
    r.status = QStringLiteral("stopped");
    return r;
}

class NotificationServiceTest : public ::testing::Test {
protected:
    // One home for the whole suite: a process binds its notification socket once, in the runtime folder of the
    // moment, and keeps it.
    static void SetUpTestSuite() { s_home = std::make_unique<TempHome>(); }
    static void TearDownTestSuite() { s_home.reset(); }
    // The identity is global to the process and actAs changes it, so it is saved here and put back
    // in TearDown, which runs even after a failed assertion.
    void SetUp() override { m_saved = BundleInfo::current(); }
    void TearDown() override { BundleInfo::setCurrent(m_saved); }
    void actAs(const QString& identifier, const QString& process)
    {
        BundleInfo::setCurrent({ identifier, process, {}, {} });
    }

    static inline std::unique_ptr<TempHome> s_home;
    BundleInfo::Identity m_saved;
};

TEST_F(NotificationServiceTest, statusChangeCarriesRecordAndSenderAndReachesTheSender)
{
    actAs(helperId, QStringLiteral("OrvaneMenuHelper"));
    struct Case {
        const char* what;
        // nullopt means no status was passed. An optional holding QString() is a passed but empty
        // one and must not fall back to the record's "stopped".
        std::optional<QString> given;
        QString expected;
    };
    const std::vector<Case> cases = {
        { "no status: the record's own", std::nullopt, QStringLiteral("stopped") },
        { "a given status wins", QStringLiteral("starting"), QStringLiteral("starting") },
        { "an empty given status is still given", QString(), QString() },
    };
    Received received { QString(NotificationService::engineStatusChanged) };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One observer serves all the cases. Without this, waitForOne would return at once on the
        // previous case's note and front() would show the old payload.
        received.clear();
        NotificationService::postEngineStatusChanged(redisRecord(), c.given);
        ASSERT_TRUE(received.waitForOne());
        ASSERT_EQ(received.notes().size(), 1u);
        const Notification& n = received.notes().front();
        EXPECT_EQ(n.name, QStringLiteral("EngineStatusChanged"));
        EXPECT_EQ(n.object.toString(), helperId);
        // The whole map is compared, so an extra key fails too: the record's name, "cache", must
        // not be sent.
        const QVariantMap expected { { QStringLiteral("id"), QStringLiteral("7C1D") },
            { QStringLiteral("status"), c.expected }, { QStringLiteral("type"), QStringLiteral("Redis") } };
        EXPECT_EQ(n.userInfo, expected);
    }
}

TEST_F(NotificationServiceTest, dataChangeCarriesOnlyTheSender)
{
    actAs(mainId, QStringLiteral("Orvane"));
    Received received { QString(NotificationService::engineDataChanged) };
    NotificationService::postEngineDataChanged();
    ASSERT_TRUE(received.waitForOne());
    EXPECT_EQ(received.notes().front().name, QStringLiteral("EngineDataChanged"));
    EXPECT_EQ(received.notes().front().object.toString(), mainId);
    EXPECT_TRUE(received.notes().front().userInfo.isEmpty());
}

// Runs inside a child process started by helperStatusReachesAnotherProcessAndItself.
TEST(NotificationServiceChild, DISABLED_postAsMenuBarHelper)
{
    // The DISABLED_ prefix keeps this test out of normal runs; the check covers runs that include
    // disabled tests.
    if (!child_test::isChild(QStringLiteral("NotificationServiceChild.DISABLED_postAsMenuBarHelper")))
        GTEST_SKIP() << "runs only as the child of NotificationServiceTest.helperStatusReachesAnotherProcessAndItself";
    BundleInfo::setCurrent({ helperId, QStringLiteral("OrvaneMenuHelper"), {}, {} });
    Received own { QString(NotificationService::engineStatusChanged) };
    EngineModel record = redisRecord();
    record.status = QStringLiteral("started");
    NotificationService::postEngineStatusChanged(record);
    ASSERT_TRUE(own.waitForOne());
    EXPECT_EQ(own.notes().front().object.toString(), helperId);
}

TEST_F(NotificationServiceTest, helperStatusReachesAnotherProcessAndItself)
{
    actAs(mainId, QStringLiteral("Orvane"));
    // Registered before the child starts, since the child posts only once and then ends.
    Received received { QString(NotificationService::engineStatusChanged) };
    const auto child = child_test::run(QStringLiteral("NotificationServiceChild.DISABLED_postAsMenuBarHelper"));
    ASSERT_TRUE(child.exitedNormally()) << child.standardOutput.toStdString();
    ASSERT_EQ(child.exitStatus, 0) << child.standardOutput.toStdString();
    // Exit status 0 is not enough: GoogleTest also returns 0 when the filter matches nothing or
    // the test skips itself, and the summary then counts 0 passed tests.
    ASSERT_TRUE(child.standardOutput.contains("[  PASSED  ] 1 test")) << child.standardOutput.toStdString();

    ASSERT_TRUE(received.waitForOne());
    const Notification& n = received.notes().front();
    EXPECT_EQ(n.object.toString(), helperId);
    EXPECT_EQ(n.userInfo.value(QStringLiteral("status")).toString(), QStringLiteral("started"));
    EXPECT_EQ(n.userInfo.value(QStringLiteral("id")).toString(), QStringLiteral("7C1D"));
}

} // namespace
