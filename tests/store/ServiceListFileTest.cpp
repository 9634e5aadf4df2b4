/*
 * Tests how FileService reads, repairs and rewrites the service list and its backup on disk. A
 * table of starting states is run through one load and one later save, with records, alert and
 * files checked after them; separate tests cover the numbering of damaged copies, the backup, a
 * linked list, a restore that cannot be written, two processes saving at once and a child started
 * under the lock. Tests with DISABLED_ names are run by a parent test in a second process through
 * child_test::run. They make no TempHome and work on the files of the parent's, and they skip when
 * not run as that child.
 */
#include "records/FileService.h"

#include "platform/dispatch/Clock.h"
#include "platform/fs/FileLock.h"
#include "records/EngineModel.h"
#include "records/Logger.h"
#include "tests/support/ChildTest.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <sys/resource.h>

using namespace store_test;
using testing_support::fixture;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Recognised by its address, not its text, so a case must name this constant; an equal literal
// need not be the same pointer.
constexpr const char* aFolder = "<folder>";

enum class ListAfter { absent, backupBytes, rewritten, untouchedFolder };
// asBefore also covers a case without a backup, where none may appear; originalList asks for the
// bytes the list had before the load.
enum class BackupAfter { asBefore, originalList };

struct RepairCase {
    // Also the suffix of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    const char* list;    // fixture under tests/data/store, nullptr for none, aFolder for a folder in its place
    const char* backup;  // fixture, or nullptr
    QStringList expectedIds;
    const char* alert;   // the alert's exact informative text, %1 standing for the damaged copy; nullptr: none
    ListAfter listAfter;
    BackupAfter backupAfter;
    int damagedCopies;
    bool writableAfter;
};

const char* const restoredNote = "The service list was damaged and has been restored from a backup. "
                                 "The damaged file was saved to %1.";

// An empty backup is treated differently by what happened to the list: with no list it is left
// alone and nothing is reported, while a damaged list is replaced by it and the user is told.
const RepairCase repairCases[] = {
    {"noListNoBackup", nullptr, nullptr, {}, nullptr, ListAfter::absent, BackupAfter::asBefore, 0, true},
    {"noListEmptyBackup", nullptr, "empty-array.plist", {}, nullptr, ListAfter::absent, BackupAfter::asBefore, 0, true},
    {"noListTwoRecordBackup", nullptr, "two-records.plist", {"A", "B"},
     "The service list was missing and has been restored from a backup.", ListAfter::backupBytes,
     BackupAfter::asBefore, 0, true},
    {"truncatedListGoodBackup", "truncated-list.plist", "two-records.plist", {"A", "B"}, restoredNote,
     ListAfter::backupBytes, BackupAfter::asBefore, 1, true},
    {"truncatedListEmptyBackup", "truncated-list.plist", "empty-array.plist", {}, restoredNote,
     ListAfter::backupBytes, BackupAfter::asBefore, 1, true},
    {"dictionaryRootNoBackup", "dictionary-root.plist", nullptr, {},
     "The service list was damaged and no backup was available. Your data folders are listed under Unmanaged, use "
     "Edit to recover them. The damaged file was saved to %1.",
     ListAfter::absent, BackupAfter::asBefore, 1, true},
    {"numberAmongThreeRecords", "number-among-three-records.plist", nullptr, {"C", "D", "E"},
     "1 invalid service entries were skipped. A copy of the original file was saved to %1.", ListAfter::rewritten,
     BackupAfter::originalList, 1, true},
    // The damaged list cannot be read, so no copy of it can be made: it must stay, and no write may replace it.
    {"listThatCannotBeCopied", aFolder, "two-records.plist", {"A", "B"},
     "The service list is damaged and could not be copied aside, so it was left as it is and changes are not saved "
     "until it can be copied. The servers of its backup are shown meanwhile.",
     ListAfter::untouchedFolder, BackupAfter::asBefore, 0, false},
};

QStringList damagedCopies()
{
    return QDir(dataFolder()).entryList({QStringLiteral("DBEngines.damaged-*")}, QDir::Files, QDir::Name);
}

// GoogleTest finds this through the argument's namespace, so it has to stay in the one that holds
// RepairCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RepairCase& c, std::ostream* os)
{
    *os << c.name;
}

class RepairTest : public testing::TestWithParam<RepairCase> {};

} // namespace

// Lays out one starting state, loads once and checks records, damaged copy, alert, list and backup
// in turn, then saves a further record to see whether the state left behind accepts changes.
TEST_P(RepairTest, ReadRepairsAndReports)
{
    const RepairCase& c = GetParam();
    TempHome home;
    ScriptedPresenter presenter;
    QDir().mkpath(dataFolder());
    const QString listPath = dataFile(QStringLiteral("DBEngines.plist"));
    const QString backupPath = dataFile(QStringLiteral("DBEngines.backup.plist"));

    QByteArray listBytes;
    if (c.list == aFolder) {
        // A file written beneath the list's path makes that path a folder, which cannot be read as
        // a list. The file inside shows later that the folder was not touched.
        writeFile(listPath + QStringLiteral("/left-by-someone"), "x");
    } else if (c.list) {
        listBytes = readFile(fixture(QStringLiteral("store/") + QLatin1String(c.list)));
        ASSERT_FALSE(listBytes.isEmpty());
        writeFile(listPath, listBytes);
    }
    QByteArray backupBytes;
    if (c.backup) {
        backupBytes = readFile(fixture(QStringLiteral("store/") + QLatin1String(c.backup)));
        writeFile(backupPath, backupBytes);
    }

    EXPECT_EQ(ids(FileService::loadEngines()), c.expectedIds);
    // Lets work queued for the main thread run, so that an alert is recorded before the presenter
    // is asked.
    drainMainQueue();

    const QStringList copies = damagedCopies();
    ASSERT_EQ(copies.size(), c.damagedCopies) << copies.join(QLatin1Char(' ')).toStdString();
    const QString copyPath = copies.isEmpty() ? QString() : dataFile(copies.first());
    if (!copyPath.isEmpty()) {
        EXPECT_EQ(readFile(copyPath), listBytes);
    }

    const auto alerts = presenter.alerts();
    if (c.alert) {
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].messageText, QStringLiteral("Orvane service list"));
        // arg puts the copy's path in place of %1; a text without %1, as for a missing list, comes
        // back unchanged.
        EXPECT_EQ(alerts[0].informativeText, QString::fromUtf8(c.alert).arg(copyPath));
        EXPECT_TRUE(alerts[0].buttons.isEmpty());  // the presenter's single default button
        EXPECT_GE(presenter.activations(), 1);
    } else {
        EXPECT_TRUE(alerts.empty()) << (alerts.empty() ? std::string() : alerts.front().informativeText.toStdString());
    }

    switch (c.listAfter) {
    case ListAfter::absent:
        EXPECT_FALSE(QFileInfo::exists(listPath));
        break;
    case ListAfter::backupBytes:
        EXPECT_EQ(readFile(listPath), backupBytes);
        break;
    case ListAfter::rewritten: {
        const EngineFileContents rewritten = FileService::readEngineFile(listPath);
        ASSERT_TRUE(rewritten.isLoaded());
        EXPECT_EQ(rewritten.invalidCount, 0);
        EXPECT_EQ(ids(rewritten.records), c.expectedIds);
        break;
    }
    case ListAfter::untouchedFolder:
        EXPECT_TRUE(QFileInfo(listPath).isDir());
        EXPECT_TRUE(QFileInfo::exists(listPath + QStringLiteral("/left-by-someone")));
        break;
    }
    if (c.backupAfter == BackupAfter::originalList)
        EXPECT_EQ(readFile(backupPath), listBytes);
    else if (c.backup)
        EXPECT_EQ(readFile(backupPath), backupBytes);
    else
        EXPECT_FALSE(QFileInfo::exists(backupPath));

    // A later change: stored after a repair, refused while the damaged list has no copy. Either way the state the
    // read left is not reported a second time.
    EXPECT_EQ(FileService::saveEngine(record(QStringLiteral("N"))), c.writableAfter);
    // With A and B expected, a stored save gives A, B, N, while a refused one still gives A and B
    // from the backup.
    const QStringList after = ids(FileService::loadEngines());
    if (c.writableAfter) {
        EXPECT_EQ(after, c.expectedIds + QStringList{QStringLiteral("N")});
    } else {
        EXPECT_EQ(after, c.expectedIds);
        EXPECT_TRUE(QFileInfo(listPath).isDir());
        EXPECT_TRUE(QFileInfo::exists(listPath + QStringLiteral("/left-by-someone")));
    }
    // Drained again, since a second alert still waiting in the queue would escape the count.
    drainMainQueue();
    EXPECT_EQ(presenter.alerts().size(), alerts.size());
}

INSTANTIATE_TEST_SUITE_P(ListStates, RepairTest, testing::ValuesIn(repairCases),
                         [](const testing::TestParamInfo<RepairCase>& param) { return std::string(param.param.name); });

// A damaged list without a backup loads as empty and leaves no list behind, so the loop puts the
// same bytes back before each load and makes three copies.
TEST(ServiceListFile, DamagedCopiesInOneSecondTakeTheNextFreeNumber)
{
    TempHome home;
    ScriptedPresenter presenter;
    testing_support::FakeClock clock;  // the time stands still, so every copy gets the same stamp
    QDir().mkpath(dataFolder());
    const QByteArray damaged = readFile(fixture(QStringLiteral("store/truncated-list.plist")));
    for (int i = 0; i < 3; ++i) {
        writeFile(dataFile(QStringLiteral("DBEngines.plist")), damaged);
        EXPECT_TRUE(FileService::loadEngines().empty());
    }
    const QString stamp = QLocale::c().toString(clock.now().toLocalTime(), QStringLiteral("yyyyMMdd-HHmmss"));
    const QString stem = QStringLiteral("DBEngines.damaged-") + stamp;
    // In name order the hyphen sorts before the dot, so copies 2 and 3 come ahead of the first,
    // which has no number.
    EXPECT_EQ(damagedCopies(), (QStringList{stem + QStringLiteral("-2.plist"), stem + QStringLiteral("-3.plist"),
                                            stem + QStringLiteral(".plist")}));
}

TEST(ServiceListFile, BackupHoldsTheListAsItWasBeforeTheLastWrite)
{
    TempHome home;
    const QString backupPath = dataFile(QStringLiteral("DBEngines.backup.plist"));
    ASSERT_TRUE(FileService::saveEngine(record(QStringLiteral("A"))));
    EXPECT_FALSE(QFileInfo::exists(backupPath));  // the first write finds no list to keep
    // Kept to compare with the backup, which must be these very bytes after the second write: the
    // backup stays one write behind the list.
    const QByteArray firstList = readFile(dataFile(QStringLiteral("DBEngines.plist")));

    ASSERT_TRUE(FileService::saveEngine(record(QStringLiteral("B"))));
    EXPECT_EQ(readFile(backupPath), firstList);
    EXPECT_EQ(ids(FileService::readEngineFile(backupPath).records), QStringList{QStringLiteral("A")});
    EXPECT_EQ(ids(FileService::loadEngines()), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
}

// A list kept with the user's dotfiles and linked into place stays linked and gets the change, and the copies
// that writers killed mid-write left beside the list and its backup are gone after the next write.
TEST(ServiceListFile, LinkedListStaysLinkedAndKilledWritersCopiesGo)
{
    TempHome home;
    ASSERT_TRUE(FileService::saveEngine(record(QStringLiteral("A"))));
    ASSERT_TRUE(FileService::saveEngine(record(QStringLiteral("B"))));
    const QString list = dataFile(QStringLiteral("DBEngines.plist"));
    const QString kept = home.file(QStringLiteral("dotfiles/DBEngines.plist"));
    QDir().mkpath(QFileInfo(kept).path());
    ASSERT_TRUE(QFile::rename(list, kept));
    ASSERT_TRUE(QFile::link(kept, list));
    // One copy lies beside the link's target and one beside the backup in the data folder, so the
    // cleaning has to look in both folders.
    const QStringList stale = {home.file(QStringLiteral("dotfiles/.DBEngines.plist.tmp-3k9x")),
                               dataFile(QStringLiteral(".DBEngines.backup.plist.tmp-77aa"))};
    for (const QString& copy : stale)
        writeFile(copy, "a full copy left by a killed writer");
    // Shares the list's name as a prefix but lacks .tmp-, so a cleaning that matched too widely
    // would remove it.
    const QString unrelated = dataFile(QStringLiteral(".DBEngines.plist.notes"));
    writeFile(unrelated, "not a temporary copy");

    ASSERT_TRUE(FileService::saveEngine(record(QStringLiteral("C"))));
    EXPECT_TRUE(QFileInfo(list).isSymLink());
    // Read through the target's own path: a write that replaced the link with a plain file would
    // leave only A and B here.
    EXPECT_EQ(ids(FileService::readEngineFile(kept).records),
              (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    for (const QString& copy : stale)
        EXPECT_FALSE(QFileInfo::exists(copy)) << copy.toStdString();
    EXPECT_TRUE(QFileInfo::exists(unrelated));
}

// A file-size limit makes every write of more than a few bytes fail, while reading still works.
TEST(ServiceListFileChild, DISABLED_restoreUnderFileSizeLimit)
{
    if (!child_test::isChild(QStringLiteral("ServiceListFileChild.DISABLED_restoreUnderFileSizeLimit")))
        GTEST_SKIP() << "runs only as the child of ServiceListFile.FailedRestoreIsLoggedAndTheBackupStillServes";
    ScriptedPresenter presenter;
    // The default action of SIGXFSZ ends the process; ignored, a write past the limit fails with
    // an error that the code under test can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 bytes for both the soft and the hard limit. It holds for the whole process and an
    // unprivileged one cannot raise it again, hence the separate child.
    const rlimit small{64, 64};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    // The records come from the backup even though writing them back fails, and the alert below
    // reads the same as after a restore that worked.
    EXPECT_EQ(ids(FileService::loadEngines()), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    drainMainQueue();
    ASSERT_EQ(presenter.alerts().size(), 1u);
    EXPECT_EQ(presenter.alerts()[0].informativeText,
              QStringLiteral("The service list was missing and has been restored from a backup."));
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("DBEngines.plist"))));
}

TEST(ServiceListFile, FailedRestoreIsLoggedAndTheBackupStillServes)
{
    TempHome home;
    QDir().mkpath(dataFolder());
    writeFile(dataFile(QStringLiteral("DBEngines.backup.plist")), readFile(fixture(QStringLiteral("store/two-records.plist"))));

    const auto child = child_test::run(QStringLiteral("ServiceListFileChild.DISABLED_restoreUnderFileSizeLimit"));
    const std::string output = child.standardOutput.toStdString();
    ASSERT_TRUE(child.exitedNormally()) << output;
    EXPECT_EQ(child.exitStatus, 0) << output;
    // A filter that matches no test and a skipped test also exit with 0; this line proves that the
    // child's body ran.
    EXPECT_TRUE(child.standardOutput.contains("[  PASSED  ] 1 test")) << output;
    EXPECT_TRUE(child.standardOutput.contains("Could not restore engine data from backup: ")) << output;
}

// Each child adds its records one by one, each a full locked read-modify-write of the shared list.
TEST(ServiceListFileChild, DISABLED_saveRecords)
{
    if (!child_test::isChild(QStringLiteral("ServiceListFileChild.DISABLED_saveRecords")))
        GTEST_SKIP() << "runs only as the child of ServiceListFile.TwoProcessesSavingAtOnceLoseNothing";
    const QString tag = qEnvironmentVariable("ORVANE_TEST_TAG");
    const QString barrier = qEnvironmentVariable("ORVANE_TEST_BARRIER");
    // Both children begin together, so that their writes really interleave.
    writeFile(barrier + QLatin1Char('.') + tag, "ready");
    // The two files are barrier.first and barrier.second; a child goes on when it sees both, its
    // own included.
    ASSERT_TRUE(testing_support::waitUntil([&] { return QDir(QFileInfo(barrier).path()).entryList({QFileInfo(barrier).fileName() + QStringLiteral(".*")}).size() == 2; }));
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(FileService::saveEngine(record(tag + QLatin1Char('-') + QString::number(i))));
}

TEST(ServiceListFile, TwoProcessesSavingAtOnceLoseNothing)
{
    TempHome home;
    const QString barrier = home.file(QStringLiteral("barrier"));
    const QStringList tags{QStringLiteral("first"), QStringLiteral("second")};
    ProcessRunner::Outcome outcomes[2];
    std::thread children[2];
    for (int n = 0; n < 2; ++n) {
        children[n] = std::thread([&, n] {
            outcomes[n] = child_test::run(QStringLiteral("ServiceListFileChild.DISABLED_saveRecords"),
                                          {{QStringLiteral("ORVANE_TEST_TAG"), tags[n]},
                                           {QStringLiteral("ORVANE_TEST_BARRIER"), barrier}});
        });
    }
    for (auto& t : children)
        t.join();
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.exitedNormally()) << o.standardOutput.toStdString();
        ASSERT_EQ(o.exitStatus, 0) << o.standardOutput.toStdString();
        ASSERT_TRUE(o.standardOutput.contains("[  PASSED  ] 1 test")) << o.standardOutput.toStdString();
    }

    const QStringList listed = ids(FileService::loadEngines());
    QSet<QString> expected;
    for (const QString& tag : tags)
        for (int i = 0; i < 40; ++i)
            expected.insert(tag + QLatin1Char('-') + QString::number(i));
    // Two tags with 40 records give 80. The list's length is compared as well as the set, which
    // would hide an id stored twice.
    EXPECT_EQ(listed.size(), expected.size());
    EXPECT_EQ(QSet<QString>(listed.begin(), listed.end()), expected);
    // Each child's own records keep the order it added them in.
    for (const QString& tag : tags) {
        // How the two children's saves mix is open, so the ids are first separated by tag; each
        // part must then run from 0 to 39.
        QStringList own;
        for (const QString& id : listed)
            if (id.startsWith(tag + QLatin1Char('-')))
                own << id;
        QStringList inOrder;
        for (int i = 0; i < 40; ++i)
            inOrder << tag + QLatin1Char('-') + QString::number(i);
        EXPECT_EQ(own, inOrder);
    }
}

// Children are started from other threads while the list is locked; one that inherited the lock would hold it for
// as long as it runs. QProcess leaves inherited descriptors open, as most ways of starting a program do.
TEST(ServiceListFile, AChildStartedUnderTheListLockDoesNotKeepIt)
{
    TempHome home;
    QDir().mkpath(dataFolder());
    QProcess child;
    FileService::withDataLock(dataFolder(), [&] {
        child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        // waitForStarted stays inside the lock, so the child is created and running its program
        // while the lock is held.
        ASSERT_TRUE(child.waitForStarted());
    });
    auto probe = FileLock::open(dataFile(QStringLiteral("DBEngines.lock")), 0644);
    ASSERT_TRUE(probe.ok());
    // Asks without waiting while the child still sleeps. Killing it first would release a lock it
    // had inherited, and the test would pass regardless.
    auto taken = probe.value().tryLock(FileLock::Mode::exclusive);
    child.kill();
    child.waitForFinished();
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(taken.value());
}
