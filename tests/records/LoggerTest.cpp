/*
 * Checks where the log lies, the exact bytes of its lines, its rotation, what happens when it
 * cannot be written, and appends from two processes at once. LoggerTest gives the logger a
 * temporary home and a fixed identity and puts the old identity back afterwards. Tests call
 * Logger::flush() before they read the file, so that pending lines are in it. The last test starts
 * two children that run LoggerChild.DISABLED_appendLines against the same file and then reads what
 * both wrote.
 */
#include "records/Logger.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/core/PlatformLog.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/support/ChildTest.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <sys/stat.h>

namespace {

using testing_support::readFile;
using testing_support::writeFile;

// The stamp is 23 characters long: 10 for the date, a blank and 12 for the time. The tests below
// use that number to cut it off.
const QRegularExpression stampPattern(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3})"));

class LoggerTest : public ::testing::Test {
protected:
    // In a POSIX zone text the sign is reversed: IST-5:30 lies five and a half hours east of UTC.
    void SetUp() override
    {
        // A zone away from UTC, so a line stamped in the wrong zone shows.
        m_home.setEnv("TZ", QStringLiteral("IST-5:30"));
        // The identity belongs to the whole process, so it is kept for TearDown to restore for
        // other tests.
        m_saved = BundleInfo::current();
        BundleInfo::setCurrent({ QStringLiteral("com.vostral.Orvane"), QStringLiteral("Orvane"), {}, {} });
    }
    void TearDown() override
    {
        // Pending lines are written while the temporary home and this test's identity are still in
        // place.
        Logger::flush();
        BundleInfo::setCurrent(m_saved);
    }
    QString logFile() const { return m_home.path() + QStringLiteral("/state/Orvane/Orvane.log"); }
    QString oldLogFile() const { return m_home.path() + QStringLiteral("/state/Orvane/Orvane.old.log"); }

    TempHome m_home;
    BundleInfo::Identity m_saved;
};

TEST_F(LoggerTest, logFileIsInTheStateFolderOfTheCurrentHome)
{
    EXPECT_EQ(Logger::logFileURL(), logFile());
}

TEST_F(LoggerTest, linesHaveTheExactFormat)
{
    // A message and the bytes expected after the stamp; error chooses between Logger::error() and
    // Logger::write().
    struct Case {
        const char* what;
        bool error;
        QString message;
        QByteArray afterStamp;
    };
    // The message is trimmed at both ends, each inner line break is followed by four blanks, and
    // one line break closes the entry. So "a\n\nb" becomes "a", a line of four blanks, and "b"
    // behind four blanks. A message of blanks alone still gives a line.
    const std::vector<Case> cases = {
        { "error with blanks and a continuation", true, QStringLiteral("  failed\nsecond line\n"),
            " [ERROR] Orvane: failed\n    second line\n" },
        { "empty inner line", false, QStringLiteral("a\n\nb"), " [INFO] Orvane: a\n    \n    b\n" },
        { "tabs and CRLF trimmed at the ends only", false, QStringLiteral("\t x\ty \r\n"), " [INFO] Orvane: x\ty\n" },
        { "inner CRLF keeps its CR", false, QStringLiteral("a\r\nb"), " [INFO] Orvane: a\r\n    b\n" },
        { "nothing but blanks", false, QStringLiteral(" \n "), " [INFO] Orvane: \n" },
        { "non-ASCII as UTF-8", false, QStringLiteral("Größe ✓"),
            " [INFO] Orvane: Gr\xc3\xb6\xc3\x9f"
            "e \xe2\x9c\x93\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves only this case's entry in the file read below.
        QFile::remove(logFile());
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        if (c.error)
            Logger::error(c.message, QStringLiteral("linesHaveTheExactFormat()"), 1);
        else
            Logger::write(QStringLiteral("INFO"), c.message);
        // Taken before flush(), so a stamp made only when the line reaches the file could fall
        // outside the range.
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        Logger::flush();

        const QByteArray line = readFile(logFile());
        const auto match = stampPattern.match(QString::fromUtf8(line));
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        // The stamp is plain ASCII, so 23 characters are also 23 bytes, even where the message is
        // not ASCII.
        EXPECT_EQ(line.mid(23), c.afterStamp);
        // The stamp is local time of the call.
        const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        // fromString() reads the text as local time, so a stamp made in UTC would appear five and
        // a half hours too early and fail here.
        EXPECT_GE(stamp.toMSecsSinceEpoch(), before);
        EXPECT_LE(stamp.toMSecsSinceEpoch(), after);
    }
}

TEST_F(LoggerTest, errorPrintsOperationAndLineToStandardOutputAndOnlyTheMessageToTheFile)
{
    ::testing::internal::CaptureStdout();
    Logger::error(QStringLiteral("  failed\nsecond line\n"), QStringLiteral("writeEngines(_:dataPath:)"), 212);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Standard output gets the message untrimmed: one separating blank and its own two make three,
    // and its own line break is followed by the closing one. The capture ended before flush(), so
    // error() has to print during the call.
    EXPECT_EQ(printed, "[ERROR] writeEngines(_:dataPath:):212   failed\nsecond line\n\n");
    Logger::flush();
    EXPECT_EQ(readFile(logFile()).mid(23), QByteArray(" [ERROR] Orvane: failed\n    second line\n"));
}

TEST_F(LoggerTest, rotatesOnlyAFileLargerThanTheLimitBeforeTheNextLine)
{
    struct Case {
        qint64 size;
        bool rotatesAtFirstLine;
    };
    // The limit is 1,000,000 bytes and only a larger file is moved, so these two sizes lie on
    // either side of it.
    for (const Case c : { Case { 1'000'000, false }, Case { 1'000'001, true } }) {
        SCOPED_TRACE(c.size);
        QDir().mkpath(QFileInfo(logFile()).absolutePath());
        // The closing line break is the last of the size bytes, so the file has exactly the size
        // under test.
        const QByteArray original = QByteArray(c.size - 1, 'x') + '\n';
        writeFile(logFile(), original);
        // An old log already exists, so rotation has to replace it.
        writeFile(oldLogFile(), "older generation\n");

        Logger::write(QStringLiteral("INFO"), QStringLiteral("first"));
        Logger::flush();
        const QByteArray first = readFile(logFile());
        if (c.rotatesAtFirstLine) {
            EXPECT_EQ(readFile(oldLogFile()), original);
            EXPECT_TRUE(first.endsWith(" [INFO] Orvane: first\n"));
            // After the stamp come 22 bytes: " [INFO] Orvane: " takes 16, "first" 5 and the line
            // break 1. Nothing of the former file may be left.
            EXPECT_EQ(first.size(), 23 + 22);
        } else {
            // The line that takes the file past the limit is still appended to it ...
            EXPECT_EQ(readFile(oldLogFile()), QByteArray("older generation\n"));
            EXPECT_TRUE(first.startsWith(original));
            EXPECT_TRUE(first.endsWith(" [INFO] Orvane: first\n"));
            // ... and the next one moves it aside first.
            Logger::write(QStringLiteral("INFO"), QStringLiteral("second"));
            Logger::flush();
            // The first line brought the file to 1,000,045 bytes, so the second call moves it
            // whole, that line included.
            EXPECT_EQ(readFile(oldLogFile()), first);
            EXPECT_TRUE(readFile(logFile()).endsWith(" [INFO] Orvane: second\n"));
            // "second" is one letter longer than "first", which gives 23 bytes after the stamp.
            EXPECT_EQ(readFile(logFile()).size(), 23 + 23);
        }
        // The next size has to start without either file.
        QFile::remove(logFile());
        QFile::remove(oldLogFile());
    }
}

TEST_F(LoggerTest, unwritableLogFolderLeavesOnlyTheStandardOutputLine)
{
    // block makes the log folder unusable in one particular way; needsNonRoot marks a way that
    // does not hold for root.
    struct Case {
        const char* what;
        std::function<void(const QString& folder)> block;
        bool needsNonRoot;
    };
    const std::vector<Case> cases = {
        { "a plain file where the folder belongs", [](const QString& folder) { writeFile(folder, "not a folder"); },
            false },
        { "a folder without write permission",
            [](const QString& folder) {
                // The folder is created first and then limited to reading and entering, so no log
                // file can be created in it.
                QDir().mkpath(folder);
                ::chmod(QFile::encodeName(folder).constData(), 0500);
            },
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsNonRoot && testing_support::isRoot())
            continue; // root writes anywhere; the plain-file case covers it
        const QString folder = m_home.path() + QStringLiteral("/state/Orvane");
        c.block(folder);

        ::testing::internal::CaptureStdout();
        Logger::error(QStringLiteral("disk trouble"), QStringLiteral("save()"), 9);
        Logger::write(QStringLiteral("INFO"), QStringLiteral("more"));
        Logger::flush();
        // Only error() prints. The INFO line adds nothing here, and the failed file writes must
        // not be reported here either.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERROR] save():9 disk trouble\n");

        // Searches the whole home, so a log written to some other folder would be found too.
        QDirIterator it(m_home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString found = it.next();
            EXPECT_FALSE(found.endsWith(QStringLiteral(".log"))) << found.toStdString();
        }
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        // With the permissions restored, one of these two calls fits each case: the first removes
        // a plain file, the second a folder.
        QFile::remove(folder);
        QDir(folder).removeRecursively();
    }
}

TEST_F(LoggerTest, platformErrorsReachTheLog)
{
    Logger::installAsPlatformSink();
    ::testing::internal::CaptureStdout();
    {
        SerialQueue queue(QStringLiteral("test.failing"));
        // The queue has to catch the exception and report it under its own name, which the
        // expected text shows as dispatch(test.failing).
        queue.async([] { throw std::runtime_error("work item broke"); });
    } // the queue finishes its item before it goes
    // The queue is gone by now, so its error has already been handed to the logger and flush()
    // covers it.
    Logger::flush();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The sink serves the whole process, so it is cleared before later tests run.
    PlatformLog::setSink({});
    // A platform error has no line number after the operation. Unlike with Logger::error(), the
    // operation also goes into the file.
    EXPECT_EQ(printed, "[ERROR] dispatch(test.failing) work item broke\n");
    EXPECT_EQ(readFile(logFile()).mid(23), QByteArray(" [ERROR] Orvane: dispatch(test.failing): work item broke\n"));
}

// Runs inside a child process started by twoProcessesAppendingAtOnceLoseNoLine.
TEST(LoggerChild, DISABLED_appendLines)
{
    // Without the guard variable there is no tag and no barrier folder to work with.
    if (!child_test::isChild(QStringLiteral("LoggerChild.DISABLED_appendLines")))
        GTEST_SKIP() << "runs only as the child of LoggerTest.twoProcessesAppendingAtOnceLoseNoLine";
    const QString tag = qEnvironmentVariable("ORVANE_TEST_TAG");
    const QString barrier = qEnvironmentVariable("ORVANE_TEST_BARRIER");
    BundleInfo::setCurrent({ QStringLiteral("com.vostral.Orvane"), QStringLiteral("child-") + tag, {}, {} });

    // Both children start appending together, so their appends really overlap.
    writeFile(barrier + QStringLiteral("/ready-") + tag, "1");
    // Shorter than the 120 seconds child_test::run() allows, so a missing partner is reported by
    // the message below and not by a killed child.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each child adds one file named after its tag, so two files mean that both have arrived.
    while (QDir(barrier).entryList(QDir::Files).size() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other child never started";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 1000; ++i)
        Logger::write(QStringLiteral("INFO"), QStringLiteral("line %1").arg(i));
    // The parent reads the file after this process has ended, so pending lines must be written
    // now.
    Logger::flush();
}

TEST_F(LoggerTest, twoProcessesAppendingAtOnceLoseNoLine)
{
    const QString barrier = m_home.path() + QStringLiteral("/barrier");
    QDir().mkpath(barrier);
    // Each thread fills its own element, and the results are read only after both joins, so no
    // lock is needed.
    ProcessRunner::Outcome outcomes[2];
    std::thread children[2];
    const QString tags[2] = { QStringLiteral("a"), QStringLiteral("b") };
    for (int n = 0; n < 2; ++n) {
        // n is copied because the loop goes on changing it. The rest is taken by reference and
        // lives until the threads are joined.
        children[n] = std::thread([&, n] {
            outcomes[n] = child_test::run(QStringLiteral("LoggerChild.DISABLED_appendLines"),
                { { QStringLiteral("ORVANE_TEST_TAG"), tags[n] }, { QStringLiteral("ORVANE_TEST_BARRIER"), barrier } });
        });
    }
    // Both threads are joined before the first ASSERT: leaving the test with a joinable thread
    // would terminate the program.
    for (auto& t : children)
        t.join();
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.exitedNormally()) << o.standardOutput.toStdString();
        ASSERT_EQ(o.exitStatus, 0) << o.standardOutput.toStdString();
        // A skipped test also exits with 0, so the count of passed tests is what shows that the
        // child did its work.
        ASSERT_TRUE(o.standardOutput.contains("[  PASSED  ] 1 test")) << o.standardOutput.toStdString();
    }

    // Anchored at both ends, so two lines run together or cut short do not match.
    const QRegularExpression linePattern(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[INFO\\] child-([ab]): line (\\d+)$"));
    // At most 2000 lines of 49 bytes make 98,000 bytes, far below the rotation limit, so all of
    // them are in this one file.
    QList<QByteArray> lines = readFile(logFile()).split('\n');
    // Splitting after the final line break leaves an empty last element; anything else would be an
    // unfinished line.
    ASSERT_EQ(lines.takeLast(), QByteArray());
    // The number expected next from each child. The order a 0, b 0, a 1 passes, while a 0 followed
    // by a 2 fails.
    QMap<QString, int> next { { QStringLiteral("a"), 0 }, { QStringLiteral("b"), 0 } };
    for (const QByteArray& line : lines) {
        const auto m = linePattern.match(QString::fromUtf8(line));
        ASSERT_TRUE(m.hasMatch()) << "damaged line: " << line.toStdString();
        // Each process's lines arrive in the order of its calls, none missing.
        ASSERT_EQ(m.captured(2).toInt(), next[m.captured(1)]) << line.toStdString();
        ++next[m.captured(1)];
    }
    // The loop notices gaps but not lines missing at the end. Numbers 0 to 999 leave each counter
    // at 1000.
    EXPECT_EQ(next.value(QStringLiteral("a")), 1000);
    EXPECT_EQ(next.value(QStringLiteral("b")), 1000);
}

} // namespace
