#include "platform/fs/FileSystem.h"
#include "platform/paths/Paths.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using testing_support::isRoot;
using testing_support::readFile;
using testing_support::writeFile;

using testing_support::permissionsOf;

namespace {


QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

TEST(FileSystem, AtomicWriteReplacesTheFileWithTheGivenMode)
{
    TempHome home;
    const QString folder = home.file(QStringLiteral("files"));
    ASSERT_TRUE(FileSystem::ensureDirectory(folder).ok());
    const QString target = folder + QStringLiteral("/secret.plist");
    const mode_t mask = currentUmask();

    const struct {
        int mode;
        QByteArray data;
    } cases[] = {
        {0644, QByteArray("first version, readable by others")},
        {0600, QByteArray("second version holds a secret")},
        {0600, QByteArray()},
        {0640, QByteArray(3 * 1024 * 1024, 'x')},  // larger than one write of a pipe or a page
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(FileSystem::atomicWrite(target, c.data, c.mode).ok());
        EXPECT_EQ(readFile(target), c.data);
        EXPECT_EQ(permissionsOf(target), static_cast<mode_t>(c.mode) & ~mask) << std::oct << c.mode;
        EXPECT_EQ(entriesOf(folder), QStringList{QStringLiteral("secret.plist")});
    }
}

TEST(FileSystem, FailedAtomicWriteLeavesNothingBehind)
{
    TempHome home;
    const QString folder = home.file(QStringLiteral("files"));
    ASSERT_TRUE(FileSystem::ensureDirectory(folder).ok());
    const QString readOnly = home.file(QStringLiteral("read-only"));
    ASSERT_TRUE(FileSystem::ensureDirectory(readOnly, 0500).ok());
    ASSERT_TRUE(FileSystem::ensureDirectory(folder + QStringLiteral("/a-folder")).ok());

    const struct {
        const char* name;
        QString target;
        QString folderToCheck;
        bool needsUnprivileged;
    } cases[] = {
        {"missing folder", home.file(QStringLiteral("missing/target")), home.path(), false},
        {"target is a folder", folder + QStringLiteral("/a-folder"), folder, false},
        {"read-only folder", readOnly + QStringLiteral("/target"), readOnly, true},
    };
    for (const auto& c : cases) {
        if (c.needsUnprivileged && isRoot())
            continue;  // root writes into read-only folders
        const QStringList before = entriesOf(c.folderToCheck);
        auto written = FileSystem::atomicWrite(c.target, "data", 0600);
        ASSERT_FALSE(written.ok()) << c.name;
        EXPECT_NE(written.error().code, 0) << c.name;
        EXPECT_TRUE(written.error().operation.contains(c.target)) << c.name;
        EXPECT_EQ(entriesOf(c.folderToCheck), before) << c.name;
    }
    EXPECT_TRUE(FileSystem::isDirectory(folder + QStringLiteral("/a-folder")));
}

TEST(FileSystem, EnsureDirectoryCreatesParentsAndRefusesAFileInTheWay)
{
    TempHome home;
    const QString deep = home.file(QStringLiteral("a/b/c"));
    ASSERT_TRUE(FileSystem::ensureDirectory(deep, 0700).ok());
    EXPECT_TRUE(FileSystem::isDirectory(deep));
    EXPECT_EQ(permissionsOf(deep), 0700u);
    EXPECT_TRUE(FileSystem::ensureDirectory(deep, 0700).ok());  // already there

    const QString file = home.file(QStringLiteral("a/plain"));
    writeFile(file, "keep me");
    const struct {
        const char* name;
        QString path;
    } blocked[] = {
        {"file at the path", file},
        {"file in the parents", file + QStringLiteral("/below")},
    };
    for (const auto& c : blocked) {
        EXPECT_FALSE(FileSystem::ensureDirectory(c.path).ok()) << c.name;
        EXPECT_EQ(readFile(file), QByteArray("keep me")) << c.name;
    }
}

TEST(FileSystem, ExistenceAndFolderChecksDoNotFollowTheLastLink)
{
    TempHome home;
    const QString folder = home.file(QStringLiteral("folder"));
    const QString file = home.file(QStringLiteral("file"));
    ASSERT_TRUE(FileSystem::ensureDirectory(folder).ok());
    writeFile(file, "contents");
    ASSERT_TRUE(QFile::link(folder, home.file(QStringLiteral("link-to-folder"))));
    ASSERT_TRUE(QFile::link(home.file(QStringLiteral("nowhere")), home.file(QStringLiteral("dangling"))));

    const struct {
        const char* name;
        bool exists;
        bool isDirectory;
    } cases[] = {
        {"folder", true, true},
        {"file", true, false},
        {"link-to-folder", true, false},
        {"dangling", true, false},
        {"nowhere", false, false},
    };
    for (const auto& c : cases) {
        const QString path = home.file(QString::fromLatin1(c.name));
        EXPECT_EQ(FileSystem::exists(path), c.exists) << c.name;
        EXPECT_EQ(FileSystem::isDirectory(path), c.isDirectory) << c.name;
    }

    auto contents = FileSystem::readAll(file);
    ASSERT_TRUE(contents.ok());
    EXPECT_EQ(contents.value(), QByteArray("contents"));
    auto missing = FileSystem::readAll(home.file(QStringLiteral("nowhere")));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(FileSystem, MoveToTrashRenamesIntoTheUsersTrash)
{
    TempHome home;
    const QString trashFiles = Paths::dataHome() + QStringLiteral("/Trash/files");
    const QString work = home.file(QStringLiteral("work"));
    ASSERT_TRUE(FileSystem::ensureDirectory(work + QStringLiteral("/Data/base")).ok());
    writeFile(work + QStringLiteral("/Data/base/PG_VERSION"), "15\n");
    writeFile(work + QStringLiteral("/report.txt"), "first");

    auto folder = FileSystem::moveToTrash(work + QStringLiteral("/Data"));
    ASSERT_TRUE(folder.ok()) << folder.error().message().toStdString();
    EXPECT_EQ(QFileInfo(folder.value()).absolutePath(), trashFiles);
    EXPECT_FALSE(FileSystem::exists(work + QStringLiteral("/Data")));
    EXPECT_EQ(readFile(folder.value() + QStringLiteral("/base/PG_VERSION")), QByteArray("15\n"));

    // Two items of one name both survive in the trash.
    auto first = FileSystem::moveToTrash(work + QStringLiteral("/report.txt"));
    writeFile(work + QStringLiteral("/report.txt"), "second");
    auto second = FileSystem::moveToTrash(work + QStringLiteral("/report.txt"));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first.value(), second.value());
    EXPECT_EQ(QFileInfo(second.value()).absolutePath(), trashFiles);
    EXPECT_EQ(readFile(first.value()), QByteArray("first"));
    EXPECT_EQ(readFile(second.value()), QByteArray("second"));
    EXPECT_TRUE(QFile::exists(Paths::dataHome() + QStringLiteral("/Trash/info/") + QFileInfo(second.value()).fileName()
                              + QStringLiteral(".trashinfo")));

    // The record names where the item came from, so that it can be put back.
    const QByteArray info = readFile(Paths::dataHome() + QStringLiteral("/Trash/info/")
                                     + QFileInfo(second.value()).fileName() + QStringLiteral(".trashinfo"));
    EXPECT_TRUE(info.startsWith("[Trash Info]\nPath=" + QFile::encodeName(work) + "/report.txt\nDeletionDate="))
        << info.toStdString();
    auto missing = FileSystem::moveToTrash(work + QStringLiteral("/report.txt"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
}

// An item that cannot be renamed away stays where it is, and the trash keeps no record of it.
TEST(FileSystem, MoveToTrashThatCannotRenameLeavesNoRecord)
{
    if (isRoot())
        GTEST_SKIP() << "root renames out of read-only folders; the unprivileged run covers this";
    TempHome home;
    const QString locked = home.file(QStringLiteral("locked"));
    writeFile(locked + QStringLiteral("/dump.rdb"), "d");
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    auto moved = FileSystem::moveToTrash(locked + QStringLiteral("/dump.rdb"));
    ::chmod(QFile::encodeName(locked).constData(), 0755);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().code, EACCES);
    EXPECT_EQ(readFile(locked + QStringLiteral("/dump.rdb")), QByteArray("d"));
    EXPECT_TRUE(QDir(Paths::dataHome() + QStringLiteral("/Trash/info")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}
