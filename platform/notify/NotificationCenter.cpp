/*
 * Keeps a list of registered observers and calls the matching ones directly on the thread that
 * posts. Adding appends a record to the list in the guarded registry and returns its token;
 * removal finds the record by that token. Posting copies the matching records under the lock, then
 * calls them one by one without it, looking each token up again first. Delivery follows the order
 * of registration, because records are only appended and erased in place.
 */
#include "platform/notify/NotificationCenter.h"

#include "platform/core/Guarded.h"

#include <algorithm>
#include <vector>

namespace {

struct Registration {
    NotificationCenter::Token token = 0;
    QString name;
    QVariant object;
    // Shared so that a delivery can hold its own reference: an observer that removes itself while
    // running stays alive until that delivery drops its snapshot.
    std::shared_ptr<NotificationCenter::Observer> observer;
};

struct Registry {
    // Starts at 1, so the default token 0 belongs to no registration. Tokens count upwards and are
    // not reused after a removal, which lets post recognise a removed observer by its token alone.
    NotificationCenter::Token nextToken = 1;
    std::vector<Registration> registrations;
};

// Both filters must fit. A registration with an empty name and object "x" gets every post whose
// object equals "x", but not a post without an object.
bool matches(const Registration& registration, const Notification& notification)
{
    if (!registration.name.isEmpty() && registration.name != notification.name)
        return false;
    return !registration.object.isValid() || registration.object == notification.object;
}

} // namespace

struct NotificationCenter::Impl {
    Guarded<Registry> registry;
};

NotificationCenter::NotificationCenter() : m_impl(std::make_unique<Impl>()) {}

// Defaulted here rather than in the header, because the unique_ptr can delete Impl only where its
// definition is complete.
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Impl& NotificationCenter::impl() { return *m_impl; }

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, Observer observer,
                                                          const QVariant& object)
{
    auto shared = std::make_shared<Observer>(std::move(observer));
    return impl().registry.withLocked([&](Registry& r) {
        const Token token = r.nextToken++;
        r.registrations.push_back(Registration{token, name, object, std::move(shared)});
        return token;
    });
}

void NotificationCenter::removeObserver(Token token)
{
    // The observer itself is released outside the lock: its captures may own things whose destructors post.
    std::shared_ptr<Observer> released;
    impl().registry.withLocked([&](Registry& r) {
        const auto it = std::find_if(r.registrations.begin(), r.registrations.end(),
                                     [&](const Registration& reg) { return reg.token == token; });
        // An unknown or already removed token is ignored, so removing twice does no harm.
        if (it == r.registrations.end())
            return;
        released = std::move(it->observer);
        r.registrations.erase(it);
    });
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo)
{
    post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification& notification)
{
    // Observers run without the lock, so they may add or remove observers (themselves included). An observer
    // removed by an earlier one during this delivery is skipped; one added during it waits for the next post.
    std::vector<std::pair<Token, std::shared_ptr<Observer>>> snapshot;
    impl().registry.withLocked([&](Registry& r) {
        for (const Registration& reg : r.registrations) {
            if (matches(reg, notification))
                snapshot.emplace_back(reg.token, reg.observer);
        }
    });
    for (const auto& [token, observer] : snapshot) {
        // With A, B and C in the snapshot, if A removes C, then B is still called and C is skipped
        // here. The lock is taken anew for each lookup and given back before the call.
        const bool stillRegistered = impl().registry.withLocked([&](const Registry& r) {
            return std::any_of(r.registrations.begin(), r.registrations.end(),
                               [&](const Registration& reg) { return reg.token == token; });
        });
        if (stillRegistered)
            (*observer)(notification);
    }
}
