/*
 * Exercises how posted notifications reach observers. A parameterised test posts once for each
 * combination of wanted and posted name and object, and compares what arrived. The other tests
 * cover the thread of delivery, observers that change the list of observers while it is being
 * served, and posts made from inside a delivery. They record calls in local variables captured by
 * reference and read them straight after post or join, which works because delivery is
 * synchronous.
 */
#include "platform/notify/NotificationCenter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// One registration, one post and whether the two match. An empty observedName or an invalid
// observedObject, written {}, places no limit on that side. The label also becomes part of the
// test name, so it must be unique and hold just letters, digits and underscores.
struct FilterCase {
    const char* label;
    QString observedName;
    QVariant observedObject;
    QString postedName;
    QVariant postedObject;
    bool delivered;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.label; }

class NotificationCenterFilter : public ::testing::TestWithParam<FilterCase> {};

} // namespace

TEST_P(NotificationCenterFilter, DeliversOnlyWhatTheObserverAskedFor)
{
    const FilterCase& c = GetParam();
    NotificationCenter center;
    std::vector<Notification> seen;
    center.addObserver(c.observedName, [&](const Notification& n) { seen.push_back(n); }, c.observedObject);
    const QVariantMap info{{QStringLiteral("id"), QStringLiteral("7")}};
    center.post(c.postedName, c.postedObject, info);
    // Synchronous: by the time post returns the observer has run (or never will for this post).
    ASSERT_EQ(seen.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
        EXPECT_EQ(seen[0].name, c.postedName);
        EXPECT_EQ(seen[0].object, c.postedObject);
        EXPECT_EQ(seen[0].userInfo, info);
    }
}

// An object filter also rejects a post that carries no object: asking for "a" does not match {}.
// The case with 5 uses two separate variants, so a match there has to come from their values.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationCenterFilter,
    ::testing::Values(
        FilterCase{"sameName", "UpdateEngine", {}, "UpdateEngine", {}, true},
        FilterCase{"otherName", "UpdateEngine", {}, "UpdateAvailabilityChanged", {}, false},
        FilterCase{"emptyNameIsEveryName", "", {}, "UpdateAvailabilityChanged", {}, true},
        FilterCase{"invalidObjectIsAnyObject", "UpdateEngine", {}, "UpdateEngine", QStringLiteral("a"), true},
        FilterCase{"sameObject", "UpdateEngine", QStringLiteral("a"), "UpdateEngine", QStringLiteral("a"), true},
        FilterCase{"otherObject", "UpdateEngine", QStringLiteral("a"), "UpdateEngine", QStringLiteral("b"), false},
        FilterCase{"objectButNonePosted", "UpdateEngine", QStringLiteral("a"), "UpdateEngine", {}, false},
        FilterCase{"objectComparedByValue", "", 5, "UpdateEngine", 5, true}),
    [](const ::testing::TestParamInfo<FilterCase>& param) { return std::string(param.param.label); });

TEST(NotificationCenter, DeliversOnThePostingThread)
{
    NotificationCenter center;
    std::thread::id deliveredOn;
    center.addObserver(QStringLiteral("N"), [&](const Notification&) { deliveredOn = std::this_thread::get_id(); });
    std::thread::id postedOn;
    std::thread poster([&] {
        postedOn = std::this_thread::get_id();
        center.post(QStringLiteral("N"));
    });
    // The join must come before the comparison, since both ids are written on the other thread.
    // Had the observer not run, deliveredOn would still be the default id and differ from
    // postedOn.
    poster.join();
    EXPECT_EQ(deliveredOn, postedOn);
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesAndOthersAndAddNewOnesDuringDelivery)
{
    // If observers were called under the centre's lock, the first removeObserver below would deadlock.
    NotificationCenter center;
    std::vector<QString> calls;
    // Declared before the observers because the first lambda captures them by reference. It reads
    // them during delivery, when the tokens have been assigned.
    NotificationCenter::Token first = 0, second = 0, third = 0;
    first = center.addObserver(QStringLiteral("N"), [&](const Notification&) {
        calls.push_back(QStringLiteral("first"));
        center.removeObserver(first);
        center.removeObserver(second);
        center.addObserver(QStringLiteral("N"), [&](const Notification&) { calls.push_back(QStringLiteral("late")); });
    });
    second = center.addObserver(QStringLiteral("N"), [&](const Notification&) { calls.push_back(QStringLiteral("second")); });
    third = center.addObserver(QStringLiteral("N"), [&](const Notification&) { calls.push_back(QStringLiteral("third")); });

    center.post(QStringLiteral("N"));
    // Removing second takes effect within the running post, although that post began while it was
    // registered. The observer added during delivery has to wait for the next post.
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("first"), QStringLiteral("third")}));

    calls.clear();
    center.post(QStringLiteral("N"));
    // Delivery follows the order of registration, so third comes before late.
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("third"), QStringLiteral("late")}));

    calls.clear();
    center.removeObserver(third);
    center.post(QStringLiteral("N"));
    // A single late call shows that first ran once: each run of it would have added another late
    // observer.
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("late")}));
}

TEST(NotificationCenter, ObserverMayPostFromInsideADelivery)
{
    NotificationCenter center;
    std::vector<QString> calls;
    center.addObserver(QStringLiteral("Outer"), [&](const Notification&) {
        calls.push_back(QStringLiteral("outer"));
        // Runs while the outer post is still on the stack, so the centre must cope with being
        // entered again from the same thread.
        center.post(QStringLiteral("Inner"));
    });
    center.addObserver(QStringLiteral("Inner"), [&](const Notification&) { calls.push_back(QStringLiteral("inner")); });
    center.post(QStringLiteral("Outer"));
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("outer"), QStringLiteral("inner")}));
}
