#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

// A preferences domain: one XML property-list file <config>/<domain>.plist, written atomically, re-read when it
// changed on disk (another process wrote it), with registered defaults kept in memory and change callbacks in
// this process. Values are property-list values as PropertyList maps them.
class UserDefaults {
public:
    using Observer = std::function<void(const QVariant& newValue)>;
    using Token = quint64;

    // The running program's own domain: its bundle identifier; a program outside any bundle uses its process
    // name, as command-line tools do.
    static UserDefaults& standard();
    // A named domain; one shared object per domain in the process.
    static UserDefaults& suite(const QString& domain);

    const QString& domain() const;

    // The stored value, else the registered default, else an invalid QVariant.
    QVariant value(const QString& key) const;
    bool contains(const QString& key) const;  // stored (not only registered)
    // Writes the file before returning. An invalid QVariant removes the key. A file that exists but cannot be read
    // is never replaced (the change is logged and dropped); a damaged one is copied aside before it is replaced.
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void registerDefaults(const QVariantMap& defaults);

    // The platform's Boolean reading: a Boolean, a number (non-zero), the texts YES/true (any case) or a text
    // holding a non-zero integer; else false.
    bool boolValue(const QString& key) const;
    // Called on the thread of the change, after the file was written, when the key's value changed through
    // this process. Observers are called outside the object's lock.
    Token observe(const QString& key, Observer observer);
    void removeObserver(Token token);

    // Forgets the shared objects (tests that move the configuration folder).
    static void resetForTesting();

    explicit UserDefaults(QString domain);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
