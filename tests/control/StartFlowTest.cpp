#include "control/EngineDiagnostics.h"
#include "control/SystemService.h"
#include "records/EngineModel.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using testing_support::writeFile;

TEST(StartFlow, portTexts)
{
    struct Case {
        const char* text;
        std::optional<int> expected;
    };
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
    const QByteArray old = QByteArray("Address already in use\n").repeated(10 * 1024 * 1024 / 23);
    struct Case {
        const char* name;
        QByteArray before;
        QByteArray appended;
        bool replace;
        bool expected;
    };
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
    const QString wide = QString::fromUtf8("\xF0\x9F\x90\x98").repeated(3); // outside the basic plane
    struct Case {
        QString text;
        int limit;
        QString expected;
    };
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

} // namespace
