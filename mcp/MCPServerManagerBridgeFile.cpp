#include "mcp/MCPServerManager.h"

#include "platform/fs/FileSystem.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates each missing folder of the path with mode 0700, whatever the umask; folders already there keep
// their mode. Failures show up later, when the file cannot be written.
void ensurePrivateFolders(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    const QStringList parts = clean.split(u'/', Qt::SkipEmptyParts);
    QString prefix;
    for (const QString& part : parts) {
        prefix += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(prefix);
        struct stat st { };
        if (::stat(native.constData(), &st) == 0)
            continue;
        if (::mkdir(native.constData(), 0700) == 0)
            ::chmod(native.constData(), 0700);
        else if (errno != EEXIST)
            return;
    }
}

// The program file's name; a binary replaced while it runs reads back with a " (deleted)" suffix.
QString programName(pid_t pid)
{
    QString path = ProcessInfo::executablePath(pid);
    if (path.endsWith(QLatin1String(" (deleted)")))
        path.chop(10);
    return QFileInfo(path).fileName();
}

// Whether pid is another running instance of this program under this account, whose endpoint the file may
// still describe. A dead process, a reused pid of another program or another account's process is not.
bool isOtherLiveInstance(qint64 pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == qint64(::getpid()))
        return false;
    if (!ProcessInfo::isAlive(pid_t(pid)))
        return false;
    struct stat st { };
    if (::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(pid)).constData(), &st) != 0 || st.st_uid != ::getuid())
        return false;
    const QString name = programName(pid_t(pid));
    return !name.isEmpty() && name == programName(::getpid());
}

} // namespace

QString MCPServerManager::folderURL()
{
    const QString folder = Paths::applicationSupport() + QStringLiteral("/MCP");
    ensurePrivateFolders(folder);
    return folder;
}

QString MCPServerManager::bridgeFilePath()
{
    return folderURL() + QLatin1Char('/') + QLatin1String(kBridgeFileName);
}

Result<void> MCPServerManager::writePrivateFile(const QByteArray& data, const QString& path)
{
    // The temporary file is 0600 from its creation on; the chmod only re-asserts it on the final name.
    if (auto written = FileSystem::atomicWrite(path, data, 0600); !written)
        return written;
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0)
        return SystemError::fromErrno(QStringLiteral("chmod"));
    return {};
}

Result<void> MCPServerManager::writeBridgeFile(quint16 port, const QString& token)
{
    const QJsonObject info {
        { QStringLiteral("pid"), qint64(::getpid()) },
        { QStringLiteral("port"), int(port) },
        { QStringLiteral("protocolVersion"), QString::fromLatin1(kProtocolVersion) },
        { QStringLiteral("token"), token },
        { QStringLiteral("version"), appVersion() },
    };
    // QJsonObject keeps its keys sorted, so the members come out in name order.
    return writePrivateFile(QJsonDocument(info).toJson(QJsonDocument::Indented), bridgeFilePath());
}

void MCPServerManager::removeBridgeFile()
{
    // A second instance stopping must not take a running first one's endpoint away; any other file names an
    // endpoint that is gone (a crashed instance's, or this one's) and would send the bridge to a dead port.
    const QString path = bridgeFilePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(64 * 1024));
    file.close();
    if (!isOtherLiveInstance(document.object().value(QStringLiteral("pid")).toInteger(-1)))
        QFile::remove(path);
}
