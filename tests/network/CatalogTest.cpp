/*
 * Pins the contents of the built-in engine catalog and the rules by which catalog text is read,
 * written and used for folder names. The text is decoded by the model directly and also reached
 * per engine through the release service, which can swap the download hosts for ones from the
 * environment. The decoding tests feed small hand-made documents to the same parser and check that
 * one unsuitable member rejects the whole document. No test here downloads anything.
 */
#include "records/BuiltInCatalog.h"
#include "records/DEEngineVersionModel.h"
#include "records/EngineReleaseService.h"

#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

TEST(BuiltInCatalog, DecodesWithEveryEngineInOrder)
{
    const auto catalog = DEEngineVersionModel::parse(BuiltInCatalog::text());
    ASSERT_TRUE(catalog);
    // The drivers are a list of their own and shorter than the set of engines with versions: three
    // names here against six below.
    EXPECT_EQ(catalog->drivers,
        (QStringList { QStringLiteral("PostgreSQL"), QStringLiteral("MySQL"), QStringLiteral("Redis") }));
    const struct {
        const char* type;
        qsizetype count;
        // The first and last versions pin the order of the list, which callers rely on when they
        // take an entry by position.
        const char* first;
        const char* last;
        bool checksummed;
    } engines[] = {
        { "MySQL", 20, "9.7.2_arm64", "5.7.23", false },
        { "PostgreSQL", 12, "18.4_arm", "9.5.0", false },
        { "MariaDB", 4, "12.3.2_arm", "10.11.6_intel", false },
        { "Redis", 6, "7.0.0", "3.2.12", false },
        { "MongoDB", 10, "8.3.11_arm64", "6.0.29_x86_64", false },
        { "Elasticsearch", 8, "9.5.4_arm64", "8.19.21_x86_64", false },
    };
    qsizetype total = 0;
    for (const auto& e : engines) {
        SCOPED_TRACE(e.type);
        const auto list = EngineReleaseService::bundledVersions(QLatin1String(e.type));
        // Must stop the test on a wrong count, because taking the first or last element of an
        // empty list is not allowed.
        ASSERT_EQ(list.size(), e.count);
        EXPECT_EQ(list.first().version, QLatin1String(e.first));
        EXPECT_EQ(list.last().version, QLatin1String(e.last));
        for (const auto& v : list) {
            // An installed version lives in a folder of its own name, so each version text has to
            // be a single plain path component.
            EXPECT_TRUE(DEVersionModel::isSafeFolderName(v.version)) << v.version.toStdString();
            EXPECT_TRUE(v.source.startsWith(QLatin1String("https://"))) << v.source.toStdString();
            EXPECT_EQ(v.checksum.has_value(), e.checksummed);
        }
        total += list.size();
    }
    // Six engines in the decoded text match the six rows above, so none can be added without a
    // row. The counts add up as 20 + 12 + 4 + 6 + 10 + 8 = 60.
    EXPECT_EQ(catalog->versions.size(), 6);
    EXPECT_EQ(total, 60);

    const auto maria = EngineReleaseService::bundledVersions(QStringLiteral("MariaDB"));
    // Position 2 is the third of four MariaDB entries. The archive name is not derivable from the
    // version text, so the address is checked in full.
    EXPECT_EQ(maria.at(2).source, QStringLiteral("https://orvane.invalid/binaries/mariadb/10.11.6_arm_1.zip"));
    const auto mongo = EngineReleaseService::bundledVersions(QStringLiteral("MongoDB"));
    // The entry after the arm64 build of 8.3.11 is the Intel build of the same release.
    EXPECT_EQ(mongo.at(1).source, QStringLiteral("https://fastdl.mongodb.org/osx/mongodb-macos-x86_64-8.3.11.tgz"));
    EXPECT_EQ(mongo.at(1).archs, QStringLiteral("Intel"));
    EXPECT_EQ(mongo.at(7).minimumSystemVersion, QStringLiteral("10.14"));
    const auto elastic = EngineReleaseService::bundledVersions(QStringLiteral("Elasticsearch"));
    EXPECT_EQ(elastic.at(0).source,
        QStringLiteral(
            "https://artifacts.elastic.co/downloads/elasticsearch/elasticsearch-9.5.4-darwin-aarch64.tar.gz"));
    EXPECT_EQ(
        EngineReleaseService::bundledVersions(QStringLiteral("Redis")).first().archs, QStringLiteral("Intel | ARM"));

    // Names must match exactly, including case: "mongodb" finds nothing although "MongoDB" has ten
    // versions. An unknown engine gives an empty list, not an error.
    for (const char* unknown : { "Homebrew", "mongodb", "" })
        EXPECT_TRUE(EngineReleaseService::bundledVersions(QLatin1String(unknown)).isEmpty()) << unknown;
}

TEST(BuiltInCatalog, ArchiveHostsFollowTheEnvironment)
{
    TempHome home;
    // Three different ports show which variable feeds which engine. Only the scheme and host are
    // replaced; the path after them stays, as in /binaries/redis/7.0.0.zip.
    home.setEnv("ORVANE_ENGINE_ARCHIVE_HOST", QStringLiteral("http://127.0.0.1:4711"));
    home.setEnv("ORVANE_MONGODB_DOWNLOAD_HOST", QStringLiteral("http://127.0.0.1:4712"));
    home.setEnv("ORVANE_ELASTIC_DOWNLOAD_HOST", QStringLiteral("http://127.0.0.1:4713"));
    EXPECT_EQ(EngineReleaseService::bundledVersions(QStringLiteral("Redis")).first().source,
        QStringLiteral("http://127.0.0.1:4711/binaries/redis/7.0.0.zip"));
    EXPECT_TRUE(EngineReleaseService::bundledVersions(QStringLiteral("MongoDB"))
                    .first()
                    .source.startsWith(QLatin1String("http://127.0.0.1:4712/osx/")));
    EXPECT_TRUE(EngineReleaseService::bundledVersions(QStringLiteral("Elasticsearch"))
                    .first()
                    .source.startsWith(QLatin1String("http://127.0.0.1:4713/downloads/")));
    // The host is also readable from a service object, and it has to follow the same variable as
    // the catalog entries.
    EXPECT_EQ(EngineReleaseService().elasticsearchDownloadHost, QStringLiteral("http://127.0.0.1:4713"));
}

TEST(CatalogDecoding, FollowsTheStrictReader)
{
    // The members come without their braces, so a case can append one more before closing the
    // object.
    const QString entry
        = QStringLiteral(R"("Source":"https://h/x.zip","Version":"1.0","MinimumSystemVersion":"10.13","Archs":"ARM")");
    auto catalog = [](const QString& entries) {
        return QStringLiteral(R"({"Drivers":["Redis"],"Versions":{"Redis":[%1]}})").arg(entries);
    };
    const struct {
        const char* name;
        QString text;
        bool decodes;
        // Looked at only when the text decodes and holds at least one entry.
        bool hasChecksum;
    } cases[] = {
        { "plain entry", catalog(QLatin1Char('{') + entry + QLatin1Char('}')), true, false },
        { "with checksum", catalog(QLatin1Char('{') + entry + QStringLiteral(R"(,"Checksum":"sha256:ab"})")), true,
            true },
        { "null checksum is absent", catalog(QLatin1Char('{') + entry + QStringLiteral(R"(,"Checksum":null})")), true,
            false },
        { "unknown members ignored", catalog(QLatin1Char('{') + entry + QStringLiteral(R"(,"Extra":[1,2]})")), true,
            false },
        { "empty lists", QStringLiteral(R"({"Drivers":[],"Versions":{}})"), true, false },
        { "numeric checksum", catalog(QLatin1Char('{') + entry + QStringLiteral(R"(,"Checksum":5})")), false, false },
        { "missing Archs", catalog(QStringLiteral(R"({"Source":"s","Version":"1","MinimumSystemVersion":"10.13"})")),
            false, false },
        { "numeric Version",
            catalog(QStringLiteral(R"({"Source":"s","Version":1,"MinimumSystemVersion":"10.13","Archs":"ARM"})")),
            false, false },
        { "no Drivers", QStringLiteral(R"({"Versions":{}})"), false, false },
        { "Drivers not texts", QStringLiteral(R"({"Drivers":[1],"Versions":{}})"), false, false },
        { "Versions not lists", QStringLiteral(R"({"Drivers":[],"Versions":{"Redis":{}}})"), false, false },
        { "array root", QStringLiteral(R"([{"Drivers":[],"Versions":{}}])"), false, false },
        { "bare string", QStringLiteral(R"("catalog")"), false, false },
        { "trailing comma", QStringLiteral(R"({"Drivers":[],"Versions":{},})"), false, false },
        { "empty text", QString(), false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = DEEngineVersionModel::parse(c.text);
        // Has to stop the test on a mismatch, since the next lines read the parsed value. Null and
        // a number are treated differently: a null checksum means none, while the number 5 fails
        // the document.
        ASSERT_EQ(parsed.has_value(), c.decodes);
        if (c.decodes && !parsed->versions.isEmpty()) {
            EXPECT_EQ(parsed->versionsFor(QStringLiteral("Redis")).first().checksum.has_value(), c.hasChecksum);
        }
    }
}

TEST(CatalogDecoding, EncodesInTheCatalogOrder)
{
    DEVersionModel v { QStringLiteral("https://h/a \"b\".zip"), QStringLiteral("7.0.0"), QStringLiteral("10.12"),
        QStringLiteral("Intel | ARM"), std::nullopt };
    // The comparison is byte for byte: members in a fixed order, no spaces, quotes escaped,
    // slashes left alone, and no Checksum member at all while the value is absent.
    EXPECT_EQ(v.encode(),
        QByteArray(
            R"({"Source":"https://h/a \"b\".zip","Version":"7.0.0","MinimumSystemVersion":"10.12","Archs":"Intel | ARM"})"));
    v.checksum = QStringLiteral("sha256:00");
    EXPECT_TRUE(v.encode().endsWith(R"("Archs":"Intel | ARM","Checksum":"sha256:00"})"));
    DEEngineVersionModel model { { QStringLiteral("Redis") }, { { QStringLiteral("Redis"), { v } } } };
    // Writing and reading back must give an equal entry, with the quoted address and the checksum
    // intact.
    const auto again = DEEngineVersionModel::parse(QString::fromUtf8(model.encode()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->versionsFor(QStringLiteral("Redis")), QList<DEVersionModel> { v });
}

TEST(CatalogDecoding, OnlySinglePlainComponentsNameFolders)
{
    for (const char* ok : { "7.0.0", "8.0.32_arm64", "10.11.6-intel" })
        EXPECT_TRUE(DEVersionModel::isSafeFolderName(QLatin1String(ok))) << ok;
    // Read as UTF-8 so that the last sample is one letter outside ASCII. The sample with a line
    // break at its end matters because a pattern closed with a plain dollar sign can accept it.
    for (const char* bad : { "", ".", "..", "../x", "a/b", "/abs", "7.0 0", "7.0\n", "ü" })
        EXPECT_FALSE(DEVersionModel::isSafeFolderName(QString::fromUtf8(bad))) << bad;
}
