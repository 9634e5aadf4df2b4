#include "platform/fs/FileSystem.h"

#include "platform/dispatch/Clock.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A rename into the trash can meet a file that is briefly busy (a mount point being released, a file
// system that refuses renames of open files); a few short retries cover that without hiding real failures.
constexpr int kTrashAttempts = 5;
constexpr auto kTrashRetryDelay = std::chrono::milliseconds(100);
constexpr int kTempNameAttempts = 100;
// Enough for any real chain of links; a loop ends here instead of spinning.
constexpr int kMaxLinkHops = 40;
// Names tried in one trash for an item whose name is taken there; a trash holding this many of one name is as
// good as unusable, and the limit keeps a broken trash from spinning.
constexpr int kTrashNameAttempts = 1000;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

Result<void> writeFully(int fd, const QByteArray& data, const QString& operation)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SystemError::fromErrno(operation);
        }
        p += n;
        left -= n;
    }
    return {};
}

void syncFolder(const QString& folder)
{
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

QString fileNameOf(const QString& path)
{
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

bool isSameDevice(const QString& path, dev_t device)
{
    struct stat st {};
    return ::stat(encoded(path).constData(), &st) == 0 && st.st_dev == device;
}

// The device's top folder that holds the path's parent: the highest folder above it on the same device.
QString topFolderOf(const QString& path, dev_t device)
{
    QString top = QFileInfo(QDir::cleanPath(path)).absolutePath();
    while (top != QStringLiteral("/")) {
        const QString parent = QFileInfo(top).absolutePath();
        if (!isSameDevice(parent, device))
            break;
        top = parent;
    }
    return top;
}

Result<void> makeTrashFolders(const QString& trash)
{
    const QString op = QStringLiteral("FileSystem::moveToTrash(%1)").arg(trash);
    for (const QString& folder : {trash, trash + QStringLiteral("/files"), trash + QStringLiteral("/info")}) {
        if (::mkdir(encoded(folder).constData(), 0700) != 0 && errno != EEXIST)
            return SystemError::fromErrno(op);
        struct stat st {};
        // A link here could lead the item anywhere.
        if (::lstat(encoded(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return SystemError::fromErrno(op, ENOTDIR);
    }
    return {};
}

// The trash an item on another device goes to: the device's own ".Trash/<uid>" when the administrator made a
// sticky ".Trash" there, else ".Trash-<uid>"; nothing when neither can be had.
std::optional<QString> deviceTrash(const QString& top)
{
    const QString uid = QString::number(::getuid());
    const QString shared = top + QStringLiteral("/.Trash");
    struct stat st {};
    if (::lstat(encoded(shared).constData(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        if (makeTrashFolders(shared + QLatin1Char('/') + uid))
            return shared + QLatin1Char('/') + uid;
    }
    const QString own = top + QStringLiteral("/.Trash-") + uid;
    if (makeTrashFolders(own))
        return own;
    return std::nullopt;
}

// The trash for the item, and the folder its recorded path is relative to (empty: recorded as absolute).
struct TrashPlace {
    QString trash;
    QString relativeTo;
};

Result<TrashPlace> trashFor(const QString& absolute)
{
    const QString home = Paths::dataHome() + QStringLiteral("/Trash");
    struct stat item {};
    if (::lstat(encoded(absolute).constData(), &item) != 0)
        return SystemError::fromErrno(QStringLiteral("FileSystem::moveToTrash(%1)").arg(absolute));
    // The data home itself may not exist yet in a new account.
    (void)FileSystem::ensureDirectory(Paths::dataHome(), 0700);
    if (auto made = makeTrashFolders(home); !made)
        return made.error();
    if (isSameDevice(home, item.st_dev))
        return TrashPlace{home, {}};
    const QString top = topFolderOf(absolute, item.st_dev);
    if (isSameDevice(top, item.st_dev)) {
        if (const std::optional<QString> trash = deviceTrash(top))
            return TrashPlace{*trash, top};
    }
    // Without a trash on the item's own device the rename below fails with the system's reason, and the item
    // stays where it is: it is never copied.
    return TrashPlace{home, {}};
}

QByteArray trashInfo(const QString& absolute, const QString& relativeTo)
{
    const QString recorded = relativeTo.isEmpty()
        ? absolute
        : absolute.mid(relativeTo.size() + (relativeTo.endsWith(QLatin1Char('/')) ? 0 : 1));
    const QString date = QLocale::c().toString(Clock::current().now().toLocalTime(), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    return QByteArrayLiteral("[Trash Info]\nPath=") + QUrl::toPercentEncoding(recorded, "/")
        + QByteArrayLiteral("\nDeletionDate=") + date.toLatin1() + '\n';
}

// One move into the trash: the info file is claimed under a free name first (a new name only when the name is
// taken), then the item is renamed next to it; a failed rename takes the info file back out.
Result<QString> renameIntoTrash(const QString& path)
{
    const QString op = QStringLiteral("FileSystem::moveToTrash(%1)").arg(path);
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    auto place = trashFor(absolute);
    if (!place)
        return place.error();
    const QString name = fileNameOf(absolute);
    const QFileInfo parts(name);
    const QString stem = parts.completeBaseName().isEmpty() ? name : parts.completeBaseName();
    const QString suffix = parts.completeBaseName().isEmpty() || parts.suffix().isEmpty() ? QString() : QLatin1Char('.') + parts.suffix();
    const QByteArray info = trashInfo(absolute, place.value().relativeTo);

    for (int attempt = 0; attempt < kTrashNameAttempts; ++attempt) {
        const QString candidate = attempt == 0 ? name : stem + QLatin1Char('.') + QString::number(attempt + 1) + suffix;
        const QString infoPath = place.value().trash + QStringLiteral("/info/") + candidate + QStringLiteral(".trashinfo");
        const QString filesPath = place.value().trash + QStringLiteral("/files/") + candidate;
        const int fd = ::open(encoded(infoPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return SystemError::fromErrno(op);
        }
        auto dropInfo = [&](int code) {
            ::unlink(encoded(infoPath).constData());
            return SystemError::fromErrno(op, code);
        };
        if (auto written = writeFully(fd, info, op); !written) {
            ::close(fd);
            return dropInfo(written.error().code);
        }
        if (::close(fd) != 0)
            return dropInfo(errno);
        if (FileSystem::exists(filesPath)) {   // an item without its info file: leave it and take another name
            ::unlink(encoded(infoPath).constData());
            continue;
        }
        if (::rename(encoded(absolute).constData(), encoded(filesPath).constData()) != 0)
            return dropInfo(errno);
        return filesPath;
    }
    return SystemError{op, EEXIST, QStringLiteral("the trash holds too many items named %1").arg(name)};
}

} // namespace

Result<void> FileSystem::atomicWrite(const QString& path, const QByteArray& data, int mode)
{
    const QString op = QStringLiteral("FileSystem::atomicWrite(%1)").arg(path);
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QString stem = folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".tmp-");

    QByteArray tempName;
    int fd = -1;
    for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
        tempName = encoded(stem + QString::number(QRandomGenerator::global()->generate64(), 36));
        fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST)
            return SystemError::fromErrno(op);
    }
    if (fd < 0)
        return SystemError::fromErrno(op, EEXIST);

    auto fail = [&](int code) -> Result<void> {
        ::close(fd);
        ::unlink(tempName.constData());
        return SystemError::fromErrno(op, code);
    };

    if (auto written = writeFully(fd, data, op); !written.ok()) {
        const int code = written.error().code;
        return fail(code);
    }
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(tempName.constData());
        return SystemError::fromErrno(op, code);
    }
    if (::rename(tempName.constData(), encoded(path).constData()) != 0) {
        const int code = errno;
        ::unlink(tempName.constData());
        return SystemError::fromErrno(op, code);
    }
    // The rename itself lives in the folder; without this a crash can bring back the old contents.
    syncFolder(folder);
    return {};
}

Result<QString> FileSystem::resolveLinks(const QString& path)
{
    QString current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        const QByteArray name = encoded(current);
        struct stat st {};
        if (::lstat(name.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;   // a missing target is created at this path; other faults show when writing
        char target[PATH_MAX];
        const ssize_t length = ::readlink(name.constData(), target, sizeof target - 1);
        if (length < 0)
            return SystemError::fromErrno(QStringLiteral("readlink"));
        const QString linked = QFile::decodeName(QByteArray(target, length));
        current = linked.startsWith(QLatin1Char('/')) ? linked
                                                      : QFileInfo(current).path() + QLatin1Char('/') + linked;
    }
    return SystemError::fromErrno(QStringLiteral("readlink"), ELOOP);
}

Result<void> FileSystem::atomicWriteUnderLock(const QString& path, const QByteArray& data, int mode)
{
    auto target = resolveLinks(path);
    if (!target)
        return target.error();
    const QFileInfo info(target.value());
    const QString prefix = QStringLiteral(".") + info.fileName() + QStringLiteral(".tmp-");
    const QDir folder(info.absolutePath());
    for (const QString& name : folder.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString stale = folder.absoluteFilePath(name);
        struct stat st {};
        if (::lstat(encoded(stale).constData(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(encoded(stale).constData());
    }
    return atomicWrite(target.value(), data, mode);
}

Result<void> FileSystem::ensureDirectory(const QString& path, int mode)
{
    const QString op = QStringLiteral("FileSystem::ensureDirectory(%1)").arg(path);
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat st {};
    if (::stat(encoded(clean).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return SystemError::fromErrno(op, ENOTDIR);
    }
    const QString parent = QFileInfo(clean).path();
    if (parent != clean) {
        if (auto made = ensureDirectory(parent, 0755); !made.ok())
            return made;
    }
    if (::mkdir(encoded(clean).constData(), static_cast<mode_t>(mode)) != 0) {
        const int code = errno;
        // Another thread or process may have made it between the two calls.
        if (code == EEXIST && ::stat(encoded(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode))
            return {};
        return SystemError::fromErrno(op, code);
    }
    return {};
}

Result<QString> FileSystem::moveToTrash(const QString& path)
{
    const QString op = QStringLiteral("FileSystem::moveToTrash(%1)").arg(path);
    if (!exists(path))
        return SystemError::fromErrno(op, ENOENT);
    SystemError last{op, 0, {}};
    for (int attempt = 0; attempt < kTrashAttempts; ++attempt) {
        if (attempt > 0)
            Clock::current().sleep(kTrashRetryDelay);
        auto moved = renameIntoTrash(path);
        if (moved)
            return moved;
        last = moved.error();
        if (last.code != EBUSY)
            break;
    }
    return last;
}

bool FileSystem::isDirectory(const QString& path)
{
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileSystem::exists(const QString& path)
{
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) == 0;
}

Result<QByteArray> FileSystem::readAll(const QString& path)
{
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SystemError::fromErrno(QStringLiteral("FileSystem::readAll(%1)").arg(path));
    auto bytes = readAll(fd, path);
    ::close(fd);
    return bytes;
}

Result<QByteArray> FileSystem::readAll(int descriptor, const QString& path)
{
    const QString op = QStringLiteral("FileSystem::readAll(%1)").arg(path);
    QByteArray out;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SystemError::fromErrno(op);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<qsizetype>(n));
    }
    return out;
}
