/*
 * Checks the decisions made while a server starts: which port texts count, whether the start's own
 * log output blames a taken port, how program output is shortened, and what may serve as a data
 * folder. The first three tests are tables over single functions, with one temporary file for the
 * log. The last puts files and links where a data folder belongs, calls recordAttempt and then
 * prepareDataFolder, and reads the reason back through lastFailure.
 */
#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "records/EngineModel.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using testing_support::readFile;
using testing_support::writeFile;

TEST(StartFlow, portTexts)
{
    struct Case {
        const char* text;
        std::optional<int> expected;
    };
    // A leading plus is accepted, but spaces, a bare sign and stray letters are not, and the range
    // is 1 to 65535. 99999999999 doesn't fit an int and is refused rather than wrapped round.
    const std::vector<Case> cases = {
        {"5432", 5432}, {"+5432", 5432}, {"1", 1},           {"65535", 65535},      {"0", std::nullopt},
        {"65536", std::nullopt}, {"", std::nullopt}, {"5432 ", std::nullopt}, {" 5432", std::nullopt},
        {"abc", std::nullopt},   {"-5", std::nullopt}, {"+", std::nullopt},   {"99999999999", std::nullopt},
        {"54x2", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SystemService::parsePort(QString::fromLatin1(c.text)), c.expected);
    }
}

// Only what the start wrote counts, and of that at most the last 64 KiB: an old log full of the phrase does
// not make a new failure a port conflict.
TEST(StartFlow, startupLogWindow)
{
    TempHome home;
    const QString log = home.file(QStringLiteral("mongod.log"));
    // The line has 23 bytes with its line feed, so 455,902 copies make 10,485,746 bytes, just
    // under 10 MiB.
    const QByteArray old = QByteArray("Address already in use\n").repeated(10 * 1024 * 1024 / 23);
    struct Case {
        const char* name;
        QByteArray before;
        QByteArray appended;
        bool replace;
        bool expected;
    };
    // The window is the last 65,536 bytes. In the fourth case the 70,000 bytes after the phrase
    // push it out. In the fifth the new file is shorter than the remembered size, and its content
    // counts all the same. In the last, 2 + 65,535 bytes put the window's first byte on the second
    // half of the two-byte character; the 23 bytes replaced keep the length, and the phrase must
    // still be found.
    const std::vector<Case> cases = {
        {"old phrase only", old, "exiting\n", false, false},
        {"new phrase, any case", old, "bind: ADDRESS ALREADY IN USE\n", false, true},
        {"the other phrase", "", "Do you already have another server running on port: 3306 ?\n", false, true},
        {"new phrase beyond the last 64 KiB", old, "address already in use\n" + QByteArray(70000, 'x'), false, false},
        {"log replaced by a shorter one", old, "address already in use\n", true, true},
        {"window starting inside a character", "", "\xC3\xA9" + QByteArray(65535, 'y').replace(0, 23, "address already in use "), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(log, c.before);
        // The size before the start marks where the start's own output begins.
        const qint64 since = c.before.size();
        if (c.replace) {
            writeFile(log, c.appended);
        } else {
            QFile file(log);
            ASSERT_TRUE(file.open(QIODevice::Append));
            file.write(c.appended);
        }
        EXPECT_EQ(SystemService::startupLogNamesTakenPort(log, since), c.expected);
    }
}

TEST(StartFlow, clippedOutput)
{
    const QString fiveThousand = QString(3000, QLatin1Char('a')) + QString(2000, QLatin1Char('b'));
    // The character takes two UTF-16 units, so three of them are 6 units long; with a limit of 2,
    // two whole characters remain and none is cut in half.
    const QString wide = QString::fromUtf8("\xF0\x9F\x90\x98").repeated(3); // outside the basic plane
    struct Case {
        QString text;
        int limit;
        QString expected;
    };
    // Outer white space is dropped. The limit counts characters from the end, and the ellipsis
    // comes on top of it, so 5,000 characters become 2,001; a text of exactly 2,000 stays whole.
    const std::vector<Case> cases = {
        {QStringLiteral("  \n short \n"), 2000, QStringLiteral("short")},
        {fiveThousand, 2000, QStringLiteral("\u2026") + QString(2000, QLatin1Char('b'))},
        {QString(2000, QLatin1Char('c')), 2000, QString(2000, QLatin1Char('c'))},
        {wide, 2, QStringLiteral("\u2026") + QString::fromUtf8("\xF0\x9F\x90\x98").repeated(2)},
        {QStringLiteral("\n\n"), 2000, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EngineDiagnostics::clippedOutput(c.text, c.limit), c.expected);
}

// Whatever stands at a data-folder path belongs to the user: a start that finds something other than a folder
// there fails, names the path, and leaves the item exactly as it was (a link to a disk that is not mounted must
// never become an empty folder that a new cluster is made in).
TEST(StartFlow, dataFolderThatIsNoFolderIsNeverReplaced)
{
    TempHome home;
    const QString base = home.file(QStringLiteral("items"));
    QDir().mkpath(base);
    const QString notes = base + QStringLiteral("/notes.txt");
    writeFile(notes, "three years of notes");
    struct Case {
        const char* what;
        QString linkTarget; // empty: the item is the notes file itself
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a regular file", {}, "is a file, not a folder"},
        {"a dangling link", QStringLiteral("/nonexistent-disk/pgdata"), "which is missing"},
        {"a link to a file", notes, "which is not a folder"},
    };
    int n = 0;
    for (const QString& type : {QStringLiteral("Redis"), QStringLiteral("PostgreSQL")}) {
        for (const Case& c : cases) {
            ++n;
            SCOPED_TRACE(type.toStdString() + ": " + c.what);
            QString path = notes;
            if (!c.linkTarget.isEmpty()) {
                // The links stay in place between rounds, so the running number keeps their names
                // apart across both types.
                path = base + QStringLiteral("/link-") + QString::number(n);
                ASSERT_EQ(::symlink(QFile::encodeName(c.linkTarget).constData(), QFile::encodeName(path).constData()), 0);
            }
            EngineModel record;
            record.id = QStringLiteral("ID-") + QString::number(n);
            record.type = type;
            record.dbPath = path;
            // This folder isn't created, yet the expected result is failed, with a text about the
            // data folder, and not noBinaries.
            record.binaries = home.file(QStringLiteral("no-binaries"));
            EngineDiagnostics::recordAttempt(record, QStringLiteral("Starting"));

            EXPECT_EQ(SystemService::prepareDataFolder(record), EngineError::failed);
            const QString failure = EngineDiagnostics::lastFailure(record).value_or(QString());
            EXPECT_TRUE(failure.contains(path)) << failure.toStdString();
            EXPECT_TRUE(failure.contains(QLatin1String(c.reason))) << failure.toStdString();
            EXPECT_EQ(readFile(notes), QByteArray("three years of notes"));
            const QFileInfo item(path);
            // QFileInfo::isFile follows links, so isSymLink has to be checked too, to tell the
            // untouched file from a link put in its place.
            if (c.linkTarget.isEmpty()) {
                EXPECT_TRUE(item.isFile() && !item.isSymLink());
            } else {
                EXPECT_TRUE(item.isSymLink());
                EXPECT_EQ(item.symLinkTarget(), c.linkTarget);
            }
            EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/nonexistent-disk")));
        }
    }
    // A link to a folder is a folder: kept, and what it leads to serves.
    QDir().mkpath(base + QStringLiteral("/elsewhere"));
    // The target is relative and resolves against the link's own folder, base.
    ASSERT_EQ(::symlink("elsewhere", QFile::encodeName(base + QStringLiteral("/linked")).constData()), 0);
    EngineModel linked;
    linked.id = QStringLiteral("ID-linked");
    linked.type = QStringLiteral("Redis");
    linked.dbPath = base + QStringLiteral("/linked");
    EXPECT_EQ(SystemService::prepareDataFolder(linked), EngineError::ok);
    EXPECT_TRUE(QFileInfo(linked.dbPath).isSymLink());
}

} // namespace
