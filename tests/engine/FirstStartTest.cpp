/*
 * Takes Redis, PostgreSQL and MariaDB from a packed archive to a running server and back to a
 * stopped one. An external script builds the archive, a local FixtureServer offers it, and the
 * record's source and checksum direct the installer to it. The installation reports through a
 * callback, which the test waits for before it starts the server. The steps depend on each other,
 * so a failed one ends the test before the next.
 */
#include "control/EngineDiagnostics.h"
#include "control/StatusText.h"
#include "control/SystemService.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::EngineFixture;
using testing_support::readFile;
using testing_support::waitUntil;

namespace {

struct Archive {
    QString version;
    QString file;
    QString checksum;
};

// Archives of Debian's programs in the layouts a download brings, made by the project's own builder.
std::optional<Archive> buildArchive(const QString& dir, const QString& engine, const QString& ending)
{
    // The script leaves an archives.txt in the folder, which is read only after a successful exit.
    // A failed start, a timeout after three minutes and a non-zero status all give nullopt.
    QProcess builder;
    builder.start(qEnvironmentVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/scripts/build-test-archives"), {dir, engine});
    if (!builder.waitForFinished(180000) || builder.exitCode() != 0)
        return std::nullopt;
    for (const QString& line : QString::fromUtf8(readFile(dir + QStringLiteral("/archives.txt"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char(' '));
        // A line needs exactly four parts separated by single blanks; the last three become
        // version, file and checksum. The first file with the wanted ending wins, so ".zip" passes
        // over a ".tar.gz" of the same engine.
        if (f.size() == 4 && f[2].endsWith(ending))
            return Archive{f[1], f[2], f[3]};
    }
    return std::nullopt;
}

} // namespace

// The road of a server's first start: its version is downloaded from the catalog's source, verified, unpacked
// into the shared binaries folder, and the guarded start then runs the installed programs.
TEST(FirstStart, AnInstalledVersionStartsAndStopsThroughTheGuardedFlows)
{
    struct Case {
        QString type;
        QString ending;
    } cases[] = {{QStringLiteral("Redis"), QStringLiteral(".zip")},
                 {QStringLiteral("PostgreSQL"), QStringLiteral(".tar.gz")},
                 {QStringLiteral("MariaDB"), QStringLiteral(".zip")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        ORVANE_SKIP_UNLESS_ENGINE_RUNS(c.type);
        // Created anew for each engine, so no installed files or records carry over. The home
        // comes first and is therefore destroyed last, after the objects that work inside it.
        TempHome home;
        home.setEnv("ORVANE_LAUNCHD_THROTTLE_MS", QStringLiteral("60000"));
        ScriptedPresenter presenter;
        EngineFixture engines;
        QTemporaryDir archives;
        const auto archive = buildArchive(archives.path(), c.type.toLower(), c.ending);
        ASSERT_TRUE(archive) << "the test archives could not be built";

        FixtureServer server;
        const QString path = QStringLiteral("/binaries/") + archive->file;
        server.route(path, FixtureServer::Reply::http(200, "application/octet-stream", readFile(archives.path() + QLatin1Char('/') + archive->file)));
        const QString binaries = Paths::sharedBinariesRoot() + QLatin1Char('/') + c.type.toLower() + QLatin1Char('/') + archive->version;
        // The record points at a folder that does not exist yet; its path ends in the engine's
        // lower-case name and the archive's version.
        auto record = engines.record(c.type, binaries);
        record->source = server.url(path);
        record->checksum = archive->checksum;

        // Empty means that the callback has not run, which keeps a pending installation apart from
        // one that reported false.
        std::optional<std::pair<bool, QString>> installed;
        SystemService::installEngineBinaries(record, {}, [&](bool ok, const QString& message) { installed = std::make_pair(ok, message); });
        ASSERT_TRUE(waitUntil([&] { return installed.has_value(); }, 120s));
        ASSERT_TRUE(installed->first) << installed->second.toStdString();
        // These binaries came from the installer and not from layOut, so the fixture is told about
        // them before a process runs from them.
        engines.adopt(binaries);

        ASSERT_EQ(SystemService::guardedStart(*record), EngineError::ok)
            << EngineDiagnostics::lastFailure(*record).value_or(QString()).toStdString() << EngineFixture::logsOf(*record);
        EXPECT_EQ(SystemService::liveStatus(*record), StatusText::started);
        QByteArray greeting;
        // The result of the wait is ignored on purpose: the check below repeats the test on the
        // last greeting and prints its bytes if it does not fit.
        waitUntil([&] {
            greeting = EngineFixture::greeting(c.type, record->port.toInt());
            return EngineFixture::isGreetingOf(c.type, greeting);
        }, 10s);
        EXPECT_TRUE(EngineFixture::isGreetingOf(c.type, greeting)) << greeting.toHex().toStdString();

        EXPECT_EQ(SystemService::guardedStop(*record), EngineError::ok)
            << EngineDiagnostics::lastFailure(*record).value_or(QString()).toStdString();
        EXPECT_EQ(SystemService::liveStatus(*record), StatusText::stopped);
        EXPECT_TRUE(engines.processesLeft().empty());
    }
}
