#include "platform/prefs/UserDefaults.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/core/Guarded.h"
#include "platform/core/PlatformLog.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/FileLock.h"
#include "platform/fs/FileSystem.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Preferences are private to the account, as the configuration folder is.
constexpr int kFileMode = 0600;
constexpr int kFolderMode = 0700;

// Every write renames a new inode into place, so the identity tells a change apart even when two writes fall
// into the same clock tick.
using FileStamp = FileIdentity;

struct Contents {
    FileStamp stamp;
    QVariantMap values;
    // The file is there but could not be read: it holds settings nobody has seen, so it is never replaced.
    std::optional<QString> unreadable;
    // The file's bytes when they are no dictionary: they are copied aside before a write replaces them.
    std::optional<QByteArray> damaged;
};

// Reads the file and the stamp of the very inode that was read, so a rename in between cannot pair new
// contents with an old stamp.
Contents readContents(const QString& path)
{
    Contents out;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            out.unreadable = QString::fromLocal8Bit(std::strerror(errno));
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        out.stamp = FileStamp::of(st);
    auto data = FileSystem::readAll(fd, path);
    ::close(fd);
    if (!data) {
        out.unreadable = data.error().detail;
        return out;
    }
    if (data.value().isEmpty())
        return out;
    auto parsed = PropertyList::parse(data.value());
    if (!parsed.ok() || parsed.value().typeId() != QMetaType::QVariantMap) {
        out.damaged = std::move(data).value();
        return out;
    }
    out.values = parsed.value().toMap();
    return out;
}

// Keeps the bytes of a damaged file beside it as <domain>.damaged-<stamp>.plist; the name written, or the
// failure.
Result<QString> copyAside(const QString& path, const QByteArray& bytes)
{
    const QString stamp = QLocale::c().toString(Clock::current().now().toLocalTime(), QStringLiteral("yyyyMMdd-HHmmss"));
    QString stem = path;
    if (stem.endsWith(QLatin1String(".plist")))
        stem.chop(6);
    stem += QStringLiteral(".damaged-") + stamp;
    QString candidate = stem + QStringLiteral(".plist");
    for (int n = 2; FileSystem::exists(candidate); ++n)
        candidate = stem + QLatin1Char('-') + QString::number(n) + QStringLiteral(".plist");
    if (auto written = FileSystem::atomicWrite(candidate, bytes, kFileMode); !written)
        return written.error();
    return candidate;
}

QString standardDomain()
{
    const BundleInfo::Identity id = BundleInfo::current();
    if (!id.identifier.isEmpty())
        return id.identifier;
    // A program outside any bundle keeps its preferences under its own name, as command-line tools do.
    if (!id.processName.isEmpty())
        return id.processName;
    return QString::fromLatin1(BundleInfo::mainIdentifier);
}

struct Registry {
    std::map<QString, std::unique_ptr<UserDefaults>> shared;
    // Objects forgotten by resetForTesting stay alive: callers may still hold references to them.
    std::vector<std::unique_ptr<UserDefaults>> retired;
};

Guarded<Registry>& registry()
{
    static Guarded<Registry> r;
    return r;
}

} // namespace

struct UserDefaults::Impl {
    struct ObserverEntry {
        QString key;
        Observer observer;
    };
    struct State {
        FileStamp stamp;
        bool loaded = false;
        QVariantMap stored;
        std::optional<QString> unreadable;
        std::optional<QByteArray> damaged;
        QVariantMap defaults;
        std::map<Token, ObserverEntry> observers;
        Token nextToken = 1;
    };

    QString domain;
    QString path;
    QString lockPath;
    Guarded<State> state;

    // Brings the in-memory copy up to date with the file when another writer replaced it.
    void refresh(State& s) const
    {
        if (s.loaded && FileIdentity::at(path) == s.stamp)
            return;
        Contents c = readContents(path);
        if (c.damaged && (!s.loaded || c.stamp != s.stamp))
            PlatformLog::error(QStringLiteral("UserDefaults(%1)").arg(domain),
                               QStringLiteral("%1 is not a property-list dictionary; reading it as empty").arg(path));
        s.stamp = c.stamp;
        s.stored = std::move(c.values);
        s.unreadable = std::move(c.unreadable);
        s.damaged = std::move(c.damaged);
        s.loaded = true;
    }

    static QVariant effective(const State& s, const QString& key)
    {
        auto it = s.stored.constFind(key);
        if (it != s.stored.constEnd())
            return *it;
        return s.defaults.value(key);
    }

    // One read-modify-write of the file, serialized with other processes through the lock file so that two
    // writers of different keys do not drop each other's change.
    void change(const QString& key, const std::optional<QVariant>& value)
    {
        const QString op = QStringLiteral("UserDefaults(%1).setValue(%2)").arg(domain, key);
        if (auto folder = FileSystem::ensureDirectory(QFileInfo(path).absolutePath(), kFolderMode); !folder.ok())
            PlatformLog::error(op, folder.error().message());
        auto fileLock = FileLock::open(lockPath, kFileMode);
        bool locked = false;
        if (!fileLock.ok()) {
            PlatformLog::error(op, fileLock.error().message());
        } else if (auto taken = fileLock.value().lock(FileLock::Mode::exclusive); !taken.ok()) {
            PlatformLog::error(op, taken.error().message());
        } else {
            locked = true;
        }

        std::vector<std::pair<Observer, QVariant>> calls;
        state.withLocked([&](State& s) {
            refresh(s);
            if (s.unreadable) {
                PlatformLog::error(op, QStringLiteral("%1 cannot be read (%2), so it is left as it is and the change "
                                                      "is not saved").arg(path, *s.unreadable));
                return;
            }
            if (s.damaged) {
                auto copy = copyAside(path, *s.damaged);
                if (!copy) {
                    PlatformLog::error(op, QStringLiteral("%1 is damaged and could not be copied aside (%2), so it is "
                                                          "left as it is and the change is not saved")
                                               .arg(path, copy.error().message()));
                    return;
                }
                PlatformLog::error(op, QStringLiteral("%1 was damaged; a copy was saved to %2").arg(path, copy.value()));
                s.damaged.reset();
            }
            const QVariant before = effective(s, key);
            if (value)
                s.stored.insert(key, *value);
            else
                s.stored.remove(key);
            const QByteArray xml = PropertyList::toXml(QVariant(s.stored));
            // A linked file (kept with the user's dotfiles) stays linked. Without the lock another writer may be
            // mid-write, so no temporary file beside it is taken for a stale one.
            const auto written = locked ? FileSystem::atomicWriteUnderLock(path, xml, kFileMode)
                                        : FileSystem::atomicWrite(FileSystem::resolveLinks(path).valueOr(path), xml, kFileMode);
            if (written.ok()) {
                // Keep what a reader of the file gets, so this process sees the same types as every other.
                if (auto reread = PropertyList::parse(xml); reread.ok())
                    s.stored = reread.value().toMap();
                s.stamp = FileIdentity::at(path);
            } else {
                PlatformLog::error(op, written.error().message());
            }
            const QVariant after = effective(s, key);
            if (before == after && before.typeId() == after.typeId())
                return;
            for (const auto& [token, entry] : s.observers) {
                if (entry.key == key)
                    calls.emplace_back(entry.observer, after);
            }
        });
        if (fileLock.ok())
            fileLock.value().close();
        for (const auto& [observer, newValue] : calls)
            observer(newValue);
    }
};

UserDefaults::UserDefaults(QString domain) : m_impl(std::make_unique<Impl>())
{
    m_impl->path = Paths::preferencesFile(domain);
    m_impl->lockPath = m_impl->path + QStringLiteral(".lock");
    m_impl->domain = std::move(domain);
}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard()
{
    return suite(standardDomain());
}

UserDefaults& UserDefaults::suite(const QString& domain)
{
    return *registry().withLocked([&](Registry& r) {
        auto& slot = r.shared[domain];
        if (!slot)
            slot = std::make_unique<UserDefaults>(domain);
        return slot.get();
    });
}

void UserDefaults::resetForTesting()
{
    registry().withLocked([](Registry& r) {
        for (auto& [domain, object] : r.shared)
            r.retired.push_back(std::move(object));
        r.shared.clear();
    });
}

const QString& UserDefaults::domain() const
{
    return m_impl->domain;
}

QVariant UserDefaults::value(const QString& key) const
{
    return m_impl->state.withLocked([&](Impl::State& s) {
        m_impl->refresh(s);
        return Impl::effective(s, key);
    });
}

bool UserDefaults::contains(const QString& key) const
{
    return m_impl->state.withLocked([&](Impl::State& s) {
        m_impl->refresh(s);
        return s.stored.contains(key);
    });
}

void UserDefaults::setValue(const QString& key, const QVariant& value)
{
    // An invalid value cannot be stored in a property list; storing "nothing" means removing the key.
    if (!value.isValid()) {
        remove(key);
        return;
    }
    m_impl->change(key, value);
}

void UserDefaults::remove(const QString& key)
{
    m_impl->change(key, std::nullopt);
}

void UserDefaults::registerDefaults(const QVariantMap& defaults)
{
    m_impl->state.withLocked([&](Impl::State& s) { s.defaults.insert(defaults); });
}

bool UserDefaults::boolValue(const QString& key) const
{
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString text = v.toString().trimmed();
        if (text.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0
            || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        bool isNumber = false;
        const qint64 n = text.toLongLong(&isNumber);
        return isNumber && n != 0;
    }
    default:
        return false;
    }
}

UserDefaults::Token UserDefaults::observe(const QString& key, Observer observer)
{
    return m_impl->state.withLocked([&](Impl::State& s) {
        const Token token = s.nextToken++;
        s.observers.emplace(token, Impl::ObserverEntry{key, std::move(observer)});
        return token;
    });
}

void UserDefaults::removeObserver(Token token)
{
    m_impl->state.withLocked([&](Impl::State& s) { s.observers.erase(token); });
}
