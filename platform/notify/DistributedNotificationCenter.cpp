/*
 * Carries notifications between the processes of one account as JSON datagrams over Unix sockets,
 * with no broker in between. A centre binds a socket file in a shared runtime folder when an
 * observer is first added, and posting sends one copy to each such file found there. On the
 * receiving side the main thread drains the socket, checks the sender's account, decodes the text
 * and queues each notification on the main queue, where the matching observers are called. One
 * mutex covers the socket and its notifier; the list of observers has its own lock, which is not
 * held while observers run.
 */
#include "platform/notify/DistributedNotificationCenter.h"

#include "platform/core/Guarded.h"
#include "platform/core/PlatformLog.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// An empty name or object here is a wildcard. The observer is held by shared pointer so that a
// delivery in progress keeps the callable alive even if it is removed meanwhile.
struct Registration {
    DistributedNotificationCenter::Token token = 0;
    QString name;
    QString object;
    std::shared_ptr<DistributedNotificationCenter::Observer> observer;
};

// Tokens count up and are not handed out again after a removal, so deliver can tell by token alone
// whether an observer is still registered.
struct Registry {
    DistributedNotificationCenter::Token nextToken = 1;
    std::vector<Registration> registrations;
};

// Answers nothing when the path does not fit. The length is counted in encoded bytes, not
// characters, and must leave room for the terminating zero, which the zeroed structure supplies.
// Linux gives sun_path 108 bytes, so 107 is the longest path accepted.
std::optional<sockaddr_un> socketAddress(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    if (encoded.size() >= qsizetype(sizeof(address.sun_path)))
        return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    return address;
}

QByteArray encode(const QString& name, const QString& object, const QVariantMap& userInfo)
{
    QJsonObject info;
    // Values travel as text: the number 42 arrives at the observer as the string "42".
    for (auto it = userInfo.begin(); it != userInfo.end(); ++it)
        info.insert(it.key(), it.value().toString());
    QJsonObject message;
    message.insert(QStringLiteral("name"), name);
    message.insert(QStringLiteral("object"), object);
    message.insert(QStringLiteral("userInfo"), info);
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

// Anything that is not exactly what encode writes is dropped: any process of the account may write here.
std::optional<Notification> decode(const QByteArray& datagram)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(datagram, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject message = document.object();
    const QJsonValue name = message.value(QStringLiteral("name"));
    const QJsonValue object = message.value(QStringLiteral("object"));
    const QJsonValue info = message.value(QStringLiteral("userInfo"));
    // The name is required and must not be empty; object and userInfo may be missing, but when
    // present they must have the right type, so a JSON null is refused.
    if (!name.isString() || name.toString().isEmpty() || !(object.isString() || object.isUndefined())
        || !(info.isObject() || info.isUndefined()))
        return std::nullopt;
    Notification notification;
    notification.name = name.toString();
    // An empty object is treated like a missing one: the field keeps its default value.
    if (!object.toString().isEmpty())
        notification.object = object.toString();
    const QJsonObject infoObject = info.toObject();
    for (auto it = infoObject.begin(); it != infoObject.end(); ++it) {
        // An entry whose value is not a string is left out, while the rest of the notification is
        // kept.
        if (it.value().isString())
            notification.userInfo.insert(it.key(), it.value().toString());
    }
    return notification;
}

// Sends one datagram to a socket file. Answers false when the file is stale (nobody bound to it any more).
bool sendTo(int fd, const QString& path, const QByteArray& datagram)
{
    const auto address = socketAddress(path);
    // No socket can be bound at a path this long, yet the answer is true, because false would make
    // the caller remove the file.
    if (!address)
        return true;
    for (;;) {
        // The posting socket is a blocking one, so MSG_DONTWAIT is what keeps a full receiver from
        // holding up the loop over the others.
        const ssize_t sent = ::sendto(fd, datagram.constData(), size_t(datagram.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
        if (sent >= 0)
            return true;
        if (errno == EINTR)
            continue;
        // Refused means the file exists but no socket is bound to it; ENOENT means it vanished
        // after the folder was listed.
        if (errno == ECONNREFUSED || errno == ENOENT)
            return false;
        // EAGAIN: the receiver's queue is full; a slow receiver loses this one rather than stalling the sender.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            PlatformLog::error(QStringLiteral("DistributedNotificationCenter.post"),
                               path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        return true;
    }
}

// The caller must take seen before the send that failed. Device and inode together identify the
// file, so a path that is gone or now names a different file is left alone.
void removeIfStillSame(const QString& path, const struct stat& seen)
{
    // The file may have been replaced by a new process that got the same pid; only remove the one that failed.
    struct stat now {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &now) == 0 && now.st_ino == seen.st_ino && now.st_dev == seen.st_dev)
        ::unlink(encoded.constData());
}

} // namespace

// Held by shared pointer so that blocks queued on the main thread can keep a weak one: a block
// that runs after the centre is gone finds nothing to lock and does nothing.
struct DistributedNotificationCenter::Impl : std::enable_shared_from_this<Impl> {
    Impl();
    Guarded<Registry> registry;
    const int instanceNumber;   // 0 for the first centre of the process, whose socket is named by the pid alone

    std::mutex bindMutex;   // guards the receiving socket's set-up and tear-down
    int fd = -1;
    QString socketPath;
    QPointer<QSocketNotifier> notifier;   // lives on the main thread, child of the application

    ~Impl() { unbind(); }

    bool ensureBound();
    void unbind();
    void startReading();
    void readAvailable();
    void deliver(const Notification& notification);
};

namespace {
// Only ever counts up, so two centres in one process do not share a socket name, even after one is
// destroyed.
std::atomic<int> g_instances{0};
}

DistributedNotificationCenter::Impl::Impl() : instanceNumber(g_instances++) {}

// Binds once and is cheap to repeat. The descriptor is stored only after bind has succeeded, so
// after a failure fd is still -1 and the next addObserver tries again.
bool DistributedNotificationCenter::Impl::ensureBound()
{
    std::lock_guard lock(bindMutex);
    if (fd >= 0)
        return true;
    const QString folder = Paths::productRuntimeSubdir(QStringLiteral("notify"));
    // With pid 4711 the first centre gets 4711.sock and the second 4711.1.sock; both match the
    // *.sock pattern that post looks for.
    const QString name = instanceNumber == 0 ? QStringLiteral("%1.sock").arg(::getpid())
                                             : QStringLiteral("%1.%2.sock").arg(::getpid()).arg(instanceNumber);
    const QString path = folder + QLatin1Char('/') + name;
    const auto address = socketAddress(path);
    if (!address) {
        PlatformLog::error(QStringLiteral("DistributedNotificationCenter.addObserver"),
                           QStringLiteral("socket path too long: ") + path);
        return false;
    }
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        PlatformLog::error(QStringLiteral("DistributedNotificationCenter.addObserver"),
                           QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int on = 1;
    // The kernel attaches the sender's credentials to every datagram; they cannot be forged without privilege.
    ::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    // A file of our pid is left over from an earlier process that died without cleaning up.
    ::unlink(QFile::encodeName(path).constData());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
        PlatformLog::error(QStringLiteral("DistributedNotificationCenter.addObserver"),
                           path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        ::close(s);
        return false;
    }
    fd = s;
    socketPath = path;
    if (dispatch::isMainThread()) {
        startReading();
    } else {
        // Datagrams wait in the socket's queue until the main thread watches it.
        std::weak_ptr<Impl> weak = weak_from_this();
        // The inner lock is released before self, so if self turns out to be the last reference,
        // the destructor can take bindMutex in unbind.
        dispatch::main([weak] {
            if (auto self = weak.lock()) {
                std::lock_guard relock(self->bindMutex);
                self->startReading();
            }
        });
    }
    return true;
}

// Call on the main thread with bindMutex held; it does not lock by itself because the mutex is not
// recursive. Does nothing if the socket has been closed since the call was queued, or if a
// notifier already exists.
void DistributedNotificationCenter::Impl::startReading()
{
    if (fd < 0 || notifier)
        return;
    // Parented to the application so that it goes away with the event loop it is registered in.
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(notifier.data(), &QSocketNotifier::activated, notifier.data(), [weak] {
        if (auto self = weak.lock())
            self->readAvailable();
    });
}

void DistributedNotificationCenter::Impl::unbind()
{
    std::lock_guard lock(bindMutex);
    // A notifier may be deleted directly only on the thread it lives on; from elsewhere the
    // deletion is left to that thread's event loop.
    if (notifier && notifier->thread() == QThread::currentThread())
        delete notifier.data();
    else if (notifier)
        notifier->deleteLater();
    // A centre that never bound has no file to remove.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
        ::unlink(QFile::encodeName(socketPath).constData());
    }
}

// Empties the socket under bindMutex into a local list, and queues the deliveries only after the
// lock is released.
void DistributedNotificationCenter::Impl::readAvailable()
{
    std::vector<Notification> received;
    {
        std::lock_guard lock(bindMutex);
        if (fd < 0)
            return;
        // The extra byte exposes oversized messages: one of exactly maxDatagramSize passes, one a
        // byte longer gives n above the limit, and anything longer still is flagged MSG_TRUNC.
        QByteArray buffer(maxDatagramSize + 1, Qt::Uninitialized);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        for (;;) {
            iovec io{buffer.data(), size_t(buffer.size())};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            // recvmsg overwrites this length with what it received, so the header is built afresh
            // for each datagram.
            message.msg_controllen = sizeof(control);
            const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;   // EAGAIN: drained
            }
            if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || n > maxDatagramSize)
                continue;
            // Stays false when no credentials came with the datagram, so such a message is dropped
            // too.
            bool sameAccount = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS
                    && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred credentials{};
                    std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
                    sameAccount = credentials.uid == ::getuid();
                }
            }
            if (!sameAccount)
                continue;
            if (auto notification = decode(QByteArray(buffer.constData(), n)))
                received.push_back(std::move(*notification));
        }
    }
    // Each delivery is its own main-queue item, so an observer that pumps the loop cannot re-enter this read.
    std::weak_ptr<Impl> weak = weak_from_this();
    for (Notification& notification : received) {
        dispatch::main([weak, notification = std::move(notification)] {
            if (auto self = weak.lock())
                self->deliver(notification);
        });
    }
}

// Collects the matching observers under the registry lock and calls them without it, so an
// observer may add or remove observers itself. Each token is checked again just before its call:
// if the observers with tokens 1 and 2 both match and the first removes the second, the second is
// not called. One added during the delivery waits for the next notification.
void DistributedNotificationCenter::Impl::deliver(const Notification& notification)
{
    const QString object = notification.object.toString();
    std::vector<std::pair<Token, std::shared_ptr<Observer>>> snapshot;
    registry.withLocked([&](Registry& r) {
        for (const Registration& reg : r.registrations) {
            // An observer registered for a particular object does not hear a notification that
            // carries none.
            if ((reg.name.isEmpty() || reg.name == notification.name) && (reg.object.isEmpty() || reg.object == object))
                snapshot.emplace_back(reg.token, reg.observer);
        }
    });
    for (const auto& [token, observer] : snapshot) {
        const bool stillRegistered = registry.withLocked([&](const Registry& r) {
            return std::any_of(r.registrations.begin(), r.registrations.end(),
                               [&](const Registration& reg) { return reg.token == token; });
        });
        if (stillRegistered)
            (*observer)(notification);
    }
}

DistributedNotificationCenter::DistributedNotificationCenter() : m_impl(std::make_shared<Impl>()) {}

DistributedNotificationCenter::~DistributedNotificationCenter() = default;

DistributedNotificationCenter::Impl& DistributedNotificationCenter::impl() { return *m_impl; }

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter()
{
    // Destroyed at exit, which removes this process's socket file.
    static DistributedNotificationCenter center;
    return center;
}

DistributedNotificationCenter::Token DistributedNotificationCenter::addObserver(const QString& name,
                                                                                Observer observer,
                                                                                const QString& object)
{
    // Binding waits for the first observer, so a process that only posts creates no socket file.
    impl().ensureBound();
    auto shared = std::make_shared<Observer>(std::move(observer));
    return impl().registry.withLocked([&](Registry& r) {
        const Token token = r.nextToken++;
        r.registrations.push_back(Registration{token, name, object, std::move(shared)});
        return token;
    });
}

void DistributedNotificationCenter::removeObserver(Token token)
{
    // Declared outside the locked block so that the observer, and whatever it captured, is
    // destroyed after the registry lock is released; its destructor may then use the centre again.
    // An unknown token changes nothing.
    std::shared_ptr<Observer> released;
    impl().registry.withLocked([&](Registry& r) {
        const auto it = std::find_if(r.registrations.begin(), r.registrations.end(),
                                     [&](const Registration& reg) { return reg.token == token; });
        if (it == r.registrations.end())
            return;
        released = std::move(it->observer);
        r.registrations.erase(it);
    });
}

// Observers in the posting process are not called from here: their own socket file is in the
// folder as well, so they are reached the same way as those of other processes.
void DistributedNotificationCenter::post(const QString& name, const QString& object, const QVariantMap& userInfo)
{
    const QByteArray datagram = encode(name, object, userInfo);
    if (datagram.size() > maxDatagramSize) {
        PlatformLog::error(QStringLiteral("DistributedNotificationCenter.post"),
                           name + QStringLiteral(": notification larger than %1 bytes, not sent").arg(maxDatagramSize));
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PlatformLog::error(QStringLiteral("DistributedNotificationCenter.post"),
                           QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    const QString folder = Paths::productRuntimeSubdir(QStringLiteral("notify"));
    // Qt lists sockets as system entries, so without QDir::System they would be missing.
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.sock")}, QDir::System | QDir::Files);
    for (const QString& entry : names) {
        const QString path = folder + QLatin1Char('/') + entry;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is skipped, as are ordinary files,
        // sockets of other accounts and files that have just vanished. The result is kept for
        // removeIfStillSame.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
            continue;
        if (!sendTo(fd, path, datagram))
            removeIfStillSame(path, st);
    }
    ::close(fd);
}
