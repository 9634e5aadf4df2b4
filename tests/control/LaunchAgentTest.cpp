/*
 * Checks the launch agent files written for the server types, from the text on disk to a real
 * server run from one. The fixture gives each test its own data folder, whose name needs escaping
 * in XML, and two ways to read an agent back: agentText for comparison with a golden file,
 * arguments for the parsed command line. Redis stands apart: its writer also returns a state path,
 * and its server runs inside a shell wrapper that stripWrapper takes off again. The last test
 * starts that wrapper and checks the files and exit status it leaves after a stop and after a
 * crash.
 */
#include "control/ElasticsearchService.h"
#include "control/EngineDiagnostics.h"
#include "control/MariaDBService.h"
#include "control/MongoDBService.h"
#include "control/MySQLService.h"
#include "control/PostgresService.h"
#include "control/RedisService.h"
#include "platform/plist/PropertyList.h"
#include "records/EngineModel.h"
#include "records/Logger.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using testing_support::fixture;
using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

struct AgentFixture : ::testing::Test {
    // Declared first because data and config are built from it as the members are initialised.
    TempHome home;
    QString data = home.file(QStringLiteral("Data & <Folder>"));
    QString config = home.file(QStringLiteral("my.cnf"));

    void SetUp() override
    {
        QDir().mkpath(data + QStringLiteral("/config"));
        writeFile(config, "# configuration\n");
    }
    void TearDown() override { Logger::flush(); }

    std::shared_ptr<EngineModel> record(const QString& type)
    {
        auto r = EngineModel::fromDictionary({});
        r->id = QStringLiteral("5F2C-ID");
        r->type = type;
        // The sign is accepted and dropped: the Redis arguments below hold --port 3307.
        r->port = QStringLiteral("+3307");
        r->dbPath = data;
        r->binaries = QStringLiteral("/srv/shared/") + type.toLower() + QStringLiteral("/1.2");
        return r;
    }
    // The file with this test's folders replaced by placeholders, as the golden files hold them.
    QByteArray agentText(const QString& label)
    {
        QByteArray text = readFile(data + QLatin1Char('/') + label + QStringLiteral(".plist"));
        // The home folder's path belongs to this test, so it can't stand in a golden file. The
        // escaped name of the data folder after it stays in the text and is compared.
        text.replace(home.path().toUtf8(), "@HOME@");
        return text;
    }
    QStringList arguments(const QString& label)
    {
        auto parsed = PropertyList::readFile(data + QLatin1Char('/') + label + QStringLiteral(".plist"));
        // A file that can't be parsed marks the test as failed here but doesn't end it; the caller
        // goes on with an empty list.
        EXPECT_TRUE(parsed.ok()) << label.toStdString();
        return parsed.ok() ? parsed.value().toMap().value(QStringLiteral("ProgramArguments")).toStringList() : QStringList();
    }
};

} // namespace

TEST_F(AgentFixture, TextWritersMatchTheirGoldenFiles)
{
    struct Case {
        QString type;
        bool withConfig;
        bool disableBinLog;
        QString socketPath;
        // Redis is missing from this table because its writer returns a pair and doesn't fit this
        // signature.
        std::function<std::optional<QString>(const EngineModel&)> write;
        QString golden;
    };
    const Case cases[] = {
        {QStringLiteral("MySQL"), true, true, QString(), MySQLService::writeLaunchAgentPlist, QStringLiteral("mysql-config-binlog.plist")},
        {QStringLiteral("MariaDB"), false, false, QString(), MariaDBService::writeLaunchAgentPlist, QStringLiteral("mariadb-defaults.plist")},
        {QStringLiteral("MariaDB"), false, true, QStringLiteral("/tmp/own.sock"), MariaDBService::writeLaunchAgentPlist,
         QStringLiteral("mariadb-socket.plist")},
        {QStringLiteral("PostgreSQL"), true, true, QString(), PostgresService::writeLaunchAgentPlist, QStringLiteral("postgresql-config.plist")},
        {QStringLiteral("MongoDB"), false, true, QString(), MongoDBService::writeLaunchAgentPlist, QStringLiteral("mongodb.plist")},
        {QStringLiteral("Elasticsearch"), true, true, QString(), ElasticsearchService::writeLaunchAgentPlist,
         QStringLiteral("elasticsearch-config.plist")},
    };
    for (const Case& c : cases) {
        auto r = record(c.type);
        // Without a configuration the path isn't empty but holds the text "Select a file...", so
        // the writer meets a path that names no file.
        r->configPath = c.withConfig ? config : QStringLiteral("Select a file...");
        r->disableBinLog = c.disableBinLog;
        r->socketPath = c.socketPath;
        const auto label = c.write(*r);
        ASSERT_TRUE(label.has_value()) << c.golden.toStdString();
        const QString goldenPath = fixture(QStringLiteral("control/agents/") + c.golden);
        // With the variable set, the golden file is rewritten from the present output first, so
        // the comparison below passes whatever the writer produced.
        if (qEnvironmentVariableIsSet("ORVANE_UPDATE_GOLDEN"))
            writeFile(goldenPath, agentText(*label));
        const QByteArray golden = readFile(goldenPath);
        ASSERT_FALSE(golden.isEmpty()) << c.golden.toStdString();
        EXPECT_EQ(agentText(*label).toStdString(), golden.toStdString()) << c.golden.toStdString();
        // The escaped folder name reads back unchanged.
        EXPECT_TRUE(arguments(*label).join(QLatin1Char(' ')).contains(data)) << c.golden.toStdString();
    }
    // The Elasticsearch configuration file was copied into its configuration folder.
    EXPECT_EQ(readFile(data + QStringLiteral("/config/elasticsearch.yml")), QByteArray("# configuration\n"));
}

TEST_F(AgentFixture, RedisAgentWrapsTheServerAndNamesAFreshStatePath)
{
    auto r = record(QStringLiteral("Redis"));
    r->configPath = QString();
    const auto first = RedisService::writeLaunchAgentPlist(*r);
    // The second write goes to the same file, as both calls use the same label; the file read
    // below therefore holds the second state path.
    const auto second = RedisService::writeLaunchAgentPlist(*r);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, QStringLiteral("com.vostral.Orvane.redis-server-5F2C-ID"));
    EXPECT_NE(first->second, second->second);
    EXPECT_TRUE(first->second.startsWith(home.file(QStringLiteral("data/com.vostral.Orvane/Redis attempts/"))));
    EXPECT_FALSE(QFile::exists(first->second));

    const auto parsed = PropertyList::readFile(data + QStringLiteral("/com.vostral.Orvane.redis-server-5F2C-ID.plist"));
    ASSERT_TRUE(parsed.ok());
    const QVariantMap agent = parsed.value().toMap();
    // launchd restarts the job only after an unsuccessful exit, so the wrapper's status decides: 0
    // after a stop leaves it down, 137 after a killed server brings it back.
    EXPECT_EQ(agent.value(QStringLiteral("KeepAlive")).toMap().value(QStringLiteral("SuccessfulExit")), QVariant(false));
    EXPECT_EQ(agent.value(QStringLiteral("StandardOutPath")).toString(), data + QStringLiteral("/redis.log"));
    const QStringList args = agent.value(QStringLiteral("ProgramArguments")).toStringList();
    // Five arguments belong to the wrapper (shell, -c, script, marker, state path) and four to the
    // server. sh takes the marker as $0, so the state path at index 4 reaches the script as $1.
    ASSERT_EQ(args.size(), 9);
    EXPECT_EQ(args[2], RedisService::wrapperScript());
    EXPECT_FALSE(args[2].endsWith(QLatin1Char('\n')));
    EXPECT_EQ(args[4], second->second);
    EXPECT_EQ(RedisService::stripWrapper(args),
              (QStringList{r->binaries + QStringLiteral("/bin/redis-server"), QStringLiteral("--pidfile redis.pid"),
                           QStringLiteral("--port 3307"), QStringLiteral("--daemonize no")}));
}

TEST(RedisService, StripWrapperLeavesOtherListsAlone)
{
    // The wrapper's five arguments with no server behind them are returned whole, so the result
    // doesn't become an empty list.
    const QStringList five{QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("s"), QStringLiteral("orvane-redis"), QStringLiteral("st")};
    EXPECT_EQ(RedisService::stripWrapper(five), five);
    // Six arguments are enough, but the fourth isn't orvane-redis, so the list isn't taken for a
    // wrapped one.
    const QStringList otherMarker{QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("s"), QStringLiteral("other"),
                                  QStringLiteral("st"), QStringLiteral("redis-server")};
    EXPECT_EQ(RedisService::stripWrapper(otherMarker), otherMarker);
}

TEST_F(AgentFixture, FailedAgentWriteIsRecordedAndEndsTheStart)
{
    auto r = record(QStringLiteral("MySQL"));
    // The folder doesn't exist, so the file can't be written. The writer records the reason itself
    // and returns nothing.
    r->dbPath = home.file(QStringLiteral("no/such/folder"));
    EngineDiagnostics::recordAttempt(*r, QStringLiteral("Starting"));
    EXPECT_FALSE(MySQLService::writeLaunchAgentPlist(*r));
    ASSERT_TRUE(EngineDiagnostics::lastFailure(*r));
    EXPECT_TRUE(EngineDiagnostics::lastFailure(*r)->startsWith(QStringLiteral("Orvane couldn't write its launch agent: ")));
}

TEST_F(AgentFixture, RealRedisThroughTheWrapper)
{
    if (!QFile::exists(QStringLiteral("/usr/bin/redis-server")))
        ORVANE_SKIP_WITHOUT_FIXTURE() << "redis-server is not installed";
    const QString bin = home.file(QStringLiteral("redis/bin"));
    QDir().mkpath(bin);
    // The agent runs binaries plus /bin/redis-server, so a link gives the installed program a
    // folder of that shape.
    QFile::link(QStringLiteral("/usr/bin/redis-server"), bin + QStringLiteral("/redis-server"));
    auto r = record(QStringLiteral("Redis"));
    r->binaries = home.file(QStringLiteral("redis"));
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    r->port = QString::number(probe.serverPort());
    probe.close();

    // Runs one server from agent file to exit. A signalToServer of 0 sends SIGTERM to the wrapper,
    // as for a stop; another value goes straight to the server, as for a crash. No expectedExit
    // means that no exit file may exist. A failed ASSERT leaves just this lambda, not the test.
    auto runOnce = [&](int signalToServer, int expectedShellStatus, std::optional<QByteArray> expectedExit) {
        const auto agent = RedisService::writeLaunchAgentPlist(*r);
        ASSERT_TRUE(agent);
        const QStringList args = arguments(agent->first);
        QProcess shell;
        // The server's pid file is given as a bare redis.pid, so it lands in the working folder.
        shell.setWorkingDirectory(data);
        shell.start(args[0], args.mid(1));
        ASSERT_TRUE(shell.waitForStarted());
        const QString state = agent->second;
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(state + QStringLiteral(".pid")); }, std::chrono::seconds(10)));
        const pid_t server = readFile(state + QStringLiteral(".pid")).trimmed().toInt();
        ASSERT_GT(server, 0);
        // The server writes its own pid file, relative to the data folder; it names the wrapper's child.
        EXPECT_TRUE(waitUntil([&] { return readFile(data + QStringLiteral("/redis.pid")).trimmed().toInt() == server; },
                              std::chrono::seconds(10)));
        if (signalToServer)
            ::kill(server, signalToServer);
        else
            ::kill(static_cast<pid_t>(shell.processId()), SIGTERM);
        ASSERT_TRUE(shell.waitForFinished(10000));
        EXPECT_EQ(shell.exitStatus(), QProcess::NormalExit);
        // A shell reports a child ended by signal n as 128 + n, so SIGKILL, which is 9, gives 137.
        EXPECT_EQ(shell.exitCode(), expectedShellStatus);
        if (expectedExit)
            EXPECT_EQ(readFile(state + QStringLiteral(".exit")), *expectedExit);
        else
            EXPECT_FALSE(QFile::exists(state + QStringLiteral(".exit")));
        // A pid file left by a killed server would still be there when another run waits for its
        // own.
        QFile::remove(data + QStringLiteral("/redis.pid"));
    };
    runOnce(0, 0, std::nullopt);               // a stop: the wrapper ends cleanly, no exit file
    runOnce(SIGKILL, 137, QByteArray("137\n"));  // a crash: the status is recorded for the start to see
}
