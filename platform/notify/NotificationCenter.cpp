#include "platform/notify/NotificationCenter.h"

#include "platform/notify/ObserverRegistry.h"

#include <algorithm>
#include <vector>



struct NotificationCenter::Impl {
    ObserverRegistry<QVariant> registry;
};

NotificationCenter::NotificationCenter() : m_impl(std::make_unique<Impl>()) {}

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
    return impl().registry.add(name, std::move(observer), object);
}

void NotificationCenter::removeObserver(Token token)
{
    impl().registry.remove(token);
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo)
{
    post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification& notification)
{
    impl().registry.deliver(notification,
                            [&](const QVariant& object) { return !object.isValid() || object == notification.object; });
}
