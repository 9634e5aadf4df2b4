/*
 * Checks the failure text kept for a database server between an attempt and its outcome, and the
 * log reading that supports it. The tests build a record, call recordAttempt to open a fresh
 * attempt, feed in reasons or an outcome, and read the result through lastFailure. The log test
 * sets file times around the attempt's date to see which log failureLog picks, and the last test
 * reads file ends through tail. The port test asks about sockets opened by the test process
 * itself, so its own PID is the expected answer.
 */
#include "control/EngineDiagnostics.h"
#include "records/EngineModel.h"
#include "records/Logger.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using testing_support::writeFile;

namespace {

// Records of one type get the same id, so a test that builds several of them calls recordAttempt
// on each before it reads a failure text. The binaries path reappears word for word in the
// expected noBinaries text.
std::shared_ptr<EngineModel> record(const QString& type, const QString& dbPath)
{
    auto r = EngineModel::fromDictionary({});
    r->id = QStringLiteral("ID-") + type;
    r->type = type;
    r->name = QStringLiteral("Main");
    r->version = QStringLiteral("1.0");
    r->port = QStringLiteral("5432");
    r->dbPath = dbPath;
    r->binaries = QStringLiteral("/opt/bin/x");
    return r;
}

// Sets a file's times with sub-second precision, which the log test needs for its offsets of 500
// ms around the attempt.
void setModified(const QString& path, const QDateTime& when)
{
    const qint64 ms = when.toMSecsSinceEpoch();
    // 1500 ms splits into 1 s and 500,000,000 ns.
    const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
    const timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

} // namespace

TEST(EngineDiagnostics, FailureTextsAccumulateWithoutRepeats)
{
    TempHome home;
    auto r = record(QStringLiteral("Redis"), home.path());
    EngineDiagnostics::recordAttempt(*r, QStringLiteral("Starting"));
    EngineDiagnostics::recordFailure(*r, QStringLiteral("A"));
    EngineDiagnostics::recordFailure(*r, QStringLiteral("B"));
    EXPECT_EQ(EngineDiagnostics::lastFailure(*r), QStringLiteral("A\nB"));
    // A text of nothing but white space adds no line.
    EngineDiagnostics::recordFailure(*r, QStringLiteral("   \n "));
    EXPECT_EQ(EngineDiagnostics::lastFailure(*r), QStringLiteral("A\nB"));
    // A reason the text already holds becomes the whole text.
    EngineDiagnostics::recordFailure(*r, QStringLiteral("A"));
    EXPECT_EQ(EngineDiagnostics::lastFailure(*r), QStringLiteral("A"));

    // A new attempt drops the text of the one before, so the same reason can be recorded afresh.
    EngineDiagnostics::recordAttempt(*r, QStringLiteral("Starting"));
    EXPECT_FALSE(EngineDiagnostics::lastFailure(*r));
    EngineDiagnostics::recordFailure(*r, QStringLiteral("A"));
    EngineDiagnostics::recordFailure(*r, QStringLiteral("A"));
    EXPECT_EQ(EngineDiagnostics::lastFailure(*r), QStringLiteral("A"));
    EngineDiagnostics::recordOutcome(*r, EngineError::ok, true);
    EXPECT_FALSE(EngineDiagnostics::lastFailure(*r));
    Logger::flush();
}

TEST(EngineDiagnostics, OutcomeTexts)
{
    TempHome home;
    struct Case {
        EngineError result;
        QString port;
        bool starting;
        // No value means that the outcome leaves no failure text at all, as for a cancelled start.
        std::optional<QString> expected;
    } cases[] = {
        {EngineError::noBinaries, QStringLiteral("5432"), true, QStringLiteral("Its binaries are missing from /opt/bin/x.")},
        {EngineError::invalidPort, QStringLiteral("70000"), true, QStringLiteral("Its port 70000 isn't a port from 1 to 65535.")},
        {EngineError::portInUse, QStringLiteral("abc"), true, QStringLiteral("Port abc is in use by another program.")},
        {EngineError::failed, QStringLiteral("5432"), false, QStringLiteral("It didn't stop, and gave no reason. Its logs may say why.")},
        {EngineError::readinessTimedOut, QStringLiteral("5432"), true,
         QStringLiteral("It runs, but didn't accept connections on port 5432 within 60 seconds, as during a long recovery.")},
        {EngineError::cancelled, QStringLiteral("5432"), true, std::nullopt},
        {EngineError::operationInProgress, QStringLiteral("5432"), true, std::nullopt},
    };
    // In the portInUse case the port abc is no number whose owner could be looked up, and the
    // expected text speaks of "another program"; the next test covers the text that holds a PID.
    for (const Case& c : cases) {
        auto r = record(QStringLiteral("PostgreSQL"), home.path());
        r->port = c.port;
        EngineDiagnostics::recordAttempt(*r, QStringLiteral("Starting"));
        EngineDiagnostics::recordOutcome(*r, c.result, c.starting);
        EXPECT_EQ(EngineDiagnostics::lastFailure(*r), c.expected) << static_cast<int>(c.result);
    }
    // "failed" adds nothing once a reason is known.
    auto r = record(QStringLiteral("PostgreSQL"), home.path());
    EngineDiagnostics::recordAttempt(*r, QStringLiteral("Starting"));
    EngineDiagnostics::recordFailure(*r, QStringLiteral("initdb said no"));
    EngineDiagnostics::recordOutcome(*r, EngineError::failed, true);
    EXPECT_EQ(EngineDiagnostics::lastFailure(*r), QStringLiteral("initdb said no"));
    Logger::flush();
}

TEST(EngineDiagnostics, PortOwnersNamesTheListenerOnceThroughRealLsof)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::Any, 0));  // dual-stack: lsof may list it twice
    const auto owners = EngineDiagnostics::portOwners(server.serverPort());
    ASSERT_TRUE(owners.has_value());
    EXPECT_TRUE(owners->endsWith(QStringLiteral("(PID %1)").arg(::getpid()))) << owners->toStdString();
    EXPECT_EQ(owners->count(QStringLiteral("(PID")), 1);
    server.close();
    EXPECT_FALSE(EngineDiagnostics::portOwners(server.serverPort()));

    TempHome home;
    auto r = record(QStringLiteral("Redis"), home.path());
    QTcpServer again;
    ASSERT_TRUE(again.listen(QHostAddress::LocalHost, 0));
    r->port = QString::number(again.serverPort());
    EngineDiagnostics::recordAttempt(*r, QStringLiteral("Starting"));
    EngineDiagnostics::recordOutcome(*r, EngineError::portInUse, true);
    EXPECT_TRUE(EngineDiagnostics::lastFailure(*r)->contains(QStringLiteral("(PID %1).").arg(::getpid())));
    Logger::flush();
}

TEST(EngineDiagnostics, LogFilesAndTheFailureLog)
{
    TempHome home;
    const QString d = home.file(QStringLiteral("es"));
    // An hour back puts the files before the attempt recorded below, so they don't count as
    // written by it.
    const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
    // logs and Logs are two folders, so the test needs a file system that tells case apart.
    // archive/old.log lies one level too deep to be listed, notes.txt has the wrong ending, and
    // x.log is a folder.
    writeFile(d + QStringLiteral("/elasticsearch.log"), "one\ntwo\nthree\n");
    writeFile(d + QStringLiteral("/logs/gc.log"), "gc\n");
    writeFile(d + QStringLiteral("/logs/archive/old.log"), "old\n");
    writeFile(d + QStringLiteral("/Logs/server.err"), "err\n");
    writeFile(d + QStringLiteral("/mongod.log.1"), "rotated\n");
    writeFile(d + QStringLiteral("/notes.txt"), "n\n");
    QDir().mkpath(d + QStringLiteral("/x.log"));
    for (const char* f : {"/elasticsearch.log", "/logs/gc.log", "/Logs/server.err", "/mongod.log.1"})
        setModified(d + QLatin1String(f), old);

    auto r = record(QStringLiteral("Elasticsearch"), d);
    QStringList names;
    for (const auto& f : EngineDiagnostics::logFiles(*r))
        names << f.name;
    // Sorting makes the check independent of the order logFiles returns; the capital L comes
    // before the small letters.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Logs/server.err"), QStringLiteral("elasticsearch.log"), QStringLiteral("logs/gc.log"),
                                  QStringLiteral("mongod.log.1")}));

    EngineDiagnostics::recordAttempt(*r, QStringLiteral("Starting"));
    EXPECT_FALSE(EngineDiagnostics::failureLog(*r, 10));  // nothing written since the attempt
    const QDateTime attempt = *EngineDiagnostics::lastAttemptDate(*r);
    setModified(d + QStringLiteral("/logs/gc.log"), attempt.addMSecs(500));
    EXPECT_FALSE(EngineDiagnostics::failureLog(*r, 10));  // only a garbage-collection log changed
    // Half a second before the attempt still counts, while two seconds before, further down, does
    // not. The garbage-collection log is newer here and is still passed over.
    setModified(d + QStringLiteral("/elasticsearch.log"), attempt.addMSecs(-500));
    // Two of the three lines are asked for, and the line feed at the end of the file opens no
    // fourth line.
    const auto log = EngineDiagnostics::failureLog(*r, 2);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->first, QStringLiteral("elasticsearch.log"));
    EXPECT_EQ(log->second, QStringLiteral("two\nthree"));
    setModified(d + QStringLiteral("/elasticsearch.log"), attempt.addSecs(-2));
    EXPECT_FALSE(EngineDiagnostics::failureLog(*r, 2));
    Logger::flush();
}

TEST(EngineDiagnostics, TailReadsFromTheEnd)
{
    TempHome home;
    const QString ten = home.file(QStringLiteral("ten.log"));
    QByteArray lines;
    for (int i = 1; i <= 10; ++i)
        lines += "line " + QByteArray::number(i) + "\n";
    writeFile(ten, lines);
    EXPECT_EQ(EngineDiagnostics::tail(ten, 3), QStringLiteral("line 8\nline 9\nline 10"));
    EXPECT_EQ(EngineDiagnostics::tail(ten, 0), QString());
    // Ten lines joined without a final line feed hold nine of them.
    EXPECT_EQ(EngineDiagnostics::tail(ten, 50)->count(QLatin1Char('\n')), 9);
    writeFile(home.file(QStringLiteral("empty.log")), "");
    EXPECT_EQ(EngineDiagnostics::tail(home.file(QStringLiteral("empty.log")), 5), QString());
    // A missing file gives no value, unlike an empty file or a request for zero lines, which give
    // an empty text.
    EXPECT_FALSE(EngineDiagnostics::tail(home.file(QStringLiteral("missing.log")), 5));

    // 10 MB without a line feed: reading stops once more than 4 MiB were read (the 65th chunk).
    const QString big = home.file(QStringLiteral("big.log"));
    writeFile(big, QByteArray(10'000'000, 'x'));
    const auto text = EngineDiagnostics::tail(big, 5);
    ASSERT_TRUE(text.has_value());
    // 64 chunks of 65,536 bytes are 4,194,304, exactly 4 MiB and so not yet more; the 65th brings
    // the total to 4,259,840, and the text is returned although it isn't a whole line.
    EXPECT_EQ(text->size(), 65 * 65536);
}
