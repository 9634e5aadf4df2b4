#pragma once

#include "platform/notify/Notification.h"

#include <functional>
#include <memory>

// The process's local notification centre. Delivery is synchronous on the posting thread. Observers may be
// added or removed from inside a delivery; observers are never called under the centre's lock.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = quint64;

    static NotificationCenter& defaultCenter();

    // name empty = every name; object invalid = any object.
    Token addObserver(const QString& name, Observer observer, const QVariant& object = {});
    void removeObserver(Token token);
    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});
    void post(const Notification& notification);

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

private:
    struct Impl;
    Impl& impl();
    std::unique_ptr<Impl> m_impl;
};
