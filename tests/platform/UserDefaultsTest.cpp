/*
 * Tests a preferences store that keeps one property list file per domain, with registered defaults
 * beneath the stored values. Most checks set a value through one object and then look through
 * another object, or straight at the file, to see what was really written. The rest cover writers
 * in other threads and processes, change callbacks, damaged or unreadable files, linked files and
 * reading values as booleans. Tests create a TempHome before touching a domain, and objects
 * obtained from suite() are shared within the process, while those constructed directly are
 * independent.
 */
#include "platform/bundle/BundleInfo.h"
#include "platform/fs/FileSystem.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/UserDefaults.h"
#include "tests/support/ChildTest.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>

using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The domain also names the file, kDomain plus ".plist". The child process opens the same domain,
// which makes the two writers meet on one file.
const QString kDomain = QStringLiteral("com.example.PreferencesTest");
// Used by the parent, the child and the final check, so the three loops cover the same key
// numbers.
constexpr int kWritesPerWriter = 150;

// Returns equal contents on each call, so a test can store one result and compare with another.
// Lists, nested dictionaries, a UTC date and raw bytes are included.
QVariantMap catalog()
{
    const QVariantMap entry{
        {QStringLiteral("Version"), QStringLiteral("16.2")},
        {QStringLiteral("Source"), QStringLiteral("https://example.invalid/pg-16.2.zip")},
        {QStringLiteral("Archs"), QStringLiteral("Intel | ARM")},
    };
    return {
        {QStringLiteral("Drivers"), QVariantList{QStringLiteral("psql")}},
        {QStringLiteral("Versions"), QVariantMap{{QStringLiteral("PostgreSQL"), QVariantList{entry, entry}}}},
        {QStringLiteral("Fetched"), QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), QTimeZone::utc())},
        {QStringLiteral("Blob"), QByteArray("\x01\x02\x03", 3)},
    };
}

// Reads the file without going through UserDefaults, so nothing cached can hide what is on disk. A
// missing or damaged file gives an empty map, the same as a list with no keys.
QVariantMap storedOnDisk(const QString& domain)
{
    auto parsed = PropertyList::readFile(Paths::preferencesFile(domain));
    return parsed.ok() ? parsed.value().toMap() : QVariantMap();
}

// Keeps the process identity a test sets, and puts the previous one back.
class IdentityOverride {
public:
    // The old identity is copied into the member before the body replaces it; the destructor puts
    // that copy back even when a failed assertion leaves the test early.
    explicit IdentityOverride(const BundleInfo::Identity& identity) : m_saved(BundleInfo::current())
    {
        BundleInfo::setCurrent(identity);
    }
    ~IdentityOverride() { BundleInfo::setCurrent(m_saved); }

private:
    BundleInfo::Identity m_saved;
};

} // namespace

TEST(UserDefaults, StoredValuesOverRegisteredDefaultsAndNestedValuesRoundTrip)
{
    TempHome home;
    UserDefaults& defaults = UserDefaults::suite(kDomain);
    // Registered values answer value() when nothing is stored, but contains() reports stored keys
    // alone, as the next lines check.
    defaults.registerDefaults({{QStringLiteral("OpenOrvaneInMenuBar"), false}, {QStringLiteral("MCPServerPort"), 51004}});

    EXPECT_EQ(defaults.value(QStringLiteral("MCPServerPort")).toInt(), 51004);
    EXPECT_FALSE(defaults.contains(QStringLiteral("MCPServerPort")));
    EXPECT_FALSE(defaults.value(QStringLiteral("Unknown")).isValid());
    EXPECT_FALSE(QFile::exists(Paths::preferencesFile(kDomain)));  // reading writes nothing

    defaults.setValue(QStringLiteral("MCPServerPort"), 52000);
    defaults.setValue(QStringLiteral("EngineVersion"), catalog());
    EXPECT_TRUE(defaults.contains(QStringLiteral("MCPServerPort")));
    EXPECT_EQ(defaults.value(QStringLiteral("MCPServerPort")).toInt(), 52000);

    // A new object over the same file: what it reads is what the file holds, nested dictionary included.
    UserDefaults reader(kDomain);
    EXPECT_EQ(reader.value(QStringLiteral("EngineVersion")).toMap(), catalog());
    EXPECT_EQ(reader.value(QStringLiteral("MCPServerPort")).toLongLong(), 52000);
    EXPECT_FALSE(reader.value(QStringLiteral("OpenOrvaneInMenuBar")).isValid());  // defaults stay in memory
    // QVariantMap keeps its keys sorted, so the expected list is in alphabetical order, not in the
    // order of writing. The registered menu bar default must not appear in it.
    EXPECT_EQ(storedOnDisk(kDomain).keys(), (QStringList{QStringLiteral("EngineVersion"), QStringLiteral("MCPServerPort")}));

    // Removing the stored 52000 uncovers the registered 51004 again.
    defaults.remove(QStringLiteral("MCPServerPort"));
    EXPECT_EQ(defaults.value(QStringLiteral("MCPServerPort")).toInt(), 51004);
    // Storing an invalid QVariant acts as a removal. The reader loaded the file while the key was
    // still there, so it must notice the change.
    defaults.setValue(QStringLiteral("EngineVersion"), QVariant());
    EXPECT_FALSE(reader.contains(QStringLiteral("EngineVersion")));
    EXPECT_TRUE(storedOnDisk(kDomain).isEmpty());

    // The file is private, and every write went through a rename: only the file and its lock remain.
    struct stat st {};
    // The file still exists although its last key is gone: an empty dictionary is written, the
    // file is not deleted.
    ASSERT_EQ(::stat(QFile::encodeName(Paths::preferencesFile(kDomain)).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Hidden files are listed too, so a temporary copy with a leading dot would show up here.
    const QStringList entries = QDir(Paths::configHome()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(entries, (QStringList{kDomain + QStringLiteral(".plist"), kDomain + QStringLiteral(".plist.lock")}));
}

TEST(UserDefaults, ChangesByAnotherWriterAreSeenOnceTheFileChanged)
{
    TempHome home;
    UserDefaults writer(kDomain);
    UserDefaults reader(kDomain);
    EXPECT_FALSE(reader.contains(QStringLiteral("Key")));  // loaded while the file is missing

    // The reader has already looked and found no file, so that finding must not be kept once the
    // file appears.
    writer.setValue(QStringLiteral("Key"), QStringLiteral("one"));
    EXPECT_EQ(reader.value(QStringLiteral("Key")).toString(), QStringLiteral("one"));

    // Replacements by something other than this class: an atomic rename, an in-place rewrite, and removal.
    const QString file = Paths::preferencesFile(kDomain);
    ASSERT_TRUE(FileSystem::atomicWrite(file, PropertyList::toXml(QVariantMap{{QStringLiteral("Key"), QStringLiteral("two")}})).ok());
    EXPECT_EQ(reader.value(QStringLiteral("Key")).toString(), QStringLiteral("two"));
    // The writer wrote last through its own object, yet it too has to give up its value for the
    // replaced file.
    EXPECT_EQ(writer.value(QStringLiteral("Key")).toString(), QStringLiteral("two"));

    writeFile(file, PropertyList::toXml(QVariantMap{{QStringLiteral("Key"), QStringLiteral("three")}}));
    EXPECT_EQ(reader.value(QStringLiteral("Key")).toString(), QStringLiteral("three"));

    ASSERT_TRUE(QFile::remove(file));
    EXPECT_FALSE(reader.contains(QStringLiteral("Key")));

    // A write starts from the file as it is now, so it keeps what another writer added.
    ASSERT_TRUE(FileSystem::atomicWrite(file, PropertyList::toXml(QVariantMap{{QStringLiteral("Theirs"), true}})).ok());
    // The writer still knew Key from before, and the file now holds Theirs alone. Had it written
    // out its own copy, Key would return and Theirs would be lost; the expected result has neither
    // mistake.
    writer.setValue(QStringLiteral("Mine"), true);
    EXPECT_EQ(storedOnDisk(kDomain), (QVariantMap{{QStringLiteral("Theirs"), true}, {QStringLiteral("Mine"), true}}));
}

TEST(UserDefaults, TwoProcessesWritingAtOnceLoseNoKey)
{
    TempHome home;
    UserDefaults& defaults = UserDefaults::suite(kDomain);
    // Stored before the child starts, since the child reads it as its first step and sends it back
    // under Echo.
    defaults.setValue(QStringLiteral("FromParent"), QStringLiteral("hello child"));

    // This process writes from a worker thread while the second process writes its own keys.
    std::thread parentWriter([&] {
        for (int i = 0; i < kWritesPerWriter; ++i)
            defaults.setValue(QStringLiteral("Parent%1").arg(i), i);
    });
    // The test is named explicitly because it is disabled in ordinary runs.
    const auto child = child_test::run(QStringLiteral("UserDefaultsChild.DISABLED_WriteKeys"));
    // Joined before the assertion: a failing ASSERT returns from the function, and destroying a
    // thread that is still joinable ends the whole process.
    parentWriter.join();
    ASSERT_TRUE(child_test::passed(child, QStringLiteral("UserDefaultsChild.DISABLED_WriteKeys"))) << child.standardOutput.toStdString();

    // A new object has nothing cached, so it shows the file's contents, 150 keys from each writer.
    // The shared object is asked as well, to see that it picks up keys the other process wrote.
    UserDefaults fresh(kDomain);
    EXPECT_EQ(defaults.value(QStringLiteral("Echo")).toString(), QStringLiteral("hello child"));
    for (int i = 0; i < kWritesPerWriter; ++i) {
        EXPECT_EQ(fresh.value(QStringLiteral("Parent%1").arg(i)).toInt(), i);
        EXPECT_EQ(fresh.value(QStringLiteral("Child%1").arg(i)).toInt(), i);
        EXPECT_EQ(defaults.value(QStringLiteral("Child%1").arg(i)).toInt(), i);
    }
}

// The second process of the test above. The DISABLED_ prefix keeps it out of normal runs, and the
// check for a child covers runs that include disabled tests.
TEST(UserDefaultsChild, DISABLED_WriteKeys)
{
    if (!child_test::isChild())
        GTEST_SKIP() << "runs only as the second process of another test";
    UserDefaults& defaults = UserDefaults::suite(kDomain);
    // Reads the parent's value and writes it back under another key, which proves that data passes
    // in both directions.
    defaults.setValue(QStringLiteral("Echo"), defaults.value(QStringLiteral("FromParent")));
    for (int i = 0; i < kWritesPerWriter; ++i)
        defaults.setValue(QStringLiteral("Child%1").arg(i), i);
}

TEST(UserDefaults, ObserversHearEffectiveChangesOnTheWritingThread)
{
    TempHome home;
    UserDefaults& defaults = UserDefaults::suite(kDomain);
    defaults.registerDefaults({{QStringLiteral("OpenOrvaneInMenuBar"), false}});

    // Records what the callback is given next to what a read inside it returns; the two lists must
    // match.
    std::vector<QVariant> heard;
    std::vector<QVariant> readInside;
    const auto token = defaults.observe(QStringLiteral("OpenOrvaneInMenuBar"), [&](const QVariant& v) {
        heard.push_back(v);
        // Reading back from inside the callback must not deadlock, and must see the new value.
        readInside.push_back(defaults.value(QStringLiteral("OpenOrvaneInMenuBar")));
    });
    // This observer's token is not kept, so it stays registered and counts changes to Other until
    // the end of the test.
    int otherKey = 0;
    defaults.observe(QStringLiteral("Other"), [&](const QVariant&) { ++otherKey; });

    defaults.setValue(QStringLiteral("OpenOrvaneInMenuBar"), true);
    defaults.setValue(QStringLiteral("OpenOrvaneInMenuBar"), true);   // unchanged: no call
    defaults.remove(QStringLiteral("OpenOrvaneInMenuBar"));           // back to the default
    defaults.setValue(QStringLiteral("OpenOrvaneInMenuBar"), false);  // stored, but same value as before
    // Four writes give two calls. The effective value goes false to true, stays true, falls back
    // to the default false, and then stays false although it is now stored.
    EXPECT_EQ(heard, (std::vector<QVariant>{QVariant(true), QVariant(false)}));
    EXPECT_EQ(readInside, heard);
    EXPECT_EQ(otherKey, 0);

    // From another thread: called there; an observer may remove itself while being called.
    defaults.removeObserver(token);
    std::atomic<bool> onWriter{false};
    std::thread::id calledOn;
    // Declared before the callback that captures it by reference, because the token is known only
    // once observe has returned. The callback runs later, during setValue, when the variable is
    // filled in.
    UserDefaults::Token selfRemoving = 0;
    int calls = 0;
    selfRemoving = defaults.observe(QStringLiteral("Other"), [&](const QVariant&) {
        ++calls;
        calledOn = std::this_thread::get_id();
        defaults.removeObserver(selfRemoving);
    });
    std::thread writer([&] {
        defaults.setValue(QStringLiteral("Other"), 1);
        // Compared on the writer itself after the first write. If the callback had been passed to
        // another thread, the recorded id would differ or not be set yet.
        onWriter = calledOn == std::this_thread::get_id();
        defaults.setValue(QStringLiteral("Other"), 2);
        defaults.setValue(QStringLiteral("OpenOrvaneInMenuBar"), true);
    });
    writer.join();
    EXPECT_TRUE(onWriter);
    // The observer removed itself during the first of two changes, so it misses the second; the
    // one registered earlier hears both.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(otherKey, 2);
    EXPECT_EQ(heard.size(), 2u);  // removed observers stay silent
}

TEST(UserDefaults, DamagedFileReadsAsEmptyAndIsReplacedByTheNextWrite)
{
    TempHome home;
    const QString file = Paths::preferencesFile(kDomain);
    const QByteArray binary = PropertyList::toBinary(QVariantMap{{QStringLiteral("Key"), QStringLiteral("value")}});
    // The last two rows parse without error but have an array or a string at the root. Preferences
    // need a dictionary there, so these count as damaged too.
    const struct {
        const char* name;
        QByteArray contents;
    } cases[] = {
        {"empty file", QByteArray()},
        {"not a property list", QByteArray("\x00\xff garbage \x01", 13)},
        {"truncated XML", PropertyList::toXml(QVariantMap{{QStringLiteral("Key"), QStringLiteral("value")}}).left(120)},
        {"truncated binary", binary.left(binary.size() / 2)},
        {"array at the top", PropertyList::toXml(QVariantList{QStringLiteral("Key")})},
        {"text at the top", PropertyList::toXml(QStringLiteral("Key"))},
    };
    for (const auto& c : cases) {
        writeFile(file, c.contents);
        // Created after the file is written and new for each case, so no state from the previous
        // row can answer.
        UserDefaults defaults(kDomain);
        defaults.registerDefaults({{QStringLiteral("Key"), QStringLiteral("default")}});
        EXPECT_EQ(defaults.value(QStringLiteral("Key")).toString(), QStringLiteral("default")) << c.name;
        // The default supplied the value above, but nothing is stored under the key.
        EXPECT_FALSE(defaults.contains(QStringLiteral("Key"))) << c.name;
        defaults.setValue(QStringLiteral("Written"), true);
        // The new key stands alone: nothing is salvaged from the damaged contents, and the
        // registered default is not written out.
        EXPECT_EQ(storedOnDisk(kDomain), (QVariantMap{{QStringLiteral("Written"), true}})) << c.name;
    }
    // A binary file written by another tool is read as well.
    writeFile(file, binary);
    EXPECT_EQ(UserDefaults(kDomain).value(QStringLiteral("Key")).toString(), QStringLiteral("value"));
}

// The settings a file holds outlive the first write after it was found unreadable or damaged: an unreadable
// file is not replaced at all, a damaged one is copied aside first.
TEST(UserDefaults, UnreadableOrDamagedFileKeepsItsBytes)
{
    TempHome home;
    const QString file = Paths::preferencesFile(kDomain);
    const QVariantMap four{{QStringLiteral("OpenOrvaneInMenuBar"), true}, {QStringLiteral("MCPServerEnabled"), true},
                           {QStringLiteral("OpenOrvaneOnLogin"), false}, {QStringLiteral("MCPPort"), 5151}};
    // The same four settings in both formats. The truncated cases below drop the last 30 bytes,
    // which leaves most of the settings in place and worth keeping.
    const QByteArray xml = PropertyList::toXml(four);
    const QByteArray binary = PropertyList::toBinary(four);
    const struct {
        const char* name;
        QByteArray contents;
        bool unreadable;
    } cases[] = {
        {"unreadable", xml, true},
        {"truncated XML", xml.left(xml.size() - 30), false},
        {"truncated binary", binary.left(binary.size() - 30), false},
        {"an array at the root", PropertyList::toXml(QVariantList{QStringLiteral("OpenOrvaneInMenuBar")}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unreadable && testing_support::isRoot())
            continue;  // root reads every file; the unprivileged run covers this case
        // Clears the whole directory so that a copy set aside in an earlier case is not counted in
        // this one.
        QDir(QFileInfo(file).path()).removeRecursively();
        writeFile(file, c.contents);
        if (c.unreadable) {
            // The owner may write but not read. The file could therefore still be overwritten, so
            // it is the store itself that has to hold back when it cannot see what it would
            // replace.
            ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::WriteOwner));
        }
        UserDefaults defaults(kDomain);
        defaults.setValue(QStringLiteral("LoginItemRegistered"), true);

        // Read access is given back so that the test can look at the contents; this does not
        // change them.
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QStringList copies = QDir(QFileInfo(file).path())
                                       .entryList({kDomain + QStringLiteral(".damaged-*.plist")}, QDir::Files);
        if (c.unreadable) {
            // Unchanged byte for byte, which also means that the value set above did not reach
            // this file.
            EXPECT_EQ(readFile(file), c.contents);
            EXPECT_TRUE(copies.isEmpty());
        } else {
            // Fatal when the count is wrong, because first() below must not be called on an empty
            // list.
            ASSERT_EQ(copies.size(), 1);
            EXPECT_EQ(readFile(QFileInfo(file).path() + QLatin1Char('/') + copies.first()), c.contents);
            // The live file starts afresh with the new key, while the old bytes survive in the
            // copy.
            EXPECT_EQ(storedOnDisk(kDomain), (QVariantMap{{QStringLiteral("LoginItemRegistered"), true}}));
            // Copied once: the next write finds a sound file.
            defaults.setValue(QStringLiteral("MCPPort"), 5152);
            EXPECT_EQ(QDir(QFileInfo(file).path()).entryList({kDomain + QStringLiteral(".damaged-*.plist")}).size(), 1);
        }
    }
}

// Preferences kept with the user's dotfiles and linked into place stay linked; copies that writers killed
// mid-write left beside the file are gone after the next write.
TEST(UserDefaults, LinkedFileStaysLinkedAndKilledWritersCopiesGo)
{
    TempHome home;
    const QString file = Paths::preferencesFile(kDomain);
    // The real file lies in another directory than the link, so its neighbours are not the link's
    // neighbours.
    const QString kept = home.file(QStringLiteral("dotfiles/prefs.plist"));
    writeFile(kept, PropertyList::toXml(QVariantMap{{QStringLiteral("MCPPort"), 5151}}));
    // The link needs its parent directory to exist; nothing has been written through the store yet
    // that could have created it.
    QDir().mkpath(QFileInfo(file).path());
    ASSERT_TRUE(QFile::link(kept, file));
    // Placed beside the link's target and named after the target, not after the domain.
    const QString stale = home.file(QStringLiteral("dotfiles/.prefs.plist.tmp-k1ll3d"));
    writeFile(stale, "a copy left by a killed writer");

    UserDefaults defaults(kDomain);
    defaults.setValue(QStringLiteral("MCPServerEnabled"), true);
    // A rename onto the link's own path would put a regular file in its place and leave the user's
    // copy outdated. The write has to follow the link first.
    EXPECT_TRUE(QFileInfo(file).isSymLink());
    const auto onDisk = PropertyList::parse(readFile(kept));
    ASSERT_TRUE(onDisk.ok());
    // The setting that was there before and the new one are both in the target, so the write was
    // merged with what the link led to.
    EXPECT_EQ(onDisk.value().toMap(),
              (QVariantMap{{QStringLiteral("MCPPort"), 5151}, {QStringLiteral("MCPServerEnabled"), true}}));
    EXPECT_FALSE(QFileInfo::exists(stale));
}

TEST(UserDefaults, BooleanReadingOfStoredValues)
{
    TempHome home;
    UserDefaults& defaults = UserDefaults::suite(kDomain);
    // Numbers are true when they are not zero, including negatives and fractions. Text is true for
    // yes or true in either case and for digits such as 12, and false for words it does not know.
    // Bytes and lists are false whatever they contain, even "1" or a list holding true.
    const struct {
        QVariant stored;
        bool expected;
    } cases[] = {
        {QVariant(true), true},
        {QVariant(false), false},
        {QVariant(qint64(0)), false},
        {QVariant(qint64(2)), true},
        {QVariant(qint64(-1)), true},
        {QVariant(0.0), false},
        {QVariant(0.5), true},
        {QVariant(QStringLiteral("YES")), true},
        {QVariant(QStringLiteral("yes")), true},
        {QVariant(QStringLiteral("true")), true},
        {QVariant(QStringLiteral("TRUE")), true},
        {QVariant(QStringLiteral("1")), true},
        {QVariant(QStringLiteral("12")), true},
        {QVariant(QStringLiteral("0")), false},
        {QVariant(QStringLiteral("NO")), false},
        {QVariant(QStringLiteral("false")), false},
        {QVariant(QStringLiteral("")), false},
        {QVariant(QStringLiteral("maybe")), false},
        {QVariant(QByteArray("1")), false},
        {QVariant(QVariantList{true}), false},
    };
    for (const auto& c : cases) {
        // Reuses one key, so each row replaces the one before it.
        defaults.setValue(QStringLiteral("Flag"), c.stored);
        EXPECT_EQ(defaults.boolValue(QStringLiteral("Flag")), c.expected) << c.stored.typeName() << " "
                                                                          << c.stored.toString().toStdString();
    }
    // With nothing stored and no default the answer is false; a registered default then takes
    // over.
    defaults.remove(QStringLiteral("Flag"));
    EXPECT_FALSE(defaults.boolValue(QStringLiteral("Flag")));
    defaults.registerDefaults({{QStringLiteral("Flag"), true}});
    EXPECT_TRUE(defaults.boolValue(QStringLiteral("Flag")));
}

TEST(UserDefaults, SharedObjectsPerDomainAndTheStandardDomain)
{
    TempHome home;
    UserDefaults& suite = UserDefaults::suite(kDomain);
    // Addresses are compared, not contents: asking twice must give one and the same object, so
    // that its observers and registered defaults are shared.
    EXPECT_EQ(&UserDefaults::suite(kDomain), &suite);
    EXPECT_NE(&UserDefaults::suite(QStringLiteral("com.example.Other")), &suite);

    {
        // The standard domain follows the identity's first field. The braces end the override
        // before the next one begins.
        IdentityOverride identity({QStringLiteral("com.example.App"), QStringLiteral("App"), {}, {}});
        EXPECT_EQ(UserDefaults::standard().domain(), QStringLiteral("com.example.App"));
        EXPECT_EQ(&UserDefaults::standard(), &UserDefaults::suite(QStringLiteral("com.example.App")));
    }
    {
        // With the first field unset, the second one names the domain.
        IdentityOverride identity({QString(), QStringLiteral("orvane-tool"), {}, {}});
        EXPECT_EQ(UserDefaults::standard().domain(), QStringLiteral("orvane-tool"));
    }

    // After a reset the domain gets a fresh object; one still held keeps working.
    suite.setValue(QStringLiteral("Key"), 1);
    // The reference taken earlier is used again below, so a reset has to leave old objects alive
    // while suite() hands out a new one.
    UserDefaults::resetForTesting();
    UserDefaults& again = UserDefaults::suite(kDomain);
    EXPECT_NE(&again, &suite);
    // The new object was never given this value, so it can only come from the file.
    EXPECT_EQ(again.value(QStringLiteral("Key")).toInt(), 1);
    EXPECT_EQ(suite.value(QStringLiteral("Key")).toInt(), 1);
}
