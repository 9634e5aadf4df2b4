/*
 * Installs one version of a database engine into the shared binaries folder, from a zip shipped
 * with the application or from a download. installEngineBinaries checks the target and prepares
 * the folders on the caller's thread; downloadAndInstall then works on a background queue, taking
 * a per-version lock, clearing leftovers and finding the archive. installBinaries verifies,
 * measures and unpacks it in a hidden sibling folder and renames the result into place, so a
 * version counts as installed once its folder exists. Outcomes and progress reach the caller on
 * the main queue. The sharing methods open the root and engine folders to a common group.
 */
#include "control/BinariesInstaller.h"

#include "control/NetworkService.h"
#include "control/SystemService.h"
#include "control/Unzip.h"
#include "platform/core/UserError.h"
#include "records/Global.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/FileLock.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessRunner.h"
#include "records/DEVersionModel.h"
#include "records/Logger.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr qint64 kChecksumChunkBytes = 1024 * 1024;
// Group members may create entries (0775), while the sticky bit lets an entry be renamed or
// deleted only by its owner, the folder's owner or root.
constexpr mode_t kSharedMode = 01775;
const QString kOk = QStringLiteral("Ok");

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// lstat makes a symbolic link count as no directory, even one that points to a folder, so a
// version folder that is only a link is not taken as installed.
bool isRealDirectory(const QString& path)
{
    struct stat st { };
    return ::lstat(encoded(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Also true for a dangling link, which leads nowhere but still occupies the name.
bool existsAtAll(const QString& path)
{
    struct stat st { };
    return ::lstat(encoded(path).constData(), &st) == 0;
}

void removeFileIfPresent(const QString& path)
{
    if (existsAtAll(path) && std::remove(encoded(path).constData()) != 0)
        std::printf("Could not remove %s: %s\n", encoded(path).constData(), std::strerror(errno));
}

// An archive may unpack folders without the owner's write permission (0555), which would make their contents
// impossible to remove; the owner's rights are added back, top down, first. Links are not followed.
void makeTreeRemovable(const QString& folder)
{
    struct stat st { };
    if (::lstat(encoded(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // The owner's rights must be back before entryList below, which could not read the folder
    // without them. A folder at 0555 becomes 0755.
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        ::chmod(encoded(folder).constData(), (st.st_mode & 07777) | S_IRWXU);
    for (const QString& name : QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        makeTreeRemovable(folder + QLatin1Char('/') + name);
}

void removeItemIfPresent(const QString& path)
{
    if (isRealDirectory(path)) {
        makeTreeRemovable(path);
        if (!QDir(path).removeRecursively())
            std::printf("Could not remove %s\n", encoded(path).constData());
    } else {
        removeFileIfPresent(path);
    }
}

QString tmpFolder()
{
    return SystemService::appSupportURL(SystemService::tmpFolder).value_or(QStringLiteral("/tmp"));
}

QString downloadFailure(const BinariesInstaller::Request& r, const QString& reason)
{
    return QStringLiteral("Orvane could not download %1 %2, %3.").arg(r.type, r.version, reason);
}

// Why a download could not be stored: the machine's own fault, which no retry over the network mends.
QString localWriteReason(int code, const QString& folder)
{
    if (code == ENOSPC || code == EDQUOT)
        return QStringLiteral("there is no space left in %1").arg(folder);
    return QStringLiteral("it could not be saved in %1: %2").arg(folder, errnoText(code));
}

// Creates the folder and its parents; answers errno of the step that failed, or 0.
int makeFolders(const QString& path)
{
    // mkpath only answers yes or no, so after a failure the last step is repeated with mkdir to
    // get an errno. mkpath also accepts a link to a folder; the lstat test refuses it, and mkdir
    // then answers EEXIST.
    if (QDir().mkpath(path) && isRealDirectory(path))
        return 0;
    if (::mkdir(encoded(path).constData(), 0755) == 0)
        return 0;
    return errno == 0 ? EIO : errno;
}

// Delivers on the main queue: a failure is recorded for the server first.
void report(const BinariesInstaller::Request& request, const BinariesInstaller::Completion& completion,
    BinariesInstaller::Outcome outcome)
{
    // The arguments are copied into the closure, so they outlast the caller's stack until the main
    // queue runs it. recordFailure is optional; completion is called without a test and must be
    // set.
    dispatch::main([request, completion, outcome] {
        if (!outcome.success && request.recordFailure)
            request.recordFailure(outcome.message);
        completion(outcome.success, outcome.message);
    });
}

BinariesInstaller::Outcome failure(QString message)
{
    return { false, std::move(message) };
}

// The version folder must be <root>/<lower type>/<version> with a version that is one plain path component, or
// outside text could make the install (and the sharing of its parents) reach any folder of the user's.
std::optional<QString> unsafeTarget(const BinariesInstaller::Request& r)
{
    if (!DEVersionModel::isSafeFolderName(r.version))
        return QStringLiteral("the version “%1” cannot name a folder").arg(r.version);
    const QString expected = QDir::cleanPath(
        Paths::sharedBinariesRoot() + QLatin1Char('/') + r.type.toLower() + QLatin1Char('/') + r.version);
    // Type "Redis" with version "7.0.1" allows only redis/7.0.1 under the root. cleanPath lets a
    // trailing or doubled slash through, while a path that climbs out with ".." resolves elsewhere
    // and is refused.
    if (r.type.isEmpty() || !DEVersionModel::isSafeFolderName(r.type.toLower())
        || QDir::cleanPath(r.binaries) != expected)
        return QStringLiteral("the binaries folder must be %1").arg(expected);
    return std::nullopt;
}

// Removes what an install of this version left behind when its process ended early: archives and partial
// downloads in Tmp, hidden extraction folders beside the version folder. Called under the version lock, which
// proves that no install of the version is still using them.
void removeStaleInstallFiles(const QString& tmp, const QString& engineFolder, const BinariesInstaller::Request& r)
{
    // The UUID after the version keeps "7.0.1" from claiming the files of "7.0.1-rc1", whose lock is another.
    const auto namedForThisVersion = [](const QString& name, const QString& prefix) {
        constexpr qsizetype uuidLength = 36;
        if (!name.startsWith(prefix) || name.size() < prefix.size() + uuidLength)
            return false;
        const qsizetype end = prefix.size() + uuidLength;
        // With the prefix "Redis_7.0.1-", a name that goes on with "rc1-" and a UUID fails, since
        // the 36 characters from "rc1-" on are no UUID. After the UUID the name must end, as
        // extraction folders do, or go on with a dot, as archives do.
        return !QUuid::fromString(QStringView(name).mid(prefix.size(), uuidLength)).isNull()
            && (name.size() == end || name[end] == QLatin1Char('.'));
    };
    const QString archive = r.type + QLatin1Char('_') + r.version + QLatin1Char('-');
    for (const QString& name : QDir(tmp).entryList(QDir::Files | QDir::Hidden)) {
        if (namedForThisVersion(name, archive)
            || (namedForThisVersion(name, QLatin1Char('.') + archive) && name.endsWith(QLatin1String(".part"))))
            removeFileIfPresent(tmp + QLatin1Char('/') + name);
    }
    const QString extraction = QLatin1Char('.') + r.version + QLatin1Char('-');
    for (const QString& name : QDir(engineFolder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (namedForThisVersion(name, extraction))
            removeItemIfPresent(engineFolder + QLatin1Char('/') + name);
    }
}

// An empty optional stands for a lock that could not be opened or taken. The struct is handed
// around by shared_ptr so that a download's callbacks can hold it after downloadAndInstall has
// returned.
struct VersionLock {
    std::optional<FileLock> lock;
};

// One install of a version at a time, in this process and across the product's processes (two descriptors
// conflict even inside one process). Blocks. Without a lock file the install goes ahead: its archive name is its
// own all the same.
std::shared_ptr<VersionLock> lockVersion(const QString& tmp, const BinariesInstaller::Request& r)
{
    auto held = std::make_shared<VersionLock>();
    auto opened
        = FileLock::open(tmp + QStringLiteral("/.") + r.type + QLatin1Char('_') + r.version + QStringLiteral(".lock"));
    if (!opened) {
        Logger::error(
            opened.error().message(), QStringLiteral("installEngineBinaries(_:progress:completion:)"), __LINE__);
        return held;
    }
    FileLock lock = std::move(opened).value();
    if (auto locked = lock.lock(FileLock::Mode::exclusive); !locked) {
        Logger::error(
            locked.error().message(), QStringLiteral("installEngineBinaries(_:progress:completion:)"), __LINE__);
        return held;
    }
    held->lock = std::move(lock);
    return held;
}

void downloadAndInstall(const BinariesInstaller::Request& request, bool isTarball, const QString& engineFolder,
    const BinariesInstaller::Progress& progress, const BinariesInstaller::Completion& completion)
{
    const QString tmp = tmpFolder();
    auto lock = lockVersion(tmp, request);
    if (isRealDirectory(request.binaries)) { // another install finished it while this one waited
        report(request, completion, { true, kOk });
        return;
    }
    removeStaleInstallFiles(tmp, engineFolder, request);

    const QString resource = Paths::resourcesFolder() + QLatin1Char('/') + request.type.toLower() + QLatin1Char('_')
        + request.version + QStringLiteral(".zip");
    if (QFileInfo(resource).isFile()) {
        // Shipped with the application: nothing to download and nothing to verify.
        BinariesInstaller::Request shipped = request;
        shipped.checksum.clear();
        report(request, completion, BinariesInstaller::installBinaries(shipped, resource, false, engineFolder));
        return;
    }

    const QUrl url(request.source, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        report(request, completion,
            failure(downloadFailure(request, QStringLiteral("please check your internet connection"))));
        return;
    }
    if (!NetworkService::isAllowedURL(url)) {
        report(request, completion,
            failure(downloadFailure(request, QStringLiteral("its address is not an HTTPS address"))));
        return;
    }

    // A fresh UUID gives each attempt an archive of its own. removeStaleInstallFiles looks for
    // this very shape, type, underscore, version, hyphen, UUID and a dot, so the two must change
    // together.
    const QString archive = tmp + QLatin1Char('/') + request.type + QLatin1Char('_') + request.version
        + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
        + (isTarball ? QStringLiteral(".tar.gz") : QStringLiteral(".zip"));
    auto onProgress = [progress](std::int64_t completed, std::int64_t total) {
        // A total below 1 gives no percentage, and 0 would be a division by zero; 50 of 200 bytes
        // makes 25.
        if (total < 1 || !progress)
            return;
        const int percent = static_cast<int>(completed * 100 / total);
        dispatch::main([progress, percent] { progress(percent); });
    };
    // The download's callback captures the lock, and the install block it queues captures it
    // again, so a lock that was taken lasts until the archive has been unpacked and removed.
    NetworkService::shared().download(url, archive, onProgress,
        [request, isTarball, engineFolder, archive, completion, lock](
            const NetworkService::Result<NetworkService::Response>& result) {
            if (result.kind == NetworkService::Result<NetworkService::Response>::Kind::cancel) {
                removeFileIfPresent(archive);
                report(request, completion, failure(QStringLiteral("Orvane download failed")));
                return;
            }
            if (!result.isSuccess()) {
                removeFileIfPresent(archive);
                // The order matters: a local write error is named first, whatever the status; a
                // status below 1 is put down to the connection, and any other, such as 404, is
                // quoted.
                const QString reason = result.localError != 0 ? localWriteReason(result.localError, QFileInfo(archive).path())
                    : result.status < 1 ? QStringLiteral("please check your internet connection")
                                        : QStringLiteral("the server responded with HTTP %1").arg(result.status);
                report(request, completion, failure(downloadFailure(request, reason)));
                return;
            }
            dispatch::global(
                dispatch::QoS::userInitiated, [request, isTarball, engineFolder, archive, completion, lock] {
                    const auto outcome = BinariesInstaller::installBinaries(request, archive, isTarball, engineFolder);
                    removeFileIfPresent(archive);
                    report(request, completion, outcome);
                });
        });
}

} // namespace

void BinariesInstaller::installEngineBinaries(const Request& request, Progress progress, Completion completion)
{
    const bool isTarball = isTarballSource(request.source);
    const QString engineFolder = QFileInfo(request.binaries).path();
    // Must come before prepareBinariesFolders, which creates folders and changes their group and
    // mode: with an unchecked path, outside text would choose which ones.
    if (const auto unsafe = unsafeTarget(request)) {
        report(request, completion, failure(installFailureMessage(request, engineFolder, *unsafe)));
        return;
    }
    if (const auto message = prepareBinariesFolders(engineFolder)) {
        report(request, completion, failure(*message));
        return;
    }
    // Waiting for another install of the same version must not hold up the caller's queue.
    dispatch::global(dispatch::QoS::userInitiated, [request, isTarball, engineFolder, progress, completion] {
        downloadAndInstall(request, isTarball, engineFolder, progress, completion);
    });
}

// Blocks until done and uses no queue itself, so the caller picks the thread and reports the
// Outcome. An empty checksum skips verification. Once the extraction folder exists, each failure
// is returned through fail, which removes that folder again. The archive is left for the caller to
// delete.
BinariesInstaller::Outcome BinariesInstaller::installBinaries(
    const Request& request, const QString& archive, bool isTarball, const QString& engineFolder)
{
    if (!request.checksum.isEmpty() && !verifyChecksum(archive, request.checksum)) {
        return failure(
            QStringLiteral("The downloaded %1 %2 binaries are corrupted (checksum mismatch), please try again.")
                .arg(request.type, request.version));
    }
    // Everything is unpacked beside the version folder and renamed into place only when complete, so that a
    // broken or wrong archive never leaves a folder that would count as installed.
    if (const auto tooLarge = unpackedSizeProblem(archive, isTarball, engineFolder))
        return failure(installFailureMessage(request, engineFolder, *tooLarge));
    // A sibling of the target, so the rename stays on one volume and is a single step.
    // removeStaleInstallFiles finds leftovers by this dot, version, hyphen and UUID pattern.
    const QString extraction = engineFolder + QStringLiteral("/.") + request.version + QLatin1Char('-')
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (const int code = makeFolders(extraction); code != 0)
        return failure(installFailureMessage(request, engineFolder, errnoText(code)));
    auto fail = [&](const QString& reason) {
        removeItemIfPresent(extraction);
        return failure(installFailureMessage(request, engineFolder, reason));
    };

    QString unpacked = extraction;
    if (isTarball) {
        if (const auto message = extractTarball(archive, extraction))
            return fail(*message);
        // Stripping the first path component drops entries that have nothing below it, so tar can
        // succeed and still write nothing.
        if (QDir(extraction).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            return fail(QStringLiteral("the archive is empty"));
    } else {
        try {
            Global::unzip(archive, extraction);
        } catch (const UnzipError& e) {
            return fail(e.description());
        } catch (const UserError& e) {
            return fail(e.message());
        }
        // A zip carries its version folder inside, whereas extractTarball has stripped the top
        // folder and left the content directly in extraction.
        unpacked = extraction + QLatin1Char('/') + request.version;
        if (!isRealDirectory(unpacked))
            return fail(QStringLiteral("the archive does not hold the folder “%1”").arg(request.version));
    }
    // Tests that the right kind of archive was unpacked: a Redis install must hold
    // bin/redis-server as a file. For a type that mainProgram does not know, the name is empty and
    // the test is skipped.
    const QString program = mainProgram(request.type);
    if (!program.isEmpty() && !QFileInfo(unpacked + QLatin1Char('/') + program).isFile())
        return fail(QStringLiteral("the archive does not hold %1").arg(program));

    // Looked at again because unpacking takes time: if the version folder has appeared meanwhile,
    // it is kept, this copy is dropped, and the result still counts as a success.
    if (isRealDirectory(request.binaries)) {
        removeItemIfPresent(extraction);
        return { true, kOk };
    }
    if (std::rename(encoded(unpacked).constData(), encoded(request.binaries).constData()) != 0) {
        // errno is turned into text at once, before logging or the cleanup in fail can overwrite
        // it.
        const QString reason = errnoText(errno);
        Logger::error(reason, QStringLiteral("installBinaries(_:archive:isTarball:binaries:)"), __LINE__);
        return fail(reason);
    }
    // After a zip this removes the wrapper folder and whatever the archive held beside the version
    // folder. After a tarball the extraction folder itself was renamed, so there is nothing left
    // to remove.
    removeItemIfPresent(extraction);
    return { true, kOk };
}

namespace {

// The sizes the archive's own listing gives, added up: unzip's totals line ("N files, X bytes uncompressed, ...")
// or the size column of tar's verbose listing (devices list "major,minor" and take no room).
std::optional<qint64> listedSize(const QString& archive, bool isTarball, QString* failure)
{
    const QString program = isTarball ? Paths::tar() : Paths::unzip();
    const QStringList arguments = isTarball
        ? QStringList { QStringLiteral("--numeric-owner"), QStringLiteral("-tvzf"), archive }
        : QStringList { QStringLiteral("-Zt"), archive };
    const auto outcome = ProcessRunner::run(program, arguments);
    if (const auto toolFailed
        = Unzip::toolFailure(program, isTarball ? QStringLiteral("tar") : QStringLiteral("unzip"), outcome)) {
        *failure = *toolFailed;
        return std::nullopt;
    }
    const QString listing = QString::fromUtf8(outcome.standardOutput);
    // Stays between 0 and maxUnpackedBytes + 1. With a limit of 100, sizes 60 and 50 give 101, and
    // a further 10 leaves it at 101, since 10 is more than 100 - 101.
    qint64 total = 0;
    bool counted = false;
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // simplified folds the padding between columns, so the fields can be counted from 0. In "3
        // files, 1500 bytes uncompressed, 700 bytes compressed" field 4 is "uncompressed," and
        // field 2 is 1500.
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        QString size;
        if (isTarball) {
            if (fields.size() < 3 || fields.at(2).contains(QLatin1Char(',')))
                continue;
            size = fields.at(2);
        } else {
            if (fields.size() < 5 || fields.at(4) != QLatin1String("uncompressed,"))
                continue;
            size = fields.at(2);
        }
        bool ok = false;
        const qint64 bytes = size.toLongLong(&ok);
        if (!ok || bytes < 0) {
            *failure = QStringLiteral("its listing could not be read");
            return std::nullopt;
        }
        // Past the limit the exact sum no longer matters, and adding on could overflow.
        total = bytes > BinariesInstaller::maxUnpackedBytes - total ? BinariesInstaller::maxUnpackedBytes + 1
                                                                    : total + bytes;
        counted = true;
    }
    // Without a totals line a zip's size is unknown, not 0. A tarball with no counted line gives 0
    // and passes; installBinaries finds out after extraction whether it was empty.
    if (!counted && !isTarball) {
        *failure = QStringLiteral("its listing could not be read");
        return std::nullopt;
    }
    return total;
}

QString dataSize(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1);
}

} // namespace

std::optional<QString> BinariesInstaller::unpackedSizeProblem(
    const QString& archive, bool isTarball, const QString& folder)
{
    QString failure;
    const std::optional<qint64> size = listedSize(archive, isTarball, &failure);
    if (!size)
        return QStringLiteral("the archive cannot be unpacked: ") + failure;
    if (*size > maxUnpackedBytes)
        return QStringLiteral("the archive would unpack to more than %1, the most Orvane unpacks")
            .arg(dataSize(maxUnpackedBytes));
    struct statvfs volume { };
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. If statvfs fails,
    // the space test is skipped, and a full volume shows only when unpacking fails.
    if (::statvfs(encoded(folder).constData(), &volume) == 0) {
        const qint64 available = static_cast<qint64>(volume.f_bavail) * static_cast<qint64>(volume.f_frsize);
        if (*size > available)
            return QStringLiteral("the archive unpacks to %1, but only %2 are free in %3")
                .arg(dataSize(*size), dataSize(available), folder);
    }
    return std::nullopt;
}

bool BinariesInstaller::isTarballSource(const QString& source)
{
    const QUrl url(source, QUrl::StrictMode);
    // Only the path of a URL is looked at, so a query such as "?x=1" after "a.tar.gz" does not
    // hide the suffix. Text without a scheme is tested as it stands.
    const QString path = (url.isValid() && !url.scheme().isEmpty() ? url.path() : source).toLower();
    return path.endsWith(QLatin1String(".tar.gz")) || path.endsWith(QLatin1String(".tgz"));
}

bool BinariesInstaller::verifyChecksum(const QString& archive, const QString& checksum)
{
    // Takes "sha512:digest", "sha256:digest" or a bare digest. A bare one of 128 hex digits is
    // SHA-512 (64 bytes, two digits each); other lengths are taken as SHA-256. An unfamiliar
    // prefix such as "md5" is hashed as SHA-256 too, so its 32-digit value cannot match. Lower
    // case is what toHex produces.
    const QStringList parts = checksum.toLower().split(QLatin1Char(':'));
    const QString expected = parts.last();
    const QString algorithm = parts.size() >= 2 ? parts.first()
        : expected.size() == 128                ? QStringLiteral("sha512")
                                                : QStringLiteral("sha256");
    QCryptographicHash hash(
        algorithm == QLatin1String("sha512") ? QCryptographicHash::Sha512 : QCryptographicHash::Sha256);
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (;;) {
        const QByteArray chunk = file.read(kChecksumChunkBytes);
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
    }
    // read gives an empty chunk both at the end and on an error; without this test a half-read
    // file would be compared as if it were whole.
    if (file.error() != QFileDevice::NoError)
        return false;
    return QString::fromLatin1(hash.result().toHex()) == expected;
}

std::optional<QString> BinariesInstaller::extractTarball(const QString& archive, const QString& destination)
{
    const QString program = Paths::tar();
    // Entries lose their first path component, so redis-7.0.1/bin/redis-server lands at
    // bin/redis-server in the destination. The destination must exist already, since tar does not
    // create the folder given to -C.
    const auto outcome = ProcessRunner::run(program,
        { QStringLiteral("-xzf"), archive, QStringLiteral("-C"), destination, QStringLiteral("--strip-components"),
            QStringLiteral("1") });
    return Unzip::toolFailure(program, QStringLiteral("tar"), outcome);
}

std::optional<QString> BinariesInstaller::prepareBinariesFolders(const QString& engineFolder)
{
    // The root comes first because the engine folder lies inside it. Folders that already existed
    // are shared too, but those of another account are left as they are, which is why write access
    // is tested separately afterwards.
    for (const QString& folder : { Paths::sharedBinariesRoot(), engineFolder }) {
        if (!existsAtAll(folder)) {
            if (const int code = makeFolders(folder); code != 0)
                return QStringLiteral("Orvane could not create %1: %2").arg(folder, errnoText(code));
        }
        shareBinariesFolder(folder);
    }
    if (::access(encoded(engineFolder).constData(), W_OK) == 0)
        return std::nullopt;
    QString owner = QStringLiteral("another account");
    struct stat st { };
    if (::stat(encoded(engineFolder).constData(), &st) == 0) {
        if (const passwd* pw = ::getpwuid(st.st_uid); pw && pw->pw_name)
            owner = QString::fromLocal8Bit(pw->pw_name);
    }
    return QStringLiteral(
        "Orvane can't install binaries in %1, which belongs to the account “%2”. Open Orvane once in that "
        "account, which shares the folder with the other accounts on this Mac, or run this in Terminal: "
        "sudo chgrp staff %1 && sudo chmod 1775 %1")
        .arg(engineFolder, owner);
}

QString BinariesInstaller::installFailureMessage(const Request& request, const QString& folder, const QString& reason)
{
    return QStringLiteral("Orvane could not install %1 %2 in %3: %4")
        .arg(request.type, request.version, folder, reason);
}

unsigned BinariesInstaller::sharingGroup()
{
    const gid_t primary = ::getgid();
    const group* staff = ::getgrnam("staff");
    if (!staff)
        return primary;
    if (::getuid() == 0 || staff->gr_gid == primary)
        return staff->gr_gid;
    // Without membership the change of group is refused, and with it the change of mode in the same step.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 0));
    if (count > 0 && ::getgroups(count, groups.data()) == count) {
        for (gid_t g : groups) {
            if (g == staff->gr_gid)
                return staff->gr_gid;
        }
    }
    return primary;
}

void BinariesInstaller::shareBinariesFolder(const QString& folder)
{
    // Opened without following a link, so that the change lands on this very folder.
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st { };
    // A folder of another account is left alone without a word, even when running as root;
    // prepareBinariesFolders is what tells the user if it cannot be written.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        ::close(fd);
        return;
    }
    const gid_t group = sharingGroup();
    // Bits are added and none removed: 0755 becomes 01775, and 0777 becomes 01777.
    const mode_t mode = (st.st_mode & 07777) | kSharedMode;
    if (st.st_gid == group && (st.st_mode & 07777) == mode) {
        ::close(fd);
        return;
    }
    // Group before mode: if the group change is refused, fchmod is skipped, so write access is not
    // given to whichever group the folder had. The owner argument of -1 leaves the owner
    // unchanged.
    if ((st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) || ::fchmod(fd, mode) != 0)
        Logger::error(QStringLiteral("Could not share %1: %2").arg(folder, errnoText(errno)),
            QStringLiteral("shareBinariesFolder(_:)"), __LINE__);
    ::close(fd);
}

void BinariesInstaller::shareExistingBinariesFolders()
{
    const QString root = Paths::sharedBinariesRoot();
    if (!isRealDirectory(root))
        return;
    shareBinariesFolder(root);
    // One level only: the engine folders are shared, while the version folders inside them are not
    // touched.
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = root + QLatin1Char('/') + name;
        // QDir::Dirs lists links to folders as well; those are passed over.
        if (isRealDirectory(path))
            shareBinariesFolder(path);
    }
}

QString BinariesInstaller::cpuArchitecture()
{
    utsname name {};
    if (::uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0)
        return QStringLiteral("amd64");
    // Also the answer when uname fails.
    return QStringLiteral("arm64");
}

QString BinariesInstaller::mainProgram(const QString& type)
{
    // Keys match the type's exact spelling, capitals included. An unknown type gives an empty
    // string, which installBinaries takes as nothing to test. The map is built once, on the first
    // call.
    static const QMap<QString, QString> programs {
        { QStringLiteral("PostgreSQL"), QStringLiteral("bin/postgres") },
        { QStringLiteral("MySQL"), QStringLiteral("bin/mysqld") },
        { QStringLiteral("MariaDB"), QStringLiteral("bin/mariadbd") },
        { QStringLiteral("Redis"), QStringLiteral("bin/redis-server") },
        { QStringLiteral("MongoDB"), QStringLiteral("bin/mongod") },
        { QStringLiteral("Elasticsearch"), QStringLiteral("bin/elasticsearch") },
    };
    return programs.value(type);
}
