/*
 * Exercises SystemService through its static calls: version checks, folder handling, running
 * commands, decoding fixed buffers and posting a notification. Most tests walk a table of cases
 * and put the row's name in SCOPED_TRACE, so a failure tells which row broke. Tests that need
 * files or environment settings create a TempHome first and build their paths below it before
 * making the call. Many rows hold odd input, and their expected values fix what callers get for
 * it.
 */
#include "control/SystemService.h"

#include "platform/notify/NotificationCenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using testing_support::readFile;
using testing_support::writeFile;

TEST(SystemService, isOSAtLeastAgainstTheSystemVersion)
{
    struct Case {
        const char* system;
        const char* wanted;
        bool expected;
    };
    // A wanted part that is not a number falls back by itself, the major to 10 and the minor to
    // 11. So "13. 9" asks for 13.11, which 13.10 misses, and "x.y" asks for 10.11, which 10.10.9
    // misses. A negative major is still a number: 9.0 meets "-1.5", though it would miss the
    // fallback major of 10.
    const std::vector<Case> cases = {
        { "13.0", "10.15", true },
        { "13.0", "13.0", true },
        { "13", "13.0", true },
        { "13.0", "13.1", false },
        { "13.0", "14.0", false },
        { "10.15", "10.15.3", true }, // further parts ignored
        { "13.0", "13", true }, // no dot: always met
        { "1.0", "", true },
        { "10.11", "x.y", true }, // not numbers: asks for 10.11
        { "10.10.9", "x.y", false },
        { "13.10", "13. 9", false }, // " 9" is not a number: 13.11
        { "13.10", "+13.-1", true },
        { "9.0", "-1.5", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.system) + " wanted " + c.wanted);
        TempHome home;
        // Set before the call, so the answer depends on the row and not on the machine running the
        // test.
        home.setEnv("ORVANE_SYSTEM_VERSION", QString::fromLatin1(c.system));
        EXPECT_EQ(SystemService::isOSAtLeast(QString::fromLatin1(c.wanted)), c.expected);
    }
}

TEST(SystemService, appSupportURLCreatesTheFolderItAnswers)
{
    struct Case {
        const char* what;
        QString subfolder;
        // Puts on disk what the call is to find; it gets the path of the product folder, which
        // does not exist yet.
        std::function<void(const QString& product)> before;
        QString keptFile; // a file below the folder that must survive, if any
    };
    const std::vector<Case> cases = {
        { "product folder", QString(), [](const QString&) {}, QString() },
        { "Operations replaces a plain file", QStringLiteral("Operations"),
            [](const QString& product) {
                QDir().mkpath(product);
                writeFile(product + QStringLiteral("/Operations"), "stray");
            },
            QString() },
        { "a name with a blank", QStringLiteral("Redis attempts"), [](const QString&) {}, QString() },
        { "an existing folder keeps its content", QStringLiteral("Data"),
            [](const QString& product) {
                QDir().mkpath(product + QStringLiteral("/Data"));
                writeFile(product + QStringLiteral("/Data/DBEngines.plist"), "list");
            },
            QStringLiteral("DBEngines.plist") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const QString product = home.path() + QStringLiteral("/data/com.vostral.Orvane");
        c.before(product);
        const auto url = SystemService::appSupportURL(c.subfolder);
        // Without a subfolder the answer is the product folder itself, with no slash at its end.
        const QString expected = c.subfolder.isEmpty() ? product : product + QLatin1Char('/') + c.subfolder;
        ASSERT_EQ(url, std::optional<QString>(expected));
        EXPECT_TRUE(QFileInfo(expected).isDir());
        if (!c.keptFile.isEmpty()) {
            // The text was written by the row's own setup, so finding it again shows that an
            // existing folder is left alone, unlike the plain file in the "Operations" row, which
            // gives way to a folder.
            EXPECT_EQ(readFile(expected + QLatin1Char('/') + c.keptFile), QByteArray("list"));
        }
    }
}

TEST(SystemService, appSupportURLAnswersAFolderItCouldNotCreate)
{
    TempHome home;
    // A plain file in place of the data home makes every mkdir below it fail, even for root, which
    // permission bits would not achieve.
    const QString blocked = home.path() + QStringLiteral("/blocked");
    writeFile(blocked, "a file where the data folder should be");
    home.setEnv("XDG_DATA_HOME", blocked);
    ::testing::internal::CaptureStdout();
    // Captured around this single call, so the text checked below was printed by it. The path is
    // answered although no folder stands there; callers can't take an answer as proof that the
    // folder exists.
    const auto url = SystemService::appSupportURL(QStringLiteral("Tmp"));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(url, std::optional<QString>(blocked + QStringLiteral("/com.vostral.Orvane/Tmp")));
    EXPECT_FALSE(printed.empty());
    EXPECT_EQ(readFile(blocked), QByteArray("a file where the data folder should be"));
}

TEST(SystemService, folderIsEmpty)
{
    TempHome home;
    const QString base = home.path() + QStringLiteral("/f");
    struct Case {
        const char* what;
        // Builds the item and returns its path. It runs inside the loop, so the "missing" row is
        // checked before the other rows create the base folder.
        std::function<QString()> make;
        bool expected;
    };
    // Rows share one home, so each uses its own name below the base. A hidden file or a sub-folder
    // counts as content, while a missing path and a plain file both answer true, as neither has
    // entries to list.
    const std::vector<Case> cases = {
        { "missing", [&] { return base + QStringLiteral("/missing"); }, true },
        { "empty folder",
            [&] {
                QDir().mkpath(base + QStringLiteral("/empty"));
                return base + QStringLiteral("/empty");
            },
            true },
        { "only a hidden file",
            [&] {
                QDir().mkpath(base + QStringLiteral("/hidden"));
                writeFile(base + QStringLiteral("/hidden/.DS_Store"), "");
                return base + QStringLiteral("/hidden");
            },
            false },
        { "only a sub-folder",
            [&] {
                QDir().mkpath(base + QStringLiteral("/sub/inner"));
                return base + QStringLiteral("/sub");
            },
            false },
        { "a plain file",
            [&] {
                QDir().mkpath(base);
                writeFile(base + QStringLiteral("/file"), "x");
                return base + QStringLiteral("/file");
            },
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SystemService::folderIsEmpty(c.make()), c.expected);
    }
}

TEST(SystemService, ensureDirectoryAndRemoveItemIfPresent)
{
    TempHome home;
    const QString base = home.path() + QStringLiteral("/items");
    QDir().mkpath(base + QStringLiteral("/target"));
    writeFile(base + QStringLiteral("/target/inside"), "kept");
    // The link text is relative and resolves against the folder holding the link, so it points at
    // the sibling "target".
    ASSERT_EQ(::symlink("target", QFile::encodeName(base + QStringLiteral("/link")).constData()), 0);
    writeFile(base + QStringLiteral("/plain"), "replaced");

    // Three starting points: nothing there, where the missing parent is made too; a plain file,
    // which is replaced by a folder; and a link to a folder, which stays a link.
    SystemService::ensureDirectory(base + QStringLiteral("/new/deeper"));
    SystemService::ensureDirectory(base + QStringLiteral("/plain"));
    SystemService::ensureDirectory(base + QStringLiteral("/link")); // a link to a folder counts as one
    EXPECT_TRUE(QFileInfo(base + QStringLiteral("/new/deeper")).isDir());
    EXPECT_TRUE(QFileInfo(base + QStringLiteral("/plain")).isDir());
    EXPECT_TRUE(QFileInfo(base + QStringLiteral("/link")).isSymLink());
    EXPECT_EQ(readFile(base + QStringLiteral("/target/inside")), QByteArray("kept"));

    // Removing the link removes the link, never what it points at.
    SystemService::removeItemIfPresent(base + QStringLiteral("/link"));
    // exists() follows links and is also false for a dangling one. It proves that the link is gone
    // because the target still stands, as the next check shows.
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/link")));
    EXPECT_EQ(readFile(base + QStringLiteral("/target/inside")), QByteArray("kept"));
    // The folder still holds a file here, so the removal has to work on a folder with content.
    SystemService::removeItemIfPresent(base + QStringLiteral("/target"));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/target")));
    // An absent path is a valid argument: the call just returns.
    SystemService::removeItemIfPresent(base + QStringLiteral("/never-there"));
}

TEST(SystemService, runCommandAnswersTrimmedStrictUtf8Output)
{
    struct Case {
        const char* what;
        QString program;
        QStringList arguments;
        // An empty string means that the command ran and printed nothing; nullopt means that it
        // could not be run or that its output was not valid UTF-8.
        std::optional<QString> expected;
    };
    const QString sh = QStringLiteral("/bin/sh");
    // Only line breaks are cut from the ends, so "\r\n\n word \n" becomes " word " with its
    // blanks. The doubled backslashes reach the shell's printf as escapes: \303\251 is the
    // two-byte form of é, and \377 is a byte that UTF-8 never contains.
    const std::vector<Case> cases = {
        { "word and two line breaks", QStringLiteral("/usr/bin/printf"), { QStringLiteral("word\n\n") },
            QStringLiteral("word") },
        { "line breaks at both ends, blanks kept", sh,
            { QStringLiteral("-c"), QStringLiteral("printf '\\r\\n\\n word \\n'") }, QStringLiteral(" word ") },
        { "inner line breaks kept", sh, { QStringLiteral("-c"), QStringLiteral("printf 'a\\r\\nb\\r\\n'") },
            QStringLiteral("a\r\nb") },
        { "UTF-8 text", sh, { QStringLiteral("-c"), QStringLiteral("printf '\\303\\251t\\303\\251\\n'") },
            QStringLiteral("été") },
        { "exit status ignored", sh, { QStringLiteral("-c"), QStringLiteral("printf out; exit 3") },
            QStringLiteral("out") },
        { "no output", sh, { QStringLiteral("-c"), QStringLiteral("true") }, QString() },
        { "invalid UTF-8", sh, { QStringLiteral("-c"), QStringLiteral("printf 'ok\\377\\n'") }, std::nullopt },
        { "missing program", QStringLiteral("/nonexistent/program"), {}, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SystemService::runCommand(c.program, c.arguments), c.expected);
    }
}

// Linux lists children per thread, under the thread that created them, so the files of all tasks
// are joined. The pids are separated by blanks, and skipping empty parts keeps a trailing blank
// from counting as a child.
QStringList childrenOfThisProcess()
{
    QStringList out;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray children = readFile(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/children"));
        out += QString::fromLatin1(children).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    return out;
}

TEST(SystemService, runCommandReapsItsChildAndPassesNoOtherDescriptor)
{
    // A descriptor this process leaves inheritable must not reach the command.
    const int fd = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which a command may have open for its own use; only
    // from 3 up does "open" mean an inherited descriptor.
    ASSERT_GE(fd, 3);
    const auto seen = SystemService::runCommand(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"),
            QStringLiteral("if [ -e /proc/self/fd/%1 ]; then echo open; else echo closed; fi").arg(fd) });
    ::close(fd);
    EXPECT_EQ(seen, std::optional<QString>(QStringLiteral("closed")));

    // Repeated so that children left behind would add up in the list checked below.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(SystemService::runCommand(QStringLiteral("/bin/true"), {}).has_value());
    // A child that was not waited for would stay listed here as a zombie.
    EXPECT_EQ(childrenOfThisProcess(), QStringList());
}

TEST(SystemService, cStringOfAFixedBuffer)
{
    struct Case {
        const char* what;
        QByteArray buffer;
        QString expected;
    };
    // Replacing six bytes by six keeps the length at 256, so 250 NULs follow the name.
    QByteArray machine(256, '\0');
    machine.replace(0, 6, "x86_64");
    // NULs are cut from the end only: the five bytes a, NUL, b, NUL, NUL give three characters.
    // Lengths are passed explicitly where a NUL matters, as a C string would end at the first one.
    // Each byte becomes one character, so \xe9 reads as é.
    const std::vector<Case> cases = {
        { "machine name in 256 bytes", machine, QStringLiteral("x86_64") },
        { "only NULs", QByteArray(256, '\0'), QString() },
        { "empty range", QByteArray(), QString() },
        { "inner NUL kept", QByteArray("a\0b\0\0", 5), QString::fromLatin1("a\0b", 3) },
        { "no NUL at all", QByteArray("aarch64"), QStringLiteral("aarch64") },
        { "Latin-1 bytes", QByteArray("\xe9t\xe9\0", 4), QStringLiteral("été") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SystemService::cString(c.buffer.constData(), c.buffer.constData() + c.buffer.size()), c.expected);
    }
}

TEST(SystemService, postUpdateEngineDeliversOnTheCallingThreadBeforeReturning)
{
    for (const bool onOtherThread : { false, true }) {
        SCOPED_TRACE(onOtherThread ? "other thread" : "main thread");
        std::vector<std::pair<std::thread::id, Notification>> seen;
        const auto token = NotificationCenter::defaultCenter().addObserver(QStringLiteral("UpdateEngine"),
            [&](const Notification& n) { seen.emplace_back(std::this_thread::get_id(), n); });
        std::thread::id poster;
        // Taken on the posting thread right after the call; a delivery queued for later would
        // leave it at 0.
        size_t seenWhenReturned = 0;
        auto post = [&] {
            poster = std::this_thread::get_id();
            SystemService::postUpdateEngine();
            seenWhenReturned = seen.size();
        };
        if (onOtherThread)
            std::thread(post).join();
        else
            post();
        // Done before the assertions, because a failing ASSERT returns at once and the observer
        // writes to the local "seen" by reference.
        NotificationCenter::defaultCenter().removeObserver(token);
        ASSERT_EQ(seenWhenReturned, 1u);
        EXPECT_EQ(seen.front().first, poster);
        EXPECT_FALSE(seen.front().second.object.isValid());
        EXPECT_TRUE(seen.front().second.userInfo.isEmpty());
    }
}

} // namespace
