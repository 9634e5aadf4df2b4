/*
 * Checks how the engines' data folders are prepared, on real folders and mostly with fake tools. A
 * test usually takes a record from EngineFixture, puts files into its dbPath, calls one engine's
 * initializeDataFolder and compares the returned EngineError, the text kept by EngineDiagnostics
 * and what is left on disk or in the trash. Questions to the user end up in ScriptedPresenter, so
 * an answer has to be queued before the call that asks. Tests that read a failure text call
 * recordAttempt before the initialisation. The last test runs the real PostgreSQL and MariaDB
 * tools.
 */
#include "control/ElasticsearchService.h"
#include "control/EngineDiagnostics.h"
#include "control/MariaDBService.h"
#include "control/MySQLService.h"
#include "control/PostgresService.h"
#include "control/SystemService.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessRunner.h"
#include "records/EngineModel.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testing_support::EngineFixture;
using testing_support::readFile;
using testing_support::writeFile;

// Looks in the trash by the path's last component alone: /a/b/data-1 is expected at
// Trash/files/data-1. Folders that are checked this way need distinct names, or one case would
// find what another left.
QString trashed(const QString& path)
{
    return Paths::dataHome() + QStringLiteral("/Trash/files/") + QFileInfo(path).fileName();
}

// Creates the parent folders first, because writing a file does not make them, and adds the
// owner's execute bit to the permissions the file already has, without which the script could not
// be started as a program.
void writeScript(const QString& path, const QByteArray& body)
{
    QDir().mkpath(QFileInfo(path).path());
    writeFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

class DataFolderTest : public ::testing::Test {
protected:
    // Declared first, so it is built before the presenter and the engines and destroyed after
    // them; both can rely on the temporary home for their whole life.
    TempHome m_home;
    ScriptedPresenter m_presenter;
    EngineFixture m_engines;
};

// The skeleton of the three initialising engines, with MySQL's fake mysqld: marker, question, tool, texts.
TEST_F(DataFolderTest, mysqlInitialisationCases)
{
    struct Case {
        const char* name;
        bool folderHoldsAFile;
        bool binariesPresent;
        // 0 queues no answer, for cases in which no question may appear; 1000 stands for the first
        // button, Cancel, and 1001 for the second, Clean.
        int answer; // to the "not empty" question
        QByteArray fakeConfig;
        EngineError expected;
        const char* recorded; // the failure text, "" for none
        bool folderInTrash;
        bool markerAfter;
    };
    // The third case fixes an order: the folder is already in the trash when noBinaries comes
    // back, so the question and the cleaning precede the search for the tool. The two status cases
    // show that a folder is also moved to the trash when the tool fails, although nobody was
    // asked.
    const std::vector<Case> cases = {
        {"missing folder, no question", false, true, 0, "init-exit=0\n", EngineError::ok, "", false, true},
        {"foreign file, cancel", true, true, 1000, "init-exit=0\n", EngineError::cancelled, "", false, false},
        {"foreign file, clean, binaries missing", true, false, 1001, "", EngineError::noBinaries, "", true, false},
        {"status 1, silent", false, true, 0, "init-exit=1\n", EngineError::failed,
         "mysqld --initialize-insecure couldn't create its data folder (exit status 1):", true, false},
        {"status 2, the reason only in the error log", false, true, 0,
         "init-exit=2\ninit-stderr=warning on stderr\ninit-log=[ERROR] InnoDB: cannot allocate the buffer pool\n",
         EngineError::failed,
         "mysqld --initialize-insecure couldn't create its data folder (exit status 2):\nwarning on stderr\n\n"
         "[ERROR] InnoDB: cannot allocate the buffer pool",
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The layout is labelled with six characters of the case name: "missing folder, no
        // question" gives "missin", and both status cases give "status". Without binaries the path
        // names a folder that was never created.
        const QString binaries = c.binariesPresent ? m_engines.layOut(QStringLiteral("MySQL"), QString::fromLatin1(c.name).left(6))
                                                   : m_home.file(QStringLiteral("nothing"));
        if (c.binariesPresent)
            EngineFixture::configureFake(binaries, c.fakeConfig);
        auto record = m_engines.record(QStringLiteral("MySQL"), binaries);
        if (c.folderHoldsAFile)
            writeFile(record->dbPath + QStringLiteral("/notes.txt"), "mine\n");
        EXPECT_EQ(EngineDiagnostics::dataFolderHasForeignContent(*record), c.folderHoldsAFile);
        if (c.answer)
            m_presenter.answerAlert(c.answer);
        // The presenter lives through the whole loop and keeps earlier alerts, so a case is judged
        // by the growth of the list and not by its length.
        const size_t alertsBefore = m_presenter.alerts().size();
        EngineDiagnostics::recordAttempt(*record, QStringLiteral("Starting"));

        EXPECT_EQ(MySQLService::initializeDataFolder(*record), c.expected);

        const auto alerts = m_presenter.alerts();
        // A fatal check, because alerts.back() below must not be called on an empty list.
        ASSERT_EQ(alerts.size() - alertsBefore, c.folderHoldsAFile ? 1u : 0u);
        if (c.folderHoldsAFile) {
            EXPECT_EQ(alerts.back().messageText, QStringLiteral("Your data folder is not empty"));
            EXPECT_EQ(alerts.back().informativeText, QStringLiteral("Clean the Folder and Start the Database"));
            EXPECT_EQ(alerts.back().buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Clean")}));
        }
        // A missing record and an empty text both compare equal to "", so the cancelled and
        // noBinaries cases also prove that no failure text was stored.
        EXPECT_EQ(EngineDiagnostics::lastFailure(*record).value_or(QString()), QString::fromUtf8(c.recorded));
        EXPECT_EQ(QFileInfo::exists(trashed(record->dbPath)), c.folderInTrash);
        EXPECT_EQ(QFileInfo::exists(record->dbPath + QStringLiteral("/auto.cnf")), c.markerAfter);
        // Cancelling must leave the user's file in place with its content unchanged, not merely
        // return cancelled.
        if (c.answer == 1000) {
            EXPECT_EQ(readFile(record->dbPath + QStringLiteral("/notes.txt")), QByteArray("mine\n"));
        }
    }
}

// Both streams are drained while the tool runs: a tool filling each pipe far beyond its capacity neither
// blocks nor loses its last words.
TEST_F(DataFolderTest, aToolFloodingBothStreamsIsReadToItsEnd)
{
    const QString binaries = m_engines.layOut(QStringLiteral("MySQL"));
    // 1048576 bytes is 16 times the usual 65536-byte capacity of a Linux pipe, so a caller that
    // waited for the exit before reading would wait forever.
    EngineFixture::configureFake(binaries, "init-exit=3\nflood=1048576\n");
    auto record = m_engines.record(QStringLiteral("MySQL"), binaries);
    EngineDiagnostics::recordAttempt(*record, QStringLiteral("Starting"));
    EXPECT_EQ(MySQLService::initializeDataFolder(*record), EngineError::failed);
    const QString text = EngineDiagnostics::lastFailure(*record).value_or(QString());
    // The ellipsis at the end marks the cut: of the long output 2000 characters are kept, and they
    // follow directly after it.
    const QString head = QStringLiteral("mysqld --initialize-insecure couldn't create its data folder (exit status 3):\n\u2026");
    ASSERT_TRUE(text.startsWith(head)) << text.left(200).toStdString();
    // stderr, a line feed, then stdout: the kept tail is the end of stdout.
    EXPECT_EQ(text.mid(head.size()), QString(2000, QLatin1Char('o')));
}

// The binaries path does not exist, so ok can come only from finding PG_VERSION. The second file
// shows that other content is not foreign once the marker is there.
TEST_F(DataFolderTest, markerPresentNeedsNoTool)
{
    auto record = m_engines.record(QStringLiteral("PostgreSQL"), m_home.file(QStringLiteral("no-binaries")));
    writeFile(record->dbPath + QStringLiteral("/PG_VERSION"), "15\n");
    writeFile(record->dbPath + QStringLiteral("/base.txt"), "data\n");
    EXPECT_FALSE(EngineDiagnostics::dataFolderHasForeignContent(*record));
    EXPECT_EQ(PostgresService::initializeDataFolder(*record), EngineError::ok);
    EXPECT_TRUE(m_presenter.alerts().empty());
}

TEST_F(DataFolderTest, foreignContentOnlyForTheInitialisingEngines)
{
    struct Case {
        const char* type;
        const char* file; // put into the folder; "" leaves it empty, "-" leaves it missing
        bool expected;
    };
    // Redis, MongoDB and Elasticsearch accept a folder with unknown files. For the others a
    // missing or empty folder is fine, a hidden file counts as content, a marker file does not,
    // and "mariadb" shows that the type is matched without regard to case.
    const std::vector<Case> cases = {
        {"Redis", "notes.txt", false},       {"MongoDB", "notes.txt", false}, {"Elasticsearch", "notes.txt", false},
        {"MariaDB", "", false},              {"MariaDB", "-", false},         {"MariaDB", "notes.txt", true},
        {"mariadb", "notes.txt", true},      {"PostgreSQL", ".hidden", true}, {"MySQL", "auto.cnf", false},
        {"PostgreSQL", "PG_VERSION", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.file);
        // The cases need separate folders: a notes.txt left by one would change the answer for an
        // empty or marker-only folder in another.
        auto record = m_engines.record(QString::fromLatin1(c.type), m_home.file(QStringLiteral("b")));
        if (QByteArray(c.file) != "-")
            QDir().mkpath(record->dbPath);
        if (!QByteArray(c.file).isEmpty() && QByteArray(c.file) != "-")
            writeFile(record->dbPath + QLatin1Char('/') + QString::fromLatin1(c.file), "x");
        EXPECT_EQ(EngineDiagnostics::dataFolderHasForeignContent(*record), c.expected);
    }
}

// A postmaster.pid survives only if its first line, trimmed, is the positive pid of a living
// process whose executable is named postgres. Losing the file of a running server would let a
// second one start on the same data.
TEST_F(DataFolderTest, stalePostmasterPidCases)
{
    // A process whose executable is called postgres, without being PostgreSQL.
    const QString fakePostgres = m_home.file(QStringLiteral("bin/postgres"));
    QDir().mkpath(QFileInfo(fakePostgres).path());
    // A copy and not a symbolic link, because /proc/<pid>/exe shows the resolved file and would
    // name sleep's own path instead of postgres.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), fakePostgres));
    const pid_t postgres = ProcessRunner::spawnDetached(fakePostgres, {QStringLiteral("60")});
    // Must hold before the kill at the end: kill with -1 would signal all processes the user may
    // signal.
    ASSERT_GT(postgres, 0);
    // Until the new program has replaced the spawning image, the exe link still names another file
    // and the check under test would take the process for a foreign one.
    ASSERT_TRUE(testing_support::waitUntil([&] { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(postgres)).symLinkTarget() == fakePostgres; }));
    // A pid that no longer runs: a child that has exited and been reaped.
    const pid_t dead = ::fork();
    // _exit leaves the child without running the test program's exit handlers or flushing its
    // copied buffers. The waitpid after it matters too, since an unreaped child keeps its pid and
    // would still look present.
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);

    struct Case {
        QByteArray content;
        bool kept;
    };
    // With 4321 as the fake's pid, "-4321" is rejected although its digits name a living postgres,
    // while "  4321 \r\n" is accepted after trimming. The test's own pid is alive but belongs to a
    // differently named executable.
    const std::vector<Case> cases = {
        {"not a number\n/data\n", false},
        {QByteArray::number(dead) + "\n/data\n", false},
        {QByteArray::number(::getpid()) + "\n/data\n", false}, // another program
        {"-" + QByteArray::number(postgres) + "\n", false},
        {QByteArray::number(postgres) + "\n/data\n5432\n", true},
        {"  " + QByteArray::number(postgres) + " \r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        auto record = m_engines.record(QStringLiteral("PostgreSQL"), m_home.file(QStringLiteral("b")));
        const QString pidFile = record->dbPath + QStringLiteral("/postmaster.pid");
        writeFile(pidFile, c.content);
        PostgresService::removeStalePidFile(*record);
        EXPECT_EQ(QFileInfo::exists(pidFile), c.kept);
    }
    ::kill(postgres, SIGKILL);
}

// The installer's arguments, its option-file link and what it leaves after a failure, with a stand-in script.
TEST_F(DataFolderTest, mariadbInstallerArgumentsAndOptionLink)
{
    const QString binaries = m_home.file(QStringLiteral("shared/mariadb/10.11"));
    const QString argsFile = m_home.file(QStringLiteral("installer.args"));
    // The script records its arguments one to a line, overwriting the previous run's list. If the
    // first is an option file, it appends the mode of that file's folder and the file's text. This
    // has to happen inside the script, because both are gone once the call returns.
    writeScript(binaries + QStringLiteral("/scripts/mariadb-install-db"),
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile.toUtf8() + "'\n"
                "case \"$1\" in --defaults-extra-file=*) f=${1#--defaults-extra-file=}; "
                "stat -c %a \"$(dirname \"$f\")\" >> '" + argsFile.toUtf8() + "'; cat \"$f\" >> '" + argsFile.toUtf8() + "';; esac\n"
                "echo out-words; echo err-words >&2; exit ${FAKE_STATUS:-0}\n");
    const QString config = m_home.file(QStringLiteral("my options.cnf"));
    writeFile(config, "[mysqld]\nport=1\n");

    for (const bool withConfig : {false, true}) {
        SCOPED_TRACE(withConfig ? "with config" : "without config");
        auto record = m_engines.record(QStringLiteral("MariaDB"), binaries);
        if (withConfig)
            record->configPath = config;
        EXPECT_EQ(MariaDBService::initializeDataFolder(*record), EngineError::ok);
        QStringList args = QString::fromUtf8(readFile(argsFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Compared as a list, so the order counts as well as the values. "--user=" with nothing
        // after it is not an empty line and survives SkipEmptyParts.
        const QStringList fixed{QStringLiteral("--basedir=") + binaries, QStringLiteral("--datadir=") + record->dbPath,
                                QStringLiteral("--tmpdir=/tmp"), QStringLiteral("--auth-root-authentication-method=normal"),
                                QStringLiteral("--user=")};
        if (!withConfig) {
            EXPECT_EQ(args, fixed);
            continue;
        }
        // One option-file argument, five fixed ones, the mode and the two lines of the options
        // file make nine entries; eight are enough for the indexes used below.
        ASSERT_GE(args.size(), 8);
        const QString link = args[0].mid(QStringLiteral("--defaults-extra-file=").size());
        EXPECT_TRUE(args[0].startsWith(QStringLiteral("--defaults-extra-file=")));
        EXPECT_EQ(QFileInfo(link).fileName(), QStringLiteral("com.vostral.Orvane.mariadbd-") + record->id + QStringLiteral(".cnf"));
        // MariaDB's programs accept --defaults-extra-file only as the first argument, so the fixed
        // ones must move behind it.
        EXPECT_EQ(args.mid(1, 5), fixed);
        EXPECT_EQ(args[6], QStringLiteral("700")); // the link's folder is private
        EXPECT_EQ(args[7], QStringLiteral("[mysqld]"));
        EXPECT_FALSE(QFileInfo::exists(link));
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(link).path()));
    }

    // Set after the loop, so that the successful runs above use the script's default status 0.
    m_home.setEnv("FAKE_STATUS", QStringLiteral("4"));
    auto record = m_engines.record(QStringLiteral("MariaDB"), binaries);
    EngineDiagnostics::recordAttempt(*record, QStringLiteral("Starting"));
    EXPECT_EQ(MariaDBService::initializeDataFolder(*record), EngineError::failed);
    EXPECT_EQ(EngineDiagnostics::lastFailure(*record),
              QStringLiteral("mariadb-install-db couldn't create its data folder (exit status 4):\nerr-words\n\nout-words"));
    // The log holds stdout before stderr, the reverse of the failure text. It is read from the
    // data folder itself, which therefore stays in place after this failure, unlike MySQL's.
    EXPECT_EQ(readFile(record->dbPath + QStringLiteral("/mariadbd.local.err")), QByteArray("out-words\nerr-words\n"));
}

TEST_F(DataFolderTest, elasticsearchConfigCopyIsAllOrNothing)
{
    const QString binaries = m_engines.layOut(QStringLiteral("Elasticsearch"));
    auto record = m_engines.record(QStringLiteral("Elasticsearch"), binaries);
    // A link that leads nowhere cannot be copied: the copy fails half-way.
    ASSERT_TRUE(QFile::link(m_home.file(QStringLiteral("gone")), binaries + QStringLiteral("/config/zz-broken.yml")));
    EngineDiagnostics::recordAttempt(*record, QStringLiteral("Starting"));
    EXPECT_EQ(ElasticsearchService::initializeDataFolder(*record), EngineError::failed);
    EXPECT_TRUE(EngineDiagnostics::lastFailure(*record)
                    .value_or(QString())
                    .startsWith(QStringLiteral("Orvane couldn't set up its config folder ") + record->dbPath
                                + QStringLiteral("/config: ")));
    // Hidden entries are listed too, so a half-made copy under a dotted temporary name would also
    // be noticed.
    EXPECT_TRUE(QDir(record->dbPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

    QFile::remove(binaries + QStringLiteral("/config/zz-broken.yml"));
    // The same record is used again: the failed attempt must have left nothing that blocks a
    // retry.
    EXPECT_EQ(ElasticsearchService::initializeDataFolder(*record), EngineError::ok);
    EXPECT_EQ(readFile(record->dbPath + QStringLiteral("/config/jvm.options.d/orvane.options")), QByteArray("-Xms1g\n-Xmx1g\n"));
    EXPECT_EQ(readFile(record->dbPath + QStringLiteral("/config/elasticsearch.yml")), QByteArray("cluster.name: fake\n"));

    // The user's chosen file may be the server's own copy: starting must keep it.
    const QString own = record->dbPath + QStringLiteral("/config/elasticsearch.yml");
    writeFile(own, "cluster.name: mine\n");
    record->configPath = own;
    ASSERT_TRUE(ElasticsearchService::writeLaunchAgentPlist(*record));
    EXPECT_EQ(readFile(own), QByteArray("cluster.name: mine\n"));
    const QString other = m_home.file(QStringLiteral("chosen.yml"));
    writeFile(other, "cluster.name: chosen\n");
    record->configPath = other;
    ASSERT_TRUE(ElasticsearchService::writeLaunchAgentPlist(*record));
    // A different chosen file does replace the server's copy, so own now holds the chosen text
    // instead of "mine".
    EXPECT_EQ(readFile(own), QByteArray("cluster.name: chosen\n"));

    QFile::remove(binaries + QStringLiteral("/config/elasticsearch.yml"));
    QDir(binaries + QStringLiteral("/config")).removeRecursively();
    // A new record is needed, since the first one already has its config folder. With the config
    // folder gone from the binaries there is nothing to copy, and the result is noBinaries
    // although other parts of the layout remain.
    auto fresh = m_engines.record(QStringLiteral("Elasticsearch"), binaries);
    EXPECT_EQ(ElasticsearchService::initializeDataFolder(*fresh), EngineError::noBinaries);
}

// Real initialisation by Debian's tools, then a second preparation that runs nothing.
TEST_F(DataFolderTest, realInitdbAndInstallDb)
{
    for (const QString& type : {QStringLiteral("PostgreSQL"), QStringLiteral("MariaDB")}) {
        SCOPED_TRACE(type.toStdString());
        ORVANE_SKIP_UNLESS_ENGINE_RUNS(type);
        const QString binaries = m_engines.layOut(type);
        auto record = m_engines.record(type, binaries);
        EngineDiagnostics::recordAttempt(*record, QStringLiteral("Starting"));
        const EngineError result = type == QLatin1String("PostgreSQL") ? PostgresService::initializeDataFolder(*record)
                                                                        : MariaDBService::initializeDataFolder(*record);
        ASSERT_EQ(result, EngineError::ok) << EngineDiagnostics::lastFailure(*record).value_or(QString()).toStdString();
        // PostgreSQL is recognised by a version file, MariaDB by the folder of its mysql system
        // database.
        const QString marker = type == QLatin1String("PostgreSQL") ? QStringLiteral("/PG_VERSION") : QStringLiteral("/mysql");
        EXPECT_TRUE(QFileInfo::exists(record->dbPath + marker));
        // Without the tool, a prepared folder is still ready.
        QDir(binaries).removeRecursively();
        // The binaries are deleted by now, so any attempt to run the tool again would fail; ok
        // shows that the marker alone decides.
        EXPECT_EQ(SystemService::prepareDataFolder(*record), EngineError::ok);
        EXPECT_TRUE(m_presenter.alerts().empty());
    }
}

} // namespace
