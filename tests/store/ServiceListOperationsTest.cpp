/*
 * Tests FileService's operations on the service list: moving, saving, removing, listing and
 * recovering unmanaged folders, and the delete and edit calls. Typically a test builds a list and
 * folders inside a TempHome, calls one operation, then reloads the list and compares it and the
 * folders on disk with what is expected. Removal tests also look into the Trash, since a refused
 * or failed removal has to leave list, folder and Trash as they were. The two recovery tests feed
 * recoverEngine from an agent property list, first handmade, then written by the engine services.
 * Results from other threads are kept in atomics and polled.
 */
#include "records/FileService.h"

#include "control/ElasticsearchService.h"
#include "control/MariaDBService.h"
#include "control/MongoDBService.h"
#include "control/MySQLService.h"
#include "control/PostgresService.h"
#include "control/RedisService.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/PropertyList.h"
#include "records/EngineModel.h"
#include "records/Global.h"
#include "records/NotificationService.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace store_test;
using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

// Counts "UpdateEngine" posts while it lives.
class UpdatePosts {
public:
    // The observer keeps a pointer to this object, so the registration must not outlive it; the
    // destructor ends it.
    UpdatePosts()
        : m_token(NotificationCenter::defaultCenter().addObserver(QString(NotificationService::updateEngine),
                                                                  [this](const Notification&) { ++m_count; }))
    {
    }
    ~UpdatePosts() { NotificationCenter::defaultCenter().removeObserver(m_token); }
    int count() const { return m_count; }

private:
    // Declared before the token, so it is initialised before the observer is registered and can be
    // called. Atomic, so a post from another thread is counted correctly.
    std::atomic<int> m_count{0};
    NotificationCenter::Token m_token;
};

// Hidden entries count too, so a leftover under a dotted name would be noticed. A Trash that does
// not exist yet gives an empty list.
QStringList trashedNames()
{
    return QDir(Paths::dataHome() + QStringLiteral("/Trash/files")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace

TEST(ServiceListOperations, MoveCountsTheTargetAsADropPositionBeforeTheRemoval)
{
    struct Case {
        const char* id;
        int index;
        QStringList expected;
    };
    // C starts at index 2. Index 4 means after D; taking C out shifts that place to 3, which gives
    // A, B, D, C. Index 3 is C's own lower edge and becomes 2, so nothing moves, while 2 puts C
    // one place up, at 1. A negative index counts as the front, and one past the end as the end.
    const Case cases[] = {
        {"C", 0, {"C", "A", "B", "D"}},
        {"C", 4, {"A", "B", "D", "C"}},
        {"C", 3, {"A", "B", "C", "D"}},  // dropped on its own lower edge
        {"C", 2, {"A", "C", "B", "D"}},  // dropped on its own upper edge: one place up
        {"C", -5, {"C", "A", "B", "D"}},
        {"B", 99, {"A", "C", "D", "B"}},
        {"X", 1, {"A", "B", "C", "D"}},  // not listed: written unchanged all the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " to " + std::to_string(c.index));
        TempHome home;
        writeList({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")});
        UpdatePosts posts;
        EXPECT_TRUE(FileService::moveEngine(QString::fromLatin1(c.id), c.index));
        EXPECT_EQ(ids(FileService::loadEngines()), c.expected);
        EXPECT_EQ(posts.count(), 1);
        // The write kept the previous list as its backup, which only a write does.
        EXPECT_TRUE(QFileInfo::exists(dataFile(QStringLiteral("DBEngines.backup.plist"))));
    }
}

TEST(ServiceListOperations, NewRecordIsCompletedStoredCachedAndSynced)
{
    TempHome home;
    std::atomic<int> syncs{0};
    // Starts with the opposite of the expected value, as syncOnMain does, so a hook that was not
    // called cannot pass the checks.
    std::atomic<bool> syncForced{true};
    std::atomic<bool> syncOnMain{false};
    FileService::installLoginItemSync([&](bool force) {
        syncForced = force;
        syncOnMain = dispatch::isMainThread();
        ++syncs;
    });
    writeList({QStringLiteral("A")});
    auto added = record(QString(), QStringLiteral("PostgreSQL"), QStringLiteral("15.18"));

    std::atomic<bool> saved{false};
    // Called from a background queue, so a hook seen on the main thread was sent there and did not
    // just run where the save did.
    dispatch::global(dispatch::QoS::userInitiated, [&] { saved = FileService::saveEngine(added); });
    ASSERT_TRUE(waitUntil([&] { return saved.load() && syncs.load() == 1; }));
    // The installed hook refers to locals of this test, so it is taken out before they go.
    FileService::installLoginItemSync({});
    EXPECT_FALSE(syncForced.load());
    EXPECT_TRUE(syncOnMain.load());

    // The form of a random UUID in capitals: the third group starts with 4, the fourth with 8, 9,
    // A or B.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))
                    .match(added->id)
                    .hasMatch())
        << added->id.toStdString();
    // The folder is built from the type in lower case and the new id; data, log and pid paths all
    // point to it.
    const QString folder = enginesFolder() + QStringLiteral("/postgresql/") + added->id;
    EXPECT_EQ(added->binaries, Paths::sharedBinariesRoot() + QStringLiteral("/postgresql/15.18"));
    EXPECT_EQ(added->dbPath, folder);
    EXPECT_EQ(added->logPath, folder);
    EXPECT_EQ(added->pid, folder);
    EXPECT_EQ(added->port, QStringLiteral("5432"));
    EXPECT_TRUE(QFileInfo(folder).isDir());

    const FileService::EngineList listed = FileService::loadEngines();
    EXPECT_EQ(ids(listed), (QStringList{QStringLiteral("A"), added->id}));
    // saveEngine fills in the object it was given, so the caller's record equals the one read back
    // from disk.
    EXPECT_EQ(*listed.back(), *added);
    EXPECT_EQ(ids(Global::engines()), ids(listed));
}

TEST(ServiceListOperations, SavingAListedIdReplacesItInPlaceWithoutDefaults)
{
    TempHome home;
    writeList({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    // B is already listed, so its empty port and data folder are taken as they are: defaults and a
    // new folder are for ids not listed yet.
    auto replacement = record(QStringLiteral("B"), QStringLiteral("MySQL"));
    replacement->name = QStringLiteral("Renamed");
    ASSERT_TRUE(FileService::saveEngine(replacement));

    const FileService::EngineList listed = FileService::loadEngines();
    EXPECT_EQ(ids(listed), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_EQ(listed[1]->name, QStringLiteral("Renamed"));
    EXPECT_TRUE(listed[1]->port.isEmpty());
    EXPECT_TRUE(listed[1]->dbPath.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(enginesFolder() + QStringLiteral("/mysql/B")));
}

TEST(ServiceListOperations, NewRecordWhoseIdOrVersionIsNotOneFolderNameIsNotSaved)
{
    struct Case {
        const char* id;
        const char* version;
    };
    // Id and version each become one component of a path. Separators and .. would lead out of the
    // intended folder, while a single dot or an empty text would name the type's own folder.
    const Case cases[] = {{"../../escape", "7.0"}, {"a/b", "7.0"}, {"..", "7.0"}, {".", "7.0"},
                          {"R1", "../../../outside"}, {"R1", "7.0/../.."}, {"R1", ""}, {"R1", ".."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " / " + c.version);
        TempHome home;
        writeList({QStringLiteral("A")});
        // The home's top level is compared as well, which would show a folder made outside the
        // engines folder.
        const QStringList before = QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        UpdatePosts posts;
        EXPECT_FALSE(FileService::saveEngine(record(QString::fromLatin1(c.id), QStringLiteral("Redis"), QString::fromLatin1(c.version))));
        EXPECT_EQ(ids(FileService::loadEngines()), QStringList{QStringLiteral("A")});
        EXPECT_EQ(posts.count(), 0);
        EXPECT_FALSE(QFileInfo::exists(enginesFolder() + QStringLiteral("/redis")));
        EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }
    // A name that merely contains dots is one folder name.
    TempHome home;
    EXPECT_TRUE(FileService::saveEngine(record(QStringLiteral("my..server"), QStringLiteral("Redis"), QStringLiteral("7.0.15"))));
}

TEST(ServiceListOperations, ChosenDataFolderThatIsAFileIsLeftAlone)
{
    TempHome home;
    const QString file = home.file(QStringLiteral("home/notes.txt"));
    writeFile(file, "keep me");
    auto chosen = record(QStringLiteral("R1"));
    // The save accepts a path that is a plain file and stores the record, without replacing the
    // file by a folder.
    chosen->dbPath = file;
    EXPECT_TRUE(FileService::saveEngine(chosen));
    EXPECT_EQ(readFile(file), QByteArray("keep me"));
    EXPECT_EQ(ids(FileService::loadEngines()), QStringList{QStringLiteral("R1")});
}

TEST(ServiceListOperations, RemovalRefusesFoldersHoldingMoreThanTheServersData)
{
    TempHome home;
    const QString support = Paths::applicationSupport();
    QDir().mkpath(enginesFolder() + QStringLiteral("/redis/OTHER"));
    QDir().mkpath(home.file(QStringLiteral("projects/shared/other-data")));
    QDir().mkpath(home.file(QStringLiteral("home/sub")));
    // up leads to the temporary root, so up/home is the user's home under another path; home/sub
    // exists so that home/sub/.. resolves to the home as well.
    QFile::link(home.path(), home.file(QStringLiteral("up")));
    QDir().mkpath(support + QStringLiteral("/Operations"));
    QDir().mkpath(Paths::sharedBinariesRoot());

    // A refusal has to work on resolved paths: three of these name the home folder, two of them
    // indirectly. The rest hold or are the application's own folders, another server's data, or a
    // parent of these.
    const QString targets[] = {
        QStringLiteral("/"),
        Paths::home(),
        home.file(QStringLiteral("home/sub/..")),
        home.file(QStringLiteral("up/home")),  // the home folder reached through a link above it
        Paths::dataHome(),                   // above the Application Support folder
        support,
        support + QStringLiteral("/Data"),
        enginesFolder(),
        support + QStringLiteral("/Operations"),
        enginesFolder() + QStringLiteral("/redis"),
        Paths::sharedBinariesRoot(),
        home.file(QStringLiteral("projects/shared")),             // holds another server's data folder
        home.file(QStringLiteral("projects/shared/other-data")),  // is another server's data folder
    };
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        auto victim = record(QStringLiteral("VICTIM"));
        victim->dbPath = target;
        // OTHER's data folder makes the last two targets unfit: one holds it and the other is the
        // same folder.
        auto other = record(QStringLiteral("OTHER"));
        other->dbPath = home.file(QStringLiteral("projects/shared/other-data"));
        storeList({victim, other});

        EXPECT_EQ(FileService::removeEngineNow(*victim), EngineError::failed);
        EXPECT_EQ(ids(FileService::loadEngines()), (QStringList{QStringLiteral("VICTIM"), QStringLiteral("OTHER")}));
        EXPECT_TRUE(trashedNames().isEmpty());
        EXPECT_TRUE(QFileInfo(home.file(QStringLiteral("projects/shared/other-data"))).isDir());
        EXPECT_TRUE(QFileInfo(enginesFolder() + QStringLiteral("/redis/OTHER")).isDir());
    }

    // The server's own folder goes to the Trash and its entries leave the list.
    const QString own = enginesFolder() + QStringLiteral("/redis/VICTIM");
    writeFile(own + QStringLiteral("/dump.rdb"), "data");
    auto victim = record(QStringLiteral("VICTIM"));
    victim->dbPath = own;
    // copy() adds a second entry with the same id; one removal has to drop both.
    storeList({victim, record(QStringLiteral("OTHER")), victim->copy()});
    EXPECT_EQ(FileService::removeEngineNow(*victim), EngineError::ok);
    EXPECT_FALSE(QFileInfo::exists(own));
    EXPECT_EQ(trashedNames(), QStringList{QStringLiteral("VICTIM")});
    EXPECT_EQ(ids(FileService::loadEngines()), QStringList{QStringLiteral("OTHER")});
}

// Another server's data folder reached through a link still counts: the folder its link leads into is kept.
TEST(ServiceListOperations, RemovalRefusesAFolderHoldingAnotherServersLinkedDataFolder)
{
    TempHome home;
    const QString big = home.file(QStringLiteral("projects/big"));
    writeFile(big + QStringLiteral("/inner/dump.rdb"), "the other server's data");
    QDir().mkpath(home.file(QStringLiteral("links")));
    // The link's target is relative to the links folder. As text the two data folders look
    // unrelated; resolved, links/other is projects/big/inner, which lies inside the victim's
    // projects/big.
    ASSERT_TRUE(QFile::link(QStringLiteral("../projects/big/inner"), home.file(QStringLiteral("links/other"))));
    auto victim = record(QStringLiteral("VICTIM"));
    victim->dbPath = big;
    auto other = record(QStringLiteral("OTHER"));
    other->dbPath = home.file(QStringLiteral("links/other"));
    storeList({victim, other});

    EXPECT_EQ(FileService::removeEngineNow(*victim), EngineError::failed);
    EXPECT_EQ(readFile(big + QStringLiteral("/inner/dump.rdb")), QByteArray("the other server's data"));
    EXPECT_TRUE(trashedNames().isEmpty());
    EXPECT_EQ(ids(FileService::loadEngines()), (QStringList{QStringLiteral("VICTIM"), QStringLiteral("OTHER")}));
}

// A relative data-folder path names no folder of the server's (it would be taken from whatever the current folder
// is): the entry is only unlisted, and a folder of that name in the current folder stays.
TEST(ServiceListOperations, RemovalOfARelativeDataFolderOnlyUnlists)
{
    TempHome home;
    const QString work = home.file(QStringLiteral("cwd"));
    writeFile(work + QStringLiteral("/data/keep.txt"), "not the server's");
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work));
    auto relative = record(QStringLiteral("REL"));
    // Taken against the current folder this would be cwd/data, which exists and holds a file, so a
    // removal that resolved it would move that folder away.
    relative->dbPath = QStringLiteral("data");
    storeList({relative, record(QStringLiteral("K"))});
    const EngineError result = FileService::removeEngineNow(*relative);
    // The current folder belongs to the whole process, so it is put back before the checks; later
    // tests must not start in a temporary folder.
    QDir::setCurrent(before);

    EXPECT_EQ(result, EngineError::ok);
    EXPECT_EQ(readFile(work + QStringLiteral("/data/keep.txt")), QByteArray("not the server's"));
    EXPECT_TRUE(trashedNames().isEmpty());
    EXPECT_EQ(ids(FileService::loadEngines()), QStringList{QStringLiteral("K")});
}

TEST(ServiceListOperations, RemovalPutsTheFolderBackWhenTheListCannotBeWritten)
{
    TempHome home;
    ScriptedPresenter presenter;
    const QString own = enginesFolder() + QStringLiteral("/redis/R1");
    writeFile(own + QStringLiteral("/dump.rdb"), "data");
    auto listed = record(QStringLiteral("R1"));
    listed->dbPath = own;
    storeList({listed});
    storeList({listed});  // now the backup lists it too
    // A list that cannot be copied aside must not be replaced, so the removal cannot be stored.
    QFile::remove(dataFile(QStringLiteral("DBEngines.plist")));
    // A file beneath the list's path makes that path a folder, so the list without R1 cannot be
    // stored.
    writeFile(dataFile(QStringLiteral("DBEngines.plist/left-by-someone")), "x");

    EXPECT_EQ(FileService::removeEngineNow(*listed), EngineError::failed);
    // The folder must be back with its content, and neither the trashed item nor its record in
    // Trash/info may remain.
    EXPECT_EQ(readFile(own + QStringLiteral("/dump.rdb")), QByteArray("data"));
    EXPECT_TRUE(trashedNames().isEmpty());
    EXPECT_TRUE(QDir(Paths::dataHome() + QStringLiteral("/Trash/info")).isEmpty());
    // Read from the backup, as the list's path is a folder; this is why the same list was stored
    // twice above.
    EXPECT_EQ(ids(FileService::loadEngines()), QStringList{QStringLiteral("R1")});
}

// A trash that cannot take the item's record (an info folder of another account, a full quota) fails the
// removal with the system's reason instead of trying name after name: the server stays listed, its folder in
// place, and its locks are released.
TEST(ServiceListOperations, RemovalFailsPromptlyWhenTheTrashCannotRecordTheItem)
{
    if (testing_support::isRoot())
        GTEST_SKIP() << "root writes into read-only folders; the unprivileged run covers this";
    TempHome home;
    const QString trash = Paths::dataHome() + QStringLiteral("/Trash");
    QDir().mkpath(trash + QStringLiteral("/files"));
    QDir().mkpath(trash + QStringLiteral("/info"));
    // Trash/files stays writable and Trash/info is made read-only, so the folder could be moved
    // but its record cannot be written.
    ASSERT_TRUE(QFile::setPermissions(trash + QStringLiteral("/info"), QFile::ReadOwner | QFile::ExeOwner
                                              | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const QString own = enginesFolder() + QStringLiteral("/redis/V1");
    writeFile(own + QStringLiteral("/dump.rdb"), "d");
    auto listed = record(QStringLiteral("V1"));
    listed->dbPath = own;
    storeList({listed});

    // Shared with the detached thread, which may still run when the wait below gives up and the
    // test returns; -1 means no result yet.
    auto result = std::make_shared<std::atomic<int>>(-1);
    // Detached rather than joined, since joining a removal that does not end would hang the test
    // instead of failing it after 20 seconds.
    std::thread([listed, result] { *result = static_cast<int>(FileService::removeEngineNow(*listed)); }).detach();
    ASSERT_TRUE(waitUntil([&] { return result->load() != -1; }, std::chrono::seconds(20)))
        << "the removal did not end";
    EXPECT_EQ(static_cast<EngineError>(result->load()), EngineError::failed);
    EXPECT_EQ(readFile(own + QStringLiteral("/dump.rdb")), QByteArray("d"));
    EXPECT_TRUE(trashedNames().isEmpty());
    EXPECT_EQ(ids(FileService::loadEngines()), QStringList{QStringLiteral("V1")});
    QFile::setPermissions(trash + QStringLiteral("/info"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(ServiceListOperations, RemovingAServerWithoutADataFolderOnlyUnlistsIt)
{
    TempHome home;
    auto gone = record(QStringLiteral("G"));
    // No folder means nothing to move to the Trash, which counts as success; both entries with the
    // id G go.
    gone->dbPath = home.file(QStringLiteral("no-such-folder"));
    storeList({gone, record(QStringLiteral("K")), gone->copy()});
    EXPECT_EQ(FileService::removeEngineNow(*gone), EngineError::ok);
    EXPECT_EQ(ids(FileService::loadEngines()), QStringList{QStringLiteral("K")});
}

TEST(ServiceListOperations, OrphanedDataFoldersAreListedNewestFirst)
{
    TempHome home;
    const QString mysql = enginesFolder() + QStringLiteral("/mysql");
    QDir().mkpath(mysql + QStringLiteral("/older"));
    QDir().mkpath(mysql + QStringLiteral("/newer"));
    QDir().mkpath(mysql + QStringLiteral("/.hidden"));
    writeFile(mysql + QStringLiteral("/plain-file"), "x");
    QDir().mkpath(mysql + QStringLiteral("/LISTED"));
    auto listed = record(QStringLiteral("LISTED"), QStringLiteral("MySQL"));
    // The entry's data folder is elsewhere, so mysql/LISTED is left out for its name, which is a
    // listed id, and not for its path.
    listed->dbPath = home.file(QStringLiteral("elsewhere"));
    storeList({listed});
    if (!QFileInfo(mysql + QStringLiteral("/older")).birthTime().isValid())
        GTEST_SKIP() << "this file system keeps no creation dates";

    const FileService::EngineList orphans = FileService::enginesIncludingUnmanaged();
    // The hidden folder, the plain file and the listed server's folder are left out.
    ASSERT_EQ(ids(orphans), (QStringList{QStringLiteral("newer"), QStringLiteral("older")}));
    for (const auto& o : orphans) {
        EXPECT_EQ(o->name, QStringLiteral("Unmanaged MySQL"));
        EXPECT_EQ(o->type, QStringLiteral("MySQL"));
        EXPECT_EQ(o->port, QStringLiteral("3306"));
        EXPECT_EQ(o->status, QStringLiteral("unmanaged"));
        EXPECT_EQ(o->dbPath, mysql + QLatin1Char('/') + o->id);
        EXPECT_TRUE(o->disableBinLog);
        EXPECT_TRUE(o->autoStartup);
    }
}

TEST(ServiceListOperations, RecoveryReadsTheAgentPropertyList)
{
    struct Case {
        const char* name;
        const char* type;
        QStringList arguments;  // "@" stands for the shared binaries root; empty: no agent file at all
        const char* port;
        const char* socketPath;
        const char* configPath;
        bool disableBinLog;
        const char* version;
    };
    // The version is the folder below the type's name under the shared binaries root:
    // @/mysql/8.0.33/bin/mysqld gives 8.0.33, and /usr/bin/mongod gives none. With --config
    // followed by --port, the text --port becomes the configuration path and is then read as an
    // option itself, which takes 27019. A MongoDB -p is ignored, so the default 27017 stays.
    const Case cases[] = {
        {"mysqlDefaultSocket", "MySQL",
         {"@/mysql/8.0.33/bin/mysqld", "--defaults-extra-file=/etc/my.cnf", "--port=3307",
          "--socket=/tmp/mysql_3307.sock", "--disable-log-bin"},
         "3307", "", "/etc/my.cnf", true, "8.0.33"},
        {"mariadbOwnSocketWithBinlog", "MariaDB",
         {"@/mariadb/10.11/bin/mariadbd", "--port=3308", "--socket=/tmp/own.sock"}, "3308", "/tmp/own.sock", "", false,
         "10.11"},
        {"postgresDashP", "PostgreSQL", {"@/postgresql/15/bin/postgres", "-D", "/d", "-p", "5433", "-k", "/tmp"},
         "5433", "", "", true, "15"},
        {"mongoDashPIsNotAPort", "MongoDB", {"@/mongodb/7.0/bin/mongod", "-p", "5433"}, "27017", "", "", true, "7.0"},
        {"mongoPortAndConfig", "MongoDB",
         {"@/mongodb/7.0/bin/mongod", "--config", "/etc/mongod.conf", "--port", "27018"}, "27018", "",
         "/etc/mongod.conf", true, "7.0"},
        // The value taken for --config is examined again, and so is the port after it.
        {"consumedValueIsExaminedAgain", "MongoDB", {"/usr/bin/mongod", "--config", "--port", "27019"}, "27019", "",
         "--port", true, ""},
        {"redisThroughItsWrapper", "Redis",
         {"/bin/sh", "-c", "script", "orvane-redis", "/state", "@/redis/7.0.15/bin/redis-server", "/etc/redis.conf",
          "--port 6380", "--daemonize no"},
         "6380", "", "/etc/redis.conf", true, "7.0.15"},
        {"elasticsearchHttpPort", "Elasticsearch", {"@/elasticsearch/8.1.0/bin/elasticsearch", "-E", "http.port=9201"},
         "9201", "", "", true, "8.1.0"},
        {"noAgentFile", "MySQL", {}, "3306", "", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const QString folder = home.file(QStringLiteral("data-") + QLatin1String(c.name));
        QDir().mkpath(folder);
        // Another property list in the folder must not be taken for the agent; in the case without
        // an agent file it is the one there, and the type's defaults apply.
        writeFile(folder + QStringLiteral("/notes.plist"), "not the agent");
        if (!c.arguments.isEmpty()) {
            QVariantList arguments;
            for (QString a : c.arguments)
                arguments << a.replace(QLatin1Char('@'), Paths::sharedBinariesRoot());
            writeFile(folder + QStringLiteral("/com.vostral.Orvane.agent-X1.plist"),
                      PropertyList::toXml(QVariantMap{{QStringLiteral("Label"), QStringLiteral("com.vostral.Orvane.agent-X1")},
                                                      {QStringLiteral("ProgramArguments"), arguments}}));
        }
        // The orphan carries the type in lower case, as the type folders are named; recovery has
        // to give back the proper spelling, mysql becoming MySQL.
        auto orphan = record(QStringLiteral("X1"), QString::fromLatin1(c.type).toLower(), QString());
        orphan->dbPath = folder;

        const auto recovered = FileService::recoverEngine(*orphan);
        EXPECT_EQ(recovered->id, QStringLiteral("X1"));
        EXPECT_EQ(recovered->type, QString::fromLatin1(c.type));
        EXPECT_EQ(recovered->dbPath, folder);
        // The port may be joined by =, follow as its own argument, share one argument with --port
        // as for Redis, or stand after http.port=.
        EXPECT_EQ(recovered->port, QString::fromLatin1(c.port));
        // /tmp/mysql_3307.sock is the default for port 3307 and reads back as empty, whereas
        // /tmp/own.sock is kept.
        EXPECT_EQ(recovered->socketPath, QString::fromLatin1(c.socketPath));
        EXPECT_EQ(recovered->configPath, QString::fromLatin1(c.configPath));
        // False just for the MariaDB case, whose arguments lack --disable-log-bin; types without
        // that option and a missing agent file give true.
        EXPECT_EQ(recovered->disableBinLog, c.disableBinLog);
        EXPECT_EQ(recovered->version, QString::fromLatin1(c.version));
        EXPECT_FALSE(recovered->autoStartup);
        EXPECT_TRUE(recovered->name.isEmpty());
    }
}

TEST(ServiceListOperations, InstalledVersionsLargestFirst)
{
    TempHome home;
    const QString mysql = Paths::sharedBinariesRoot() + QStringLiteral("/mysql");
    // Compared number by number: 33 is above 4 and 10 above 8, where a comparison as text would
    // put 10.1 last and 8.0.4 ahead of 8.0.33.
    for (const char* v : {"8.0.4", "10.1", "8.0.33"})
        QDir().mkpath(mysql + QLatin1Char('/') + QLatin1String(v));
    writeFile(mysql + QStringLiteral("/.DS_Store"), "x");
    EXPECT_EQ(FileService::installedVersions(QStringLiteral("MySQL")),
              (QStringList{QStringLiteral("10.1"), QStringLiteral("8.0.33"), QStringLiteral("8.0.4")}));
    EXPECT_TRUE(FileService::installedVersions(QStringLiteral("Redis")).isEmpty());
}

TEST(ServiceListOperations, DeletionAndEditWithoutInstalledFlowsFailAndChangeNothing)
{
    TempHome home;
    ScriptedPresenter presenter;
    const QString own = enginesFolder() + QStringLiteral("/redis/R1");
    QDir().mkpath(own);
    auto listed = record(QStringLiteral("R1"));
    listed->dbPath = own;
    storeList({listed});

    std::atomic<bool> deleted{false};
    // The flag takes the answer of isMainThread, so a completion on another thread leaves it false
    // and the wait fails.
    FileService::deleteEngine(listed, [&] { deleted = dispatch::isMainThread(); });
    ASSERT_TRUE(waitUntil([&] { return deleted.load(); }));
    ASSERT_EQ(presenter.alerts().size(), 1u);
    EXPECT_EQ(presenter.alerts()[0].messageText, QStringLiteral("Could not delete server"));

    std::atomic<int> edited{-1};
    FileService::applyChanges(listed->copy(), false, [&](EngineError e) { edited = static_cast<int>(e); });
    ASSERT_TRUE(waitUntil([&] { return edited.load() >= 0; }));
    EXPECT_EQ(edited.load(), static_cast<int>(EngineError::failed));
    EXPECT_TRUE(QFileInfo(own).isDir());
    EXPECT_EQ(ids(FileService::loadEngines()), QStringList{QStringLiteral("R1")});

    // An installed flow's result decides the alert: a server that vanished meanwhile gives none.
    FileService::installFlows({[](const std::shared_ptr<EngineModel>&) { return EngineError::cancelled; }, {}});
    std::atomic<bool> completed{false};
    FileService::deleteEngine(listed, [&] { completed = true; });
    ASSERT_TRUE(waitUntil([&] { return completed.load(); }));
    // Installed flows outlive the test, so they are reset to none for the tests that follow.
    FileService::installFlows({});
    EXPECT_EQ(presenter.alerts().size(), 1u);
}

TEST(ServiceListOperations, RecoveryReadsBackWhatTheAgentWritersWrote)
{
    enum class Writer { mysql, mariadb, postgres, redis, mongodb, elasticsearch };
    struct Case {
        Writer writer;
        const char* type;
        const char* port;
        const char* socketPath;
        const char* configName;  // a configuration file made in the data folder; nullptr for none
        bool disableBinLog;
        const char* expectedConfig;  // "=" when the configuration file reads back as written
    };
    // The MySQL case with port 3309 gives a socket of its own and no configuration file, so the
    // socket must come back and the configuration be empty; the cases without a socket expect
    // none, whatever default the writer put into the agent.
    const Case cases[] = {
        {Writer::mysql, "MySQL", "3307", "", "my.cnf", true, "="},
        {Writer::mysql, "MySQL", "3309", "/tmp/elsewhere.sock", nullptr, false, ""},
        {Writer::mariadb, "MariaDB", "3308", "", "my.cnf", false, "="},
        {Writer::postgres, "PostgreSQL", "5433", "", nullptr, true, ""},
        {Writer::redis, "Redis", "6380", "", "redis.conf", true, "="},
        {Writer::mongodb, "MongoDB", "27018", "", "mongod.conf", true, "="},
        {Writer::elasticsearch, "Elasticsearch", "9201", "", nullptr, true, ""},  // its file is not in the agent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.port);
        TempHome home;
        const QString key = QString::fromLatin1(c.type).toLower();
        auto written = record(QStringLiteral("RT1"), QString::fromLatin1(c.type), QStringLiteral("9.8.7"));
        // Lies where the orphan listing looks, below the type's folder; no list is stored in this
        // test, so RT1 counts as unmanaged.
        written->dbPath = enginesFolder() + QLatin1Char('/') + key + QStringLiteral("/RT1");
        written->logPath = written->dbPath;
        written->pid = written->dbPath;
        // Recovery takes the version from this path, so it has to end in the version's folder
        // below the shared binaries root.
        written->binaries = Paths::sharedBinariesRoot() + QLatin1Char('/') + key + QStringLiteral("/9.8.7");
        written->port = QString::fromLatin1(c.port);
        written->socketPath = QString::fromLatin1(c.socketPath);
        written->disableBinLog = c.disableBinLog;
        // Stands for no configuration file chosen; it must not turn up as a path in the recovered
        // record.
        written->configPath = QStringLiteral("Select a file...");
        QDir().mkpath(written->dbPath);
        if (c.configName) {
            written->configPath = home.file(QLatin1String(c.configName));
            writeFile(written->configPath, "# settings\n");
        }

        bool ok = false;
        switch (c.writer) {
        case Writer::mysql:
            ok = MySQLService::writeLaunchAgentPlist(*written).has_value();
            break;
        case Writer::mariadb:
            ok = MariaDBService::writeLaunchAgentPlist(*written).has_value();
            break;
        case Writer::postgres:
            ok = PostgresService::writeLaunchAgentPlist(*written).has_value();
            break;
        case Writer::redis:
            ok = RedisService::writeLaunchAgentPlist(*written).has_value();
            break;
        case Writer::mongodb:
            ok = MongoDBService::writeLaunchAgentPlist(*written).has_value();
            break;
        case Writer::elasticsearch:
            ok = ElasticsearchService::writeLaunchAgentPlist(*written).has_value();
            break;
        }
        // Without an agent file recovery would fall back to defaults, so a failed write stops the
        // test here.
        ASSERT_TRUE(ok);

        // What the orphan listing hands over once the entry is gone.
        const FileService::EngineList orphans = FileService::enginesIncludingUnmanaged();
        ASSERT_EQ(ids(orphans), QStringList{QStringLiteral("RT1")});
        // Takes the orphan as listed, with no knowledge of the record that was written, so what
        // comes back was read from the folder.
        const auto recovered = FileService::recoverEngine(*orphans.front());
        EXPECT_EQ(recovered->type, QString::fromLatin1(c.type));
        EXPECT_EQ(recovered->port, written->port);
        EXPECT_EQ(recovered->socketPath, written->socketPath);
        EXPECT_EQ(recovered->configPath,
                  QLatin1String(c.expectedConfig) == QLatin1String("=") ? written->configPath : QString::fromLatin1(c.expectedConfig));
        EXPECT_EQ(recovered->disableBinLog, c.disableBinLog);
        EXPECT_EQ(recovered->version, QStringLiteral("9.8.7"));
        EXPECT_EQ(recovered->dbPath, written->dbPath);
    }
}
