#pragma once

// Real engines and fake ones for the flow tests: lays out a binaries folder under the shared binaries root the
// way an installed version looks (<root>/<type>/<version>/...), made of real copies of Debian's programs (a
// link would make the running process's executable lie outside the folder), builds records on kernel-chosen
// ports, and ends whatever the test left running: the launchd stand-in's supervisor and any process whose
// executable lies in a folder laid out here.
#include "platform/launch/LaunchProtocol.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

class EngineFixture {
public:
    EngineFixture() = default;
    ~EngineFixture() { cleanUp(); }
    EngineFixture(const EngineFixture&) = delete;
    EngineFixture& operator=(const EngineFixture&) = delete;

    // Why the real engine cannot run here, or nothing. The engines refuse root (or need care as root).
    static std::optional<QString> whyNotRunnable(const QString& type)
    {
        if (isRoot())
            return QStringLiteral("real engines refuse root; run the suite as an unprivileged user (make test)");
        const QString probe = type == QLatin1String("PostgreSQL") ? QStringLiteral("/usr/lib/postgresql/15/bin/postgres")
            : type == QLatin1String("MariaDB")                    ? QStringLiteral("/usr/sbin/mariadbd")
                                                                  : QStringLiteral("/usr/bin/redis-check-rdb");
        if (!QFileInfo(probe).isExecutable())
            return QStringLiteral("%1 is not installed (%2)").arg(type, probe);
        return std::nullopt;
    }

    // A kernel-chosen free TCP port on the loopback address.
    static int freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    }

    // <root>/<lower type>/<version>, laid out for the type: PostgreSQL, MariaDB and Redis from Debian's
    // programs; MySQL, MongoDB and Elasticsearch as the fake engine under the engine's program name.
    QString layOut(const QString& type, const QString& version = {})
    {
        const QString lower = type.toLower();
        const QString v = !version.isEmpty() ? version
            : lower == QLatin1String("postgresql") ? QStringLiteral("15")
            : lower == QLatin1String("mariadb")    ? QStringLiteral("10.11")
            : lower == QLatin1String("redis")      ? QStringLiteral("7.0")
                                                   : QStringLiteral("1.0");
        const QString root = Paths::sharedBinariesRoot() + QLatin1Char('/') + lower + QLatin1Char('/') + v;
        QDir().mkpath(root + QStringLiteral("/bin"));
        if (lower == QLatin1String("postgresql")) {
            copyTree(QStringLiteral("/usr/lib/postgresql/15/bin"), root + QStringLiteral("/bin"));
            // Its modules are found relative to the programs ($libdir = ../lib); the share files by the
            // installed package's own path.
            QDir().mkpath(root + QStringLiteral("/lib"));
            for (const QFileInfo& module : QDir(QStringLiteral("/usr/lib/postgresql/15/lib")).entryInfoList({QStringLiteral("*.so")}, QDir::Files))
                copyFile(module.filePath(), root + QStringLiteral("/lib/") + module.fileName());
        } else if (lower == QLatin1String("mariadb")) {
            copyFile(QStringLiteral("/usr/sbin/mariadbd"), root + QStringLiteral("/bin/mariadbd"));
            copyFile(QStringLiteral("/usr/bin/my_print_defaults"), root + QStringLiteral("/bin/my_print_defaults"));
            copyFile(QStringLiteral("/usr/bin/resolveip"), root + QStringLiteral("/bin/resolveip"));
            QDir().mkpath(root + QStringLiteral("/scripts"));
            copyFile(QStringLiteral("/usr/bin/mariadb-install-db"), root + QStringLiteral("/scripts/mariadb-install-db"));
            // Where the installer looks relative to its --basedir.
            QDir().mkpath(root + QStringLiteral("/sbin"));
            QFile::link(QStringLiteral("../bin/mariadbd"), root + QStringLiteral("/sbin/mariadbd"));
            copyTree(QStringLiteral("/usr/share/mysql"), root + QStringLiteral("/share/mysql"));
            copyTree(QStringLiteral("/usr/lib/mysql/plugin"), root + QStringLiteral("/lib/plugin"));
            QDir().mkpath(root + QStringLiteral("/lib/mysql"));
            QFile::link(QStringLiteral("../plugin"), root + QStringLiteral("/lib/mysql/plugin"));
        } else if (lower == QLatin1String("redis")) {
            // Debian's redis-server is a link to redis-check-rdb, which picks its mode from its own name.
            copyFile(QFileInfo(QStringLiteral("/usr/bin/redis-server")).canonicalFilePath(),
                     root + QStringLiteral("/bin/redis-server"));
        } else {
            const QString name = lower == QLatin1String("mysql") ? QStringLiteral("mysqld")
                : lower == QLatin1String("mongodb")              ? QStringLiteral("mongod")
                                                                 : QStringLiteral("elasticsearch");
            copyFile(buildPath(QStringLiteral("tests/fakes/fake-engine")), root + QStringLiteral("/bin/") + name);
            if (lower == QLatin1String("elasticsearch")) {
                QDir().mkpath(root + QStringLiteral("/config/jvm.options.d"));
                writeFile(root + QStringLiteral("/config/elasticsearch.yml"), "cluster.name: fake\n");
            }
        }
        m_roots << root;
        return root;
    }

    // What a fake engine laid out at root does (see tests/fakes/fake_engine.cpp).
    static void configureFake(const QString& root, const QByteArray& config)
    {
        writeFile(root + QStringLiteral("/fake-engine.conf"), config);
    }

    // A record as the service list would hold it, with its own empty data folder path (not created).
    std::shared_ptr<EngineModel> record(const QString& type, const QString& binaries, const QString& dataFolder = {})
    {
        auto r = std::make_shared<EngineModel>();
        r->id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        r->type = type;
        r->name = type + QStringLiteral(" test");
        r->version = QFileInfo(binaries).fileName();
        r->port = QString::number(freePort());
        r->binaries = binaries;
        r->dbPath = !dataFolder.isEmpty() ? dataFolder
                                          : QDir::tempPath() + QStringLiteral("/orvane-data-") + r->id.left(8);
        r->configPath = QStringLiteral("Select a file...");
        m_dataFolders << r->dbPath;
        return r;
    }

    // The first bytes each engine sends or answers on its port, read with its own protocol.
    static QByteArray greeting(const QString& type, int port)
    {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (!socket.waitForConnected(5000))
            return {};
        if (type == QLatin1String("Redis")) {
            socket.write("PING\r\n");
        } else if (type == QLatin1String("PostgreSQL")) {
            // A startup packet for user postgres; the server answers with an authentication request ('R').
            QByteArray body;
            body.append(char(0)).append(char(3)).append(char(0)).append(char(0));
            body.append("user").append('\0').append("postgres").append('\0').append('\0');
            QByteArray packet(4, '\0');
            const quint32 size = quint32(body.size() + 4);
            packet[0] = char(size >> 24);
            packet[1] = char(size >> 16);
            packet[2] = char(size >> 8);
            packet[3] = char(size);
            socket.write(packet + body);
        }
        socket.waitForBytesWritten(5000);
        QByteArray answer;
        while (answer.size() < 6 && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return answer;
    }

    static bool isGreetingOf(const QString& type, const QByteArray& answer)
    {
        if (type == QLatin1String("Redis"))
            return answer.startsWith("+PONG\r\n");
        if (type == QLatin1String("PostgreSQL"))
            return answer.startsWith('R');
        // MariaDB's handshake: a 4-byte packet header, then protocol version 10.
        return answer.size() > 4 && answer.at(4) == char(10);
    }

    // A folder that the test filled by other means (an install): its processes are ended at clean-up too.
    void adopt(const QString& root) { m_roots << root; }

    // The data folder's log files, for a failure message.
    static std::string logsOf(const EngineModel& record)
    {
        std::string out;
        QDirIterator it(record.dbPath, {QStringLiteral("*.log"), QStringLiteral("*.err")}, QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            out += "--- " + path.toStdString() + "\n" + readFile(path).right(4000).toStdString() + "\n";
        }
        return out;
    }

    // Every process whose executable lies in a folder laid out here.
    std::vector<pid_t> processesLeft() const
    {
        std::vector<pid_t> found;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& entry : entries) {
            bool numeric = false;
            const pid_t pid = pid_t(entry.toInt(&numeric));
            if (!numeric)
                continue;
            const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
            if (exe.isEmpty() || isZombie(pid))
                continue;
            for (const QString& root : m_roots) {
                if (exe.startsWith(root + QLatin1Char('/')))
                    found.push_back(pid);
            }
        }
        return found;
    }

    // Stops the supervisor (which ends its jobs), then whatever still runs from the laid-out folders.
    void cleanUp()
    {
        stopLaunchSupervisor();
        for (pid_t pid : processesLeft())
            ::kill(pid, SIGKILL);
        waitUntil([&] { return processesLeft().empty(); }, std::chrono::seconds(10));
        for (const QString& folder : m_dataFolders)
            QDir(folder).removeRecursively();
        m_dataFolders.clear();
    }

    static bool isZombie(pid_t pid)
    {
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype close = stat.lastIndexOf(')');
        return close < 0 || stat.size() <= close + 2 || stat.at(close + 2) == 'Z';
    }

private:
    static void copyFile(const QString& from, const QString& to)
    {
        QFile::remove(to);
        ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString() << " -> " << to.toStdString();
        QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner | QFileDevice::ReadOwner
                                      | QFileDevice::WriteOwner);
    }

    // Program files become copies; links inside the tree stay links. Entries this account cannot read (a
    // plugin helper folder only the engine's system account may enter) are left out.
    static void copyTree(const QString& from, const QString& to)
    {
        QDir().mkpath(to);
        QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString source = it.next();
            const QFileInfo info = it.fileInfo();
            const QString target = to + source.mid(from.size());
            if (!info.isReadable())
                continue;
            if (info.isSymLink() && !info.symLinkTarget().startsWith(from))
                copyFile(info.canonicalFilePath(), target);
            else if (info.isSymLink())
                QFile::link(to + info.symLinkTarget().mid(from.size()), target);
            else if (info.isDir())
                QDir().mkpath(target);
            else
                copyFile(source, target);
        }
    }

    QStringList m_roots;
    QStringList m_dataFolders;
};

} // namespace testing_support

// Skips the calling test when the engine cannot run here: as root, which the engines refuse, or when it is not
// installed, which fails the test instead when CI is set.
#define ORVANE_SKIP_UNLESS_ENGINE_RUNS(type)                                                                           \
    switch (0)                                                                                                         \
    case 0:                                                                                                            \
    default:                                                                                                           \
        if (const auto whyNot = ::testing_support::EngineFixture::whyNotRunnable(type);                                \
            whyNot && ::testing_support::isRoot())                                                                     \
            GTEST_SKIP() << whyNot->toStdString();                                                                     \
        else if (whyNot)                                                                                               \
            ORVANE_SKIP_WITHOUT_FIXTURE() << whyNot->toStdString()
