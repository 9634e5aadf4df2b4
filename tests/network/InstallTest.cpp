/*
 * Drives the binaries installer from request to installed folder, using real Redis archives served
 * by a local HTTP server. A request passes through address check, download, checksum, size check
 * and unpacking, and finally the version folder appears under the shared root. The fixture gives
 * each test a fresh home, starts an install, waits for its one completion on the main thread and
 * then looks for anything left on disk. The archives are built once and shared, so tests must not
 * change them; a test that needs a damaged one makes its own.
 */
#include "control/BinariesInstaller.h"

#include "control/NetworkService.h"
#include "platform/core/PlatformLog.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "records/EngineVersionCatalog.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::readFile;
using testing_support::waitUntil;
using testing_support::writeFile;

namespace {

// Archives of the Debian Redis binaries in the pipeline's layouts, built once for the whole program.
struct TestArchives {
    // Holds the built files for as long as the program runs, since the object below is static.
    QTemporaryDir dir;
    // Read from the build's listing. It is also the name of the top folder inside the archives and
    // the default version of a request.
    QString version;
    QByteArray zip, tarball;
    // Both digests keep their "sha256:" prefix; a test that wants the bare digits cuts off the
    // first seven characters.
    QString zipSha256, tarballSha256;
    bool ok = false;
};

// The first caller pays for the build and later ones get the same object. A failed build is
// remembered as well: ok stays false and the fixture skips its tests instead of trying again.
TestArchives& archives()
{
    static TestArchives a = [] {
        TestArchives t;
        const QString script
            = qEnvironmentVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/scripts/build-test-archives");
        QProcess p;
        p.start(script, { t.dir.path(), QStringLiteral("redis") });
        // False also when the script could not be started, so a missing script and a failing one
        // end the same way.
        if (!p.waitForFinished(120000) || p.exitCode() != 0)
            return t;
        for (const QString& line : QString::fromUtf8(readFile(t.dir.path() + QStringLiteral("/archives.txt")))
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // A line holds space-separated fields; the second is the version, the third the file
            // name and the fourth the digest. The ending of the file name decides which pair of
            // fields it fills.
            const QStringList f = line.split(QLatin1Char(' '));
            t.version = f.at(1);
            const QByteArray bytes = readFile(t.dir.path() + QLatin1Char('/') + f.at(2));
            (f.at(2).endsWith(QLatin1String(".zip")) ? t.zip : t.tarball) = bytes;
            (f.at(2).endsWith(QLatin1String(".zip")) ? t.zipSha256 : t.tarballSha256) = f.at(3);
        }
        t.ok = !t.zip.isEmpty() && !t.tarball.isEmpty();
        return t;
    }();
    return a;
}

// Gives lower-case digits; tests that want capitals convert them.
QString hexDigest(const QByteArray& data, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}

// A zip made with the system's zip from a folder tree of the test's own.
QByteArray makeZip(const QString& workDir, const QString& top, const QStringList& files)
{
    for (const QString& f : files)
        writeFile(workDir + QLatin1Char('/') + top + QLatin1Char('/') + f, "content");
    QProcess p;
    // Run from the work folder so that the names in the archive begin with the top folder. The zip
    // program adds to an out.zip that is already there, so each archive needs a work folder of its
    // own.
    p.setWorkingDirectory(workDir);
    p.start(QStringLiteral("zip"), { QStringLiteral("-qry"), QStringLiteral("out.zip"), top });
    p.waitForFinished();
    return readFile(workDir + QStringLiteral("/out.zip"));
}

// What one install has reported so far. The test and the installer's callbacks share it.
struct Install {
    bool done = false;
    bool success = false;
    QString message;
    QList<int> progress;
    // Stays -1 until the install call has returned, then 0 when the completion was still to come
    // and 1 when it had already run.
    int completionsAtReturn = -1;
    // The messages handed to the request's failure recorder, kept apart from the completion so the
    // two can be compared.
    QStringList recorded;
};

// Skips its tests when the archives could not be built. Otherwise start begins an install, run
// also waits for it, and leftovers reports what should not be on disk afterwards.
class InstallPipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!archives().ok)
            ORVANE_SKIP_WITHOUT_FIXTURE() << "the test archives could not be built (Debian's redis-tools and zip are needed)";
        // Held by pointer because one test replaces the home for each of its cases.
        m_home = std::make_unique<TempHome>();
        // Points the application bundle at a folder that does not exist yet, so no shipped archive
        // is found and the install has to download, unless a test puts one there.
        m_home->setEnv("ORVANE_BUNDLE", m_home->file(QStringLiteral("Bundle.app")));
    }

    BinariesInstaller::Request request(const QString& source, const QString& checksum = {}, QString version = {})
    {
        if (version.isEmpty())
            version = archives().version;
        BinariesInstaller::Request r;
        r.type = QStringLiteral("Redis");
        r.version = version;
        r.source = source;
        r.checksum = checksum;
        // The target is derived from the version without any checking, which lets a test build a
        // request that points outside the shared root.
        r.binaries = Paths::sharedBinariesRoot() + QStringLiteral("/redis/") + version;
        return r;
    }

    std::shared_ptr<Install> start(BinariesInstaller::Request r)
    {
        // Shared with the callbacks, so one that arrives after a test has given up waiting still
        // writes to live memory.
        auto install = std::make_shared<Install>();
        r.recordFailure = [install](const QString& m) { install->recorded.append(m); };
        BinariesInstaller::installEngineBinaries(
            r, [install](int percent) { install->progress.append(percent); },
            [install](bool success, const QString& message) {
                EXPECT_TRUE(dispatch::isMainThread());
                // An install must complete exactly once, whichever way it ends.
                EXPECT_FALSE(install->done) << "completion ran twice";
                install->success = success;
                install->message = message;
                install->done = true;
            });
        install->completionsAtReturn = install->done ? 1 : 0;
        return install;
    }

    std::shared_ptr<Install> run(const BinariesInstaller::Request& r)
    {
        auto install = start(r);
        EXPECT_TRUE(waitUntil([&] { return install->done; }, std::chrono::seconds(60)));
        // The completion must never run inside the call that starts the install, not even for a
        // request that is refused at once. Callers can then finish their own set-up first.
        EXPECT_EQ(install->completionsAtReturn, 0);
        return install;
    }

    // What an install may leave behind besides the version folder: nothing but the per-version lock file.
    QStringList leftovers() const
    {
        // Hidden entries have to be listed too, because partial downloads and extraction folders
        // have names that begin with a dot.
        QStringList out;
        for (const QString& f : QDir(Paths::applicationSupport() + QStringLiteral("/Tmp"))
                                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            // Lock files are meant to stay.
            if (!f.endsWith(QLatin1String(".lock")))
                out.append(QStringLiteral("Tmp/") + f);
        }
        for (const QString& f : QDir(Paths::sharedBinariesRoot() + QStringLiteral("/redis"))
                                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (f != archives().version)
                out.append(QStringLiteral("redis/") + f);
        }
        return out;
    }

    QString installedProgram() const
    {
        return Paths::sharedBinariesRoot() + QStringLiteral("/redis/") + archives().version
            + QStringLiteral("/bin/redis-server");
    }

    std::unique_ptr<TempHome> m_home;
    FixtureServer m_server;
};

} // namespace

TEST_F(InstallPipeline, InstallsOnlyWhatArrivesWholeAndMatchesItsChecksum)
{
    const TestArchives& a = archives();
    const QString v = a.version;
    // The same bytes with or without an announced length, which decides whether a percentage can
    // be reported.
    auto zipReply
        = [&](bool withLength) { return FixtureServer::Reply::http(200, "application/zip", a.zip, withLength); };
    QTemporaryDir scratch;
    m_server.route(QStringLiteral("/with/redis.zip"), zipReply(true));
    m_server.route(QStringLiteral("/without/redis.zip"), zipReply(false));
    m_server.route(
        QStringLiteral("/redis.tar.gz"), FixtureServer::Reply::http(200, "application/gzip", a.tarball, true));
    m_server.route(QStringLiteral("/REDIS.TGZ"), FixtureServer::Reply::http(200, "application/gzip", a.tarball, false));
    // The path says .tar.xz but the body is a zip: an ending that is not a known tarball ending is
    // handled as a zip.
    m_server.route(QStringLiteral("/redis.tar.xz"), zipReply(true));
    auto cut = zipReply(true);
    // The connection ends after half the bytes although the full length was announced, so the
    // client can tell that the file is incomplete.
    cut.breakAfter = a.zip.size() / 2;
    m_server.route(QStringLiteral("/cut.zip"), cut);
    m_server.route(QStringLiteral("/other-top.zip"),
        FixtureServer::Reply::http(200, "application/zip",
            makeZip(scratch.path(), QStringLiteral("other"), { QStringLiteral("bin/redis-server") })));
    // A separate work folder, because the first makeZip call has already left an out.zip in the
    // scratch folder.
    m_server.route(QStringLiteral("/no-program.zip"),
        FixtureServer::Reply::http(
            200, "application/zip", makeZip(scratch.path() + QStringLiteral("/b"), v, { QStringLiteral("README") })));
    m_server.route(QStringLiteral("/read-only-folder.zip"), FixtureServer::Reply::http(200, "application/zip", [&] {
        // Unpacked, its folder cannot be emptied until the owner's write permission is added back.
        const QString work = scratch.path() + QStringLiteral("/c");
        writeFile(work + QLatin1Char('/') + v + QStringLiteral("/docs/README"), "read me");
        ::chmod(QFile::encodeName(work + QLatin1Char('/') + v + QStringLiteral("/docs")).constData(), 0555);
        QProcess zip;
        zip.setWorkingDirectory(work);
        zip.start(QStringLiteral("zip"), { QStringLiteral("-qry"), QStringLiteral("out.zip"), v });
        zip.waitForFinished();
        ::chmod(QFile::encodeName(work + QLatin1Char('/') + v + QStringLiteral("/docs")).constData(), 0755);
        return readFile(work + QStringLiteral("/out.zip"));
    }()));
    // A valid archive with no entries: tar takes its list of names from an empty source.
    m_server.route(QStringLiteral("/empty.tgz"), FixtureServer::Reply::http(200, "application/gzip", [&] {
        QProcess tar;
        tar.start(QStringLiteral("tar"),
            { QStringLiteral("-czf"), scratch.filePath(QStringLiteral("empty.tgz")), QStringLiteral("-T"),
                QStringLiteral("/dev/null") });
        tar.waitForFinished();
        return readFile(scratch.filePath(QStringLiteral("empty.tgz")));
    }()));

    const QString sha512 = hexDigest(a.zip, QCryptographicHash::Sha512);
    const QString notFound
        = QStringLiteral("Orvane could not download Redis %1, the server responded with HTTP 404.").arg(v);
    const QString noAnswer
        = QStringLiteral("Orvane could not download Redis %1, please check your internet connection.").arg(v);
    const QString mismatch
        = QStringLiteral("The downloaded Redis %1 binaries are corrupted (checksum mismatch), please try again.")
              .arg(v);
    // The engine folder lies inside the home, which is new for each case, so the marker is filled
    // in within the loop.
    const QString installFailure = QStringLiteral("Orvane could not install Redis %1 in @ENGINE@: ").arg(v);
    const struct {
        const char* name;
        QString source;
        // Either "algorithm:digest" or a bare digest, where 64 digits mean SHA-256 and 128 mean
        // SHA-512. Capitals are accepted in both parts, and an empty text skips the check. An
        // unknown algorithm such as md5 falls back to SHA-256, so even the correct MD5 digest is a
        // mismatch.
        QString checksum;
        QString message; // "Ok", or the start of the failure message
        bool progress; // a download with a known size reports its percentage
    } cases[] = {
        { "zip, sha256 as the catalog writes it", m_server.url(QStringLiteral("/with/redis.zip")), a.zipSha256,
            QStringLiteral("Ok"), true },
        { "zip without length, bare 64-digit digest", m_server.url(QStringLiteral("/without/redis.zip")),
            a.zipSha256.mid(7), QStringLiteral("Ok"), false },
        { "SHA512 in capitals", m_server.url(QStringLiteral("/with/redis.zip")),
            QStringLiteral("SHA512:") + sha512.toUpper(), QStringLiteral("Ok"), true },
        { "bare 128-digit digest", m_server.url(QStringLiteral("/with/redis.zip")), sha512, QStringLiteral("Ok"),
            true },
        { "tarball", m_server.url(QStringLiteral("/redis.tar.gz")), a.tarballSha256.toUpper(), QStringLiteral("Ok"),
            true },
        { ".TGZ with a query, no checksum", m_server.url(QStringLiteral("/REDIS.TGZ?sig=1")), QString(),
            QStringLiteral("Ok"), false },
        { ".tar.xz is a zip", m_server.url(QStringLiteral("/redis.tar.xz")), QString(), QStringLiteral("Ok"), true },
        { "wrong digest", m_server.url(QStringLiteral("/with/redis.zip")),
            QStringLiteral("sha256:") + QString(64, QLatin1Char('0')), mismatch, true },
        { "md5 selects SHA-256", m_server.url(QStringLiteral("/with/redis.zip")),
            QStringLiteral("md5:") + hexDigest(a.zip, QCryptographicHash::Md5), mismatch, true },
        { "not found", m_server.url(QStringLiteral("/missing.zip")), QString(), notFound, false },
        { "cut mid-way", m_server.url(QStringLiteral("/cut.zip")), QString(), noAnswer, true },
        { "cut mid-way, checksum not reached", m_server.url(QStringLiteral("/cut.zip")), a.zipSha256, noAnswer, true },
        { "wrong top folder", m_server.url(QStringLiteral("/other-top.zip")), QString(),
            installFailure + QStringLiteral("the archive does not hold the folder “%1”").arg(v), true },
        { "no main program", m_server.url(QStringLiteral("/no-program.zip")), QString(),
            installFailure + QStringLiteral("the archive does not hold bin/redis-server"), true },
        { "no main program, a read-only folder", m_server.url(QStringLiteral("/read-only-folder.zip")), QString(),
            installFailure + QStringLiteral("the archive does not hold bin/redis-server"), true },
        { "empty tarball", m_server.url(QStringLiteral("/empty.tgz")), QString(), installFailure, true },
        // Only the whole digest matches: neither a part of it nor nothing at all.
        { "digest cut short", m_server.url(QStringLiteral("/with/redis.zip")), a.zipSha256.chopped(1), mismatch, true },
        { "digest with a digit more", m_server.url(QStringLiteral("/with/redis.zip")), a.zipSha256 + QLatin1Char('0'),
            mismatch, true },
        { "algorithm without digest", m_server.url(QStringLiteral("/with/redis.zip")), QStringLiteral("sha256:"),
            mismatch, true },
        { "plain HTTP off this machine", QStringLiteral("http://orvane.invalid/redis.zip"), a.zipSha256,
            QStringLiteral("Orvane could not download Redis %1, its address is not an HTTPS address.").arg(v), false },
        { "no URL at all", QStringLiteral("redis.zip"), QString(), noAnswer, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old home must be gone before the new one is made. Assigning directly would construct
        // the new one first, and the old one's restoring of the environment would then undo it.
        m_home.reset(); // puts the environment back before the next home replaces it
        m_home = std::make_unique<TempHome>();
        m_home->setEnv("ORVANE_BUNDLE", m_home->file(QStringLiteral("Bundle.app")));
        const auto install = run(request(c.source, c.checksum));
        const bool ok = c.message == QLatin1String("Ok");
        EXPECT_EQ(install->success, ok);
        // Works on a copy, since the table is constant; rows without the marker are unchanged by
        // this.
        const QString expected = QString(c.message).replace(
            QStringLiteral("@ENGINE@"), Paths::sharedBinariesRoot() + QStringLiteral("/redis"));
        // Compared by its beginning, because the row for the empty tarball gives only the fixed
        // part of the message and leaves the reason open.
        EXPECT_TRUE(install->message.startsWith(expected)) << install->message.toStdString();
        // A failure is recorded once, with the very text that the completion gets, and a success
        // records nothing.
        EXPECT_EQ(install->recorded, ok ? QStringList() : QStringList { install->message });
        EXPECT_EQ(QFileInfo(installedProgram()).isFile(), ok);
        EXPECT_EQ(leftovers(), QStringList());
        if (ok) {
            // The packaged server has the same bytes as this installed program, so the comparison
            // shows that nothing was lost or altered between archive and disk.
            EXPECT_EQ(readFile(installedProgram()), readFile(QStringLiteral("/usr/bin/redis-check-rdb")));
            // A percentage needs a known size: the zip sent without a length installs well but
            // reports nothing.
            EXPECT_EQ(!install->progress.isEmpty(), c.progress);
            if (c.progress && !install->progress.isEmpty()) {
                EXPECT_EQ(install->progress.last(), 100);
            }
        }
    }
}

// What killed installs of this version left behind (a partial download, an archive, an extraction folder with
// a read-only folder inside) is gone after the next install; the files of another version stay.
TEST_F(InstallPipeline, LeftoversOfKilledInstallsOfTheVersionGo)
{
    const QString v = archives().version;
    m_server.route(QStringLiteral("/redis.zip"), FixtureServer::Reply::http(200, "application/zip", archives().zip));
    const QString tmp = Paths::applicationSupport() + QStringLiteral("/Tmp");
    const QString engine = Paths::sharedBinariesRoot() + QStringLiteral("/redis");
    // Has the shape of the unique part that an install puts into its temporary names. The partial
    // file carries it twice, the second time in lower case.
    const QString id = QStringLiteral("E62F0C3A-1B2C-4D5E-8F90-0123456789AB");
    // A hidden sibling of the version folder. For version 7.0.15 it would be .7.0.15- followed by
    // the identifier.
    const QString extraction = engine + QStringLiteral("/.") + v + QLatin1Char('-') + id;
    const QStringList stale = {
        tmp + QStringLiteral("/.Redis_") + v + QLatin1Char('-') + id + QStringLiteral(".zip.") + id.toLower() + QStringLiteral(".part"),
        tmp + QStringLiteral("/Redis_") + v + QLatin1Char('-') + id + QStringLiteral(".zip"),
        extraction,
    };
    writeFile(stale[0], "half a download");
    writeFile(stale[1], "a whole download");
    writeFile(extraction + QLatin1Char('/') + v + QStringLiteral("/bin/redis-server"), "half unpacked");
    // The inner folder goes first, as the outer one is about to lose its write permission. An
    // ordinary user cannot delete entries from such folders until the permission is added back.
    for (const QString& folder : {extraction + QLatin1Char('/') + v + QStringLiteral("/bin"), extraction + QLatin1Char('/') + v})
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
    // These names begin just like the stale ones, up to and including the dash after the version.
    // A clean-up that matched on that prefix alone would delete them, so what follows the version
    // must be checked as well.
    const QStringList otherVersion = {
        tmp + QStringLiteral("/.Redis_") + v + QStringLiteral("-rc1-") + id + QStringLiteral(".zip.") + id.toLower() + QStringLiteral(".part"),
        engine + QStringLiteral("/.") + v + QStringLiteral("-rc1-") + id + QStringLiteral("/kept"),
    };
    for (const QString& file : otherVersion)
        writeFile(file, "another version's");

    const auto install = run(request(m_server.url(QStringLiteral("/redis.zip"))));
    EXPECT_TRUE(install->success) << install->message.toStdString();
    for (const QString& item : stale)
        EXPECT_FALSE(QFileInfo::exists(item)) << item.toStdString();
    // Reading the contents back shows both that the file is still there and that it was not
    // rewritten.
    for (const QString& file : otherVersion)
        EXPECT_EQ(readFile(file), QByteArray("another version's"));
}

// An archive that would unpack to more than the limit fails before anything is unpacked: a zip whose listing
// promises 20 GiB (its central directory says so; the data is a few bytes) and a small tarball holding a 9 GiB
// sparse file.
TEST_F(InstallPipeline, ArchivesBeyondTheUnpackLimitFailBeforeUnpacking)
{
    const QString v = archives().version;
    QTemporaryDir scratch;
    QByteArray bomb = makeZip(scratch.path() + QStringLiteral("/z"), v,
        { QStringLiteral("bin/redis-server"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") });
    int entries = 0;
    // Walks the central directory by its entry signature and steps past the four bytes just found.
    // The uncompressed size is at offset 24 of an entry, in little-endian order.
    for (qsizetype at = bomb.indexOf("PK\x01\x02"); at >= 0; at = bomb.indexOf("PK\x01\x02", at + 4)) {
        // The value is 0xFFFFFFF0, or 4294967280 bytes. The largest 32-bit value would not do,
        // because in a zip it means that the real size is stored elsewhere.
        bomb.replace(at + 24, 4, QByteArray("\xF0\xFF\xFF\xFF", 4)); // uncompressed size: almost 4 GiB
        ++entries;
    }
    // Five entries of just under 4 GiB promise about 20 GiB, well above the limit of 8. A lower
    // count would mean that the patching missed entries.
    ASSERT_GE(entries, 5);
    m_server.route(QStringLiteral("/bomb.zip"), FixtureServer::Reply::http(200, "application/zip", bomb));

    const QString sparse = scratch.path() + QStringLiteral("/t/") + v + QStringLiteral("/bin/redis-server");
    writeFile(sparse, "");
    // Sets the length to 9663676416 bytes without writing them. The shift is done in 64 bits,
    // since 9 << 30 does not fit an int.
    ASSERT_TRUE(QFile(sparse).resize(qint64(9) << 30));
    QProcess tar;
    // The S option stores the holes as holes, which keeps the tarball small although the file in
    // it claims 9 GiB.
    tar.start(QStringLiteral("tar"),
        { QStringLiteral("-cSzf"), scratch.filePath(QStringLiteral("sparse.tgz")), QStringLiteral("-C"),
            scratch.filePath(QStringLiteral("t")), v });
    ASSERT_TRUE(tar.waitForFinished(60000));
    ASSERT_EQ(tar.exitCode(), 0);
    QFile::remove(sparse);
    m_server.route(QStringLiteral("/sparse.tgz"),
        FixtureServer::Reply::http(200, "application/gzip", readFile(scratch.filePath(QStringLiteral("sparse.tgz")))));

    for (const QString& source : { QStringLiteral("/bomb.zip"), QStringLiteral("/sparse.tgz") }) {
        SCOPED_TRACE(source.toStdString());
        const auto install = run(request(m_server.url(source)));
        EXPECT_FALSE(install->success);
        // The whole message is compared, including the limit in readable form, since this is what
        // the user gets to see.
        EXPECT_EQ(install->message,
            QStringLiteral("Orvane could not install Redis %1 in %2: the archive would unpack to more than 8.0 GiB, "
                           "the most Orvane unpacks")
                .arg(v, Paths::sharedBinariesRoot() + QStringLiteral("/redis")));
        EXPECT_EQ(leftovers(), QStringList());
        // Together with the empty leftovers, this shows that the size was judged before any file
        // was written to its place.
        EXPECT_FALSE(QFileInfo::exists(installedProgram()));
    }
}

// A download that cannot be stored is this machine's fault and says so, instead of sending the user to check
// the connection. A file-size limit stands in for a full disk: both stop the write of the partial file.
TEST_F(InstallPipeline, ADownloadThatCannotBeStoredSaysWhy)
{
    constexpr rlim_t limit = 64 * 1024;
    // The archive has to be larger than the limit, or the download would fit and the test would
    // prove nothing.
    ASSERT_GT(archives().zip.size(), qsizetype(limit));
    m_server.route(QStringLiteral("/redis.zip"), FixtureServer::Reply::http(200, "application/zip", archives().zip));
    struct rlimit saved { };
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process. Ignored, it lets the write fail with EFBIG, which
    // the installer can then report.
    const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the limit again
    // afterwards.
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Limit and handler apply to the whole process, so both are put back right after this call and
    // before the results are checked.
    const auto install = run(request(m_server.url(QStringLiteral("/redis.zip"))));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);

    EXPECT_FALSE(install->success);
    // The message names the folder and the system's own reason, so the expected text is built from
    // the same error number.
    EXPECT_EQ(install->message,
        QStringLiteral("Orvane could not download Redis %1, it could not be saved in %2: %3.")
            .arg(archives().version, Paths::applicationSupport() + QStringLiteral("/Tmp"),
                QString::fromLocal8Bit(std::strerror(EFBIG))));
    // The part that did fit under the limit must be removed as well.
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(InstallPipeline, AnExistingVersionFolderStaysAsItIs)
{
    m_server.route(
        QStringLiteral("/redis.tgz"), FixtureServer::Reply::http(200, "application/gzip", archives().tarball));
    const auto r = request(m_server.url(QStringLiteral("/redis.tgz")));
    // A version folder that holds nothing but a marker. Its mere existence counts as installed;
    // its contents are not inspected.
    writeFile(r.binaries + QStringLiteral("/marker"), "mine");
    const auto install = run(r);
    EXPECT_TRUE(install->success);
    EXPECT_EQ(install->message, QStringLiteral("Ok"));
    EXPECT_EQ(readFile(r.binaries + QStringLiteral("/marker")), QByteArray("mine"));

    // The same holds for an archive unpacked directly onto an installed version.
    const QString archive = m_home->file(QStringLiteral("r.tgz"));
    writeFile(archive, archives().tarball);
    // Skips the download and its checks and goes straight to unpacking, so the unpacking step has
    // to respect an existing folder by itself.
    const auto direct = BinariesInstaller::installBinaries(r, archive, true, QFileInfo(r.binaries).path());
    EXPECT_TRUE(direct.success);
    // Had the archive been merged into the existing folder, bin would be there now.
    EXPECT_FALSE(QFileInfo::exists(r.binaries + QStringLiteral("/bin")));
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(InstallPipeline, AShippedArchiveNeedsNoNetworkAndNoChecksum)
{
    // A shipped archive is looked for in the bundle's resources under the engine's name in lower
    // case and the version, as in redis_7.0.15.zip.
    writeFile(m_home->file(QStringLiteral("Bundle.app/Contents/Resources/redis_%1.zip").arg(archives().version)),
        archives().zip);
    // The digest is deliberately wrong and the address has no route. Success is possible only if
    // neither of them is used.
    const auto install = run(
        request(m_server.url(QStringLiteral("/redis.zip")), QStringLiteral("sha256:") + QString(64, QLatin1Char('f'))));
    EXPECT_TRUE(install->success) << install->message.toStdString();
    EXPECT_TRUE(QFileInfo(installedProgram()).isFile());
    EXPECT_TRUE(install->progress.isEmpty());
    EXPECT_TRUE(m_server.requests().isEmpty());
}

TEST_F(InstallPipeline, TwoInstallsOfOneVersionDownloadOnce)
{
    auto slow = FixtureServer::Reply::http(200, "application/zip", archives().zip);
    // Sends 200000 bytes every 20 milliseconds, which keeps the first download busy while the
    // second install is waiting.
    slow.trickleChunk = 200000;
    slow.trickleInterval = std::chrono::milliseconds(20);
    m_server.route(QStringLiteral("/redis.zip"), slow);
    const auto r = request(m_server.url(QStringLiteral("/redis.zip")), archives().zipSha256);
    // Both installs are started before the event loop gets to finish either, so they truly
    // overlap.
    const auto first = start(r);
    const auto second = start(r);
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }, std::chrono::seconds(60)));
    EXPECT_TRUE(first->success) << first->message.toStdString();
    EXPECT_TRUE(second->success) << second->message.toStdString();
    // The second install has to wait for the first and then accept the folder it finds, which is
    // why both succeed on a single request.
    EXPECT_EQ(m_server.requestCount(QStringLiteral("/redis.zip")), 1);
    EXPECT_TRUE(QFileInfo(installedProgram()).isFile());
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(InstallPipeline, VersionsThatAreNotPlainFolderNamesAreRefused)
{
    m_server.route(QStringLiteral("/redis.zip"), FixtureServer::Reply::http(200, "application/zip", archives().zip));
    const QString root = Paths::sharedBinariesRoot();
    // The version text itself climbs out of the engine folder, and the target path derived from it
    // does the same.
    auto escaping = request(m_server.url(QStringLiteral("/redis.zip")), {}, QStringLiteral("../../outside"));
    auto elsewhere = request(m_server.url(QStringLiteral("/redis.zip")));
    // Here the version is fine, but the target is not below the shared root. The two fields are
    // therefore checked separately.
    elsewhere.binaries = m_home->file(QStringLiteral("home/somewhere/") + archives().version);
    for (const auto& r : { escaping, elsewhere }) {
        SCOPED_TRACE(r.binaries.toStdString());
        const auto install = run(r);
        EXPECT_FALSE(install->success);
        EXPECT_TRUE(install->message.startsWith(QStringLiteral("Orvane could not install Redis ")))
            << install->message.toStdString();
        EXPECT_EQ(install->recorded.size(), 1);
    }
    EXPECT_FALSE(QFileInfo::exists(m_home->file(QStringLiteral("outside"))));
    EXPECT_FALSE(QFileInfo::exists(m_home->file(QStringLiteral("home/somewhere"))));
    // The refusal comes before the download, although the route would have answered.
    EXPECT_TRUE(m_server.requests().isEmpty());
}

TEST_F(InstallPipeline, SharesTheRootAndEngineFoldersButNotVersions)
{
    const QString root = Paths::sharedBinariesRoot();
    const QString engine = root + QStringLiteral("/redis");
    const QString version = engine + QStringLiteral("/7.0.15");
    QDir().mkpath(version);
    // Modes are set explicitly, so the result does not depend on the umask under which the folders
    // were made.
    for (const QString& p : { root, engine, version })
        ::chmod(QFile::encodeName(p).constData(), 0755);
    BinariesInstaller::shareExistingBinariesFolders();

    const gid_t expected = BinariesInstaller::sharingGroup();
    const group* staff = ::getgrnam("staff");
    // The group is compared with staff only when that group exists and the test runs as root;
    // under another user no particular group is demanded.
    if (staff && ::getuid() == 0) {
        EXPECT_EQ(expected, staff->gr_gid);
    }
    const struct {
        QString path;
        // 01775 lets the group add entries, while the sticky bit keeps members from removing or
        // renaming those of others. The version folder keeps 0755, so its files can be changed
        // only by their owner.
        mode_t mode;
        bool shared;
    } cases[] = { { root, 01775, true }, { engine, 01775, true }, { version, 0755, false } };
    for (const auto& c : cases) {
        struct stat st { };
        ASSERT_EQ(::stat(QFile::encodeName(c.path).constData(), &st), 0);
        // The mask drops the file type but keeps the sticky bit; masking with 0777 would lose it.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path.toStdString();
        if (c.shared) {
            EXPECT_EQ(st.st_gid, expected) << c.path.toStdString();
        }
    }
}

TEST(InstallSources, TarballsAreKnownByTheirPath)
{
    // Only the path counts, in any letter case. "x.tgz?sig=1" is a tarball because the query is
    // left out, and "x.zip?f=a.tgz" is not, for the same reason. A text without a scheme is judged
    // alike.
    const struct {
        const char* source;
        bool tarball;
    } cases[] = {
        { "https://h/a/redis.tar.gz", true },
        { "https://h/a/REDIS.TGZ", true },
        { "https://h/x.tgz?sig=1", true },
        { "https://h/x.zip?f=a.tgz", false },
        { "https://h/x.tar.xz", false },
        { "x.tar.gz", true },
        { "https://h/x.zip", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(BinariesInstaller::isTarballSource(QLatin1String(c.source)), c.tarball) << c.source;
}

// A catalog served on loopback names the Redis archive with its digest; the installed server answers PING.
TEST_F(InstallPipeline, ACatalogEntryInstallsARedisThatAnswers)
{
    // The route must exist before the catalog is built, as the entry points at this address.
    m_server.route(QStringLiteral("/binaries/redis/redis.zip"),
        FixtureServer::Reply::http(200, "application/zip", archives().zip));
    // All three values go in with one arg call, so a percent sign within an inserted value cannot
    // be taken for another placeholder.
    const QByteArray catalog = QStringLiteral(
        R"({"Drivers":["Redis"],"Versions":{"Redis":[{"Version":"%1","Source":"%2","MinimumSystemVersion":"10.12","Archs":"Intel | ARM","Checksum":"%3"}]}})")
                                   .arg(archives().version, m_server.url(QStringLiteral("/binaries/redis/redis.zip")),
                                       archives().zipSha256)
                                   .toUtf8();
    m_server.route(QStringLiteral("/osx/engines"), FixtureServer::Reply::http(200, "application/json", catalog));

    m_home->setEnv("ORVANE_CATALOG_URL", m_server.url(QStringLiteral("/osx/engines")));
    // This fixture does not clear the defaults by itself. Doing so here and at the end keeps the
    // catalog away from other tests.
    UserDefaults::resetForTesting();
    std::optional<bool> replaced;
    EngineVersionCatalog::refresh([&](bool r) { replaced = r; });
    ASSERT_TRUE(waitUntil([&] { return replaced.has_value(); }));
    ASSERT_TRUE(*replaced);
    const auto stored = EngineVersionCatalog::current();
    ASSERT_TRUE(stored);
    const DEVersionModel entry = stored->versionsFor(QStringLiteral("Redis")).first();

    // Address, digest and version all come from the stored entry, so the install uses just what
    // the catalog says. A missing digest would become an empty text, which means no check.
    const auto install = run(request(entry.source, entry.checksum.value_or(QString()), entry.version));
    ASSERT_TRUE(install->success) << install->message.toStdString();

    const QString socket = m_home->file(QStringLiteral("redis.sock"));
    QProcess redis;
    // Port 0 turns TCP off, so the server cannot clash with another one on this machine. The empty
    // save rule and the disabled append-only file keep it from writing data.
    redis.start(installedProgram(),
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--unixsocket"), socket,
            QStringLiteral("--dir"), m_home->path(), QStringLiteral("--save"), QString(),
            QStringLiteral("--appendonly"), QStringLiteral("no") });
    ASSERT_TRUE(redis.waitForStarted());
    QLocalSocket client;
    // The socket file appears some time after the process has started, so connecting is tried
    // again until it succeeds.
    ASSERT_TRUE(waitUntil([&] {
        client.connectToServer(socket);
        return client.waitForConnected(100);
    }));
    client.write("PING\r\n");
    QByteArray reply;
    // The reply may arrive in pieces, so it is collected until the line end is there.
    EXPECT_TRUE(waitUntil([&] {
        client.waitForReadyRead(50);
        reply += client.readAll();
        return reply.contains("\r\n");
    }));
    EXPECT_EQ(reply, QByteArray("+PONG\r\n"));
    redis.terminate();
    // Waits for the end of the process, so the server is gone before its working folder is
    // removed.
    redis.waitForFinished();
    UserDefaults::resetForTesting();
}
