#pragma once

#include "platform/notify/Notification.h"

#include <functional>
#include <memory>

// Notifications between the product's processes of one account. Each process that observes binds a datagram
// socket in the 0700 per-user folder <runtime>/orvane/notify; a post is sent to every live socket there,
// the sender's own included, and delivered asynchronously on the receiver's main queue. Datagrams from another
// account are dropped (peer credentials).
class DistributedNotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = quint64;

    static DistributedNotificationCenter& defaultCenter();

    // name empty = every name; object empty = any object. Observing binds this process's socket on first use.
    Token addObserver(const QString& name, Observer observer, const QString& object = {});
    void removeObserver(Token token);
    // Sends to every process of this account that observes (this one included). Never blocks on a slow receiver.
    void post(const QString& name, const QString& object, const QVariantMap& userInfo = {});

    DistributedNotificationCenter();
    ~DistributedNotificationCenter();   // closes and removes this process's socket
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // Larger datagrams are neither sent nor accepted.
    static constexpr qsizetype maxDatagramSize = 64 * 1024;

private:
    struct Impl;
    Impl& impl();
    std::shared_ptr<Impl> m_impl;
};
