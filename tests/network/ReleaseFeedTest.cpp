/*
 * Runs EngineReleaseService against a local fixture server and checks which release records come
 * out of the MongoDB and Elasticsearch feeds, and when the answer is an empty optional instead.
 * The service takes three addresses: the MongoDB feed, the Elasticsearch version list and the base
 * for Elasticsearch downloads; a test fills in those it needs. fetch turns the asynchronous call
 * into a finished result, and describe flattens records into text so that whole lists compare at
 * once. The last test needs no server and covers the static helpers for minimum system version,
 * ordering and number parsing.
 */
#include "records/EngineReleaseService.h"

#include "platform/dispatch/Dispatch.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using testing_support::waitUntil;

namespace {

// Shared by the waiting test and the callback. An empty records value can mean "not answered yet"
// or "failed", so done is what tells the two apart.
struct Delivery {
    bool done = false;
    bool onMain = false;
    std::optional<QList<DEVersionModel>> records;
};

std::shared_ptr<Delivery> fetch(const EngineReleaseService& service, const QString& type)
{
    auto d = std::make_shared<Delivery>();
    // Capturing the shared pointer by value keeps the state alive even if the answer comes after
    // the wait below has given up.
    service.fetchVersions(type, [d](const auto& records) {
        d->onMain = dispatch::isMainThread();
        d->records = records;
        d->done = true;
    });
    // The callback must not run inside fetchVersions, even when the type or address is refused at
    // once. It is due on the main thread, which is still busy here and gets to it during
    // waitUntil.
    EXPECT_FALSE(d->done);
    EXPECT_TRUE(waitUntil([&] { return d->done; }));
    EXPECT_TRUE(d->onMain);
    return d;
}

QStringList describe(const QList<DEVersionModel>& records)
{
    // Ten characters of checksum are the seven of "sha256:" or "sha512:" plus three digits, enough
    // to tell the fixture digests apart. A record without a checksum ends in a bare space.
    QStringList out;
    for (const auto& r : records)
        out.append(r.version + QLatin1Char(' ') + r.archs + QLatin1Char(' ') + r.minimumSystemVersion + QLatin1Char(' ')
            + r.checksum.value_or(QString()).left(10));
    return out;
}

FixtureServer::Reply json(const QByteArray& body)
{
    return FixtureServer::Reply::http(200, "application/json", body);
}

QString sha512Path(const char* number, const char* arch)
{
    return QStringLiteral("/downloads/elasticsearch/elasticsearch-%1-darwin-%2.tar.gz.sha512")
        .arg(QLatin1String(number), QLatin1String(arch));
}

FixtureServer::Reply sha512Answer(char digit)
{
    // 128 characters is the length of a SHA-512 digest in hex. The file name after it must be cut
    // off by the service, as in real checksum files.
    return FixtureServer::Reply::http(200, "text/plain", QByteArray(128, digit) + "  elasticsearch.tar.gz\n");
}

} // namespace

TEST(MongoDBFeed, KeepsProductionMacBaseDownloadsWithSoundDigests)
{
    FixtureServer server;
    server.route(QStringLiteral("/current.json"),
        json(testing_support::readFile(testing_support::fixture(QStringLiteral("network/mongodb-feed-filters.json")))));
    server.route(QStringLiteral("/bad.json"),
        json(testing_support::readFile(
            testing_support::fixture(QStringLiteral("network/mongodb-feed-wrongly-typed-flag.json")))));
    server.route(QStringLiteral("/html.json"), FixtureServer::Reply::http(200, "text/html", "<html>"));

    EngineReleaseService service(server.url(QStringLiteral("/current.json")), {}, {});
    const auto good = fetch(service, QStringLiteral("MongoDB"));
    ASSERT_TRUE(good->records);
    EXPECT_EQ(describe(*good->records),
        (QStringList {
            QStringLiteral("8.0.4_arm64 ARM 14.0 sha256:aaa"),
            QStringLiteral("8.0.4_x86_64 Intel 14.0 sha256:bbb"),
            QStringLiteral("7.0.5_arm64 ARM 11.0 sha256:aaa"),
            QStringLiteral("7.0.5_x86_64 Intel 10.14 sha256:aaa"),
        }));
    EXPECT_EQ(
        good->records->first().source, QStringLiteral("https://fastdl.mongodb.org/osx/mongodb-macos-arm64-X.tgz"));

    // A feed with a wrongly typed flag, a path with no route and a body that is not JSON. Each
    // must give no value at all, rather than an empty or partial list.
    for (const char* failing : { "/bad.json", "/missing.json", "/html.json" }) {
        SCOPED_TRACE(failing);
        EngineReleaseService other(server.url(QLatin1String(failing)), {}, {});
        EXPECT_FALSE(fetch(other, QStringLiteral("MongoDB"))->records.has_value());
    }
    // The type picks the feed: an engine without one fails although this service holds a working
    // MongoDB address.
    EXPECT_FALSE(fetch(service, QStringLiteral("Redis"))->records.has_value());
    // The temporary service lives until the end of the full expression, so it outlasts the wait
    // inside fetch.
    EXPECT_FALSE(fetch(EngineReleaseService(QStringLiteral("::not a url"), {}, {}), QStringLiteral("MongoDB"))
                     ->records.has_value());
}

TEST(ElasticsearchFeed, StepsDownPatchesOnNotFoundWithinThreeRequests)
{
    // Just 8.19 and 9.0 are both a plain major.minor alias and the line of a listed version.
    // 7.17.3 has no alias, 7.16 has no version, and "8.x" and "9.2-SNAPSHOT" are not plain lines,
    // so none of these may cause a request.
    const QByteArray versions = R"({"versions":["8.19.20","8.19.21","8.19.22","8.19.1.2","9.0.0","7.17.3"],
                                   "aliases":["8.19","9.0","8.x","9.2-SNAPSHOT","7.16"]})";
    // The two architectures step down separately. In the first case aarch64 gets 404 for 8.19.22
    // and an answer for 8.19.21, while x86_64 stops at 8.19.22. In the second both give up after
    // 22, 21 and 20, so 8.19.19 is not asked for. 9.0.0 is tried once per architecture, as there
    // is no patch below 0.
    const struct {
        const char* name;
        QStringList answering; // ".sha512" paths that answer; all others are 404
        QStringList expected;
        QMap<QString, int> counts;
    } cases[] = {
        { "older patch answers", { sha512Path("8.19.21", "aarch64"), sha512Path("8.19.22", "x86_64") },
            { QStringLiteral("8.19.22_x86_64 Intel 13.0 sha512:111"),
                QStringLiteral("8.19.21_arm64 ARM 15.0 sha512:111") },
            { { sha512Path("8.19.22", "aarch64"), 1 }, { sha512Path("8.19.21", "aarch64"), 1 },
                { sha512Path("8.19.20", "aarch64"), 0 }, { sha512Path("8.19.22", "x86_64"), 1 },
                { sha512Path("8.19.21", "x86_64"), 0 }, { sha512Path("9.0.0", "aarch64"), 1 },
                { sha512Path("9.0.0", "x86_64"), 1 } } },
        { "nothing answers", {}, {},
            { { sha512Path("8.19.22", "aarch64"), 1 }, { sha512Path("8.19.21", "aarch64"), 1 },
                { sha512Path("8.19.20", "aarch64"), 1 }, { sha512Path("8.19.19", "aarch64"), 0 },
                { sha512Path("8.19.22", "x86_64"), 1 }, { sha512Path("8.19.21", "x86_64"), 1 },
                { sha512Path("8.19.20", "x86_64"), 1 }, { sha512Path("9.0.0", "aarch64"), 1 },
                { sha512Path("9.0.0", "x86_64"), 1 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case starts the request counts at zero.
        FixtureServer server;
        server.route(QStringLiteral("/v1/versions"), json(versions));
        for (const QString& path : c.answering)
            server.route(path, sha512Answer('1'));
        EngineReleaseService service({}, server.url(QStringLiteral("/v1/versions")), server.url());
        const auto d = fetch(service, QStringLiteral("Elasticsearch"));
        // An empty expected list stands for a missing value, not for a list without records.
        if (c.expected.isEmpty()) {
            EXPECT_FALSE(d->records.has_value());
        } else {
            ASSERT_TRUE(d->records);
            EXPECT_EQ(describe(*d->records), c.expected);
            // Records come newest first, so the first is 8.19.22, and its source is the checksum
            // path without ".sha512".
            EXPECT_EQ(d->records->first().source,
                server.url(QStringLiteral("/downloads/elasticsearch/elasticsearch-8.19.22-darwin-x86_64.tar.gz")));
        }
        for (auto it = c.counts.cbegin(); it != c.counts.cend(); ++it)
            EXPECT_EQ(server.requestCount(it.key()), it.value()) << it.key().toStdString();
        // The total is the version list plus the sum of the counts: 1 + 5 = 6 in the first case
        // and 1 + 8 = 9 in the second. A request to a path missing from the table would pass the
        // loop above but break this sum.
        EXPECT_EQ(
            server.requests().size(), 1 + [&] {
                int n = 0;
                for (int v : c.counts)
                    n += v;
                return n;
            }());
    }
}

TEST(ElasticsearchFeed, UnusableAnswersCompleteWithNothing)
{
    FixtureServer server;
    // The bodies fail at different stages: an alias that is a number, no aliases key, no usable
    // line, and finally a sound list whose digests fail.
    server.route(QStringLiteral("/typed"), json(R"({"versions":["8.19.1"],"aliases":[819]})"));
    server.route(QStringLiteral("/partial"), json(R"({"versions":["8.19.1"]})"));
    server.route(QStringLiteral("/nolines"), json(R"({"versions":["8.19.1"],"aliases":["8.x"]})"));
    server.route(QStringLiteral("/short"), json(R"({"versions":["8.19.1"],"aliases":["8.19"]})"));
    // 127 digits are one short of a digest. The x86_64 answer below has a full 128, so its status
    // 500 is the reason it fails.
    server.route(
        sha512Path("8.19.1", "aarch64"), FixtureServer::Reply::http(200, "text/plain", QByteArray(127, 'a') + "  x\n"));
    server.route(sha512Path("8.19.1", "x86_64"), FixtureServer::Reply::http(500, "text/plain", QByteArray(128, 'a')));
    for (const char* path : { "/typed", "/partial", "/nolines", "/short", "/absent" }) {
        SCOPED_TRACE(path);
        EngineReleaseService service({}, server.url(QLatin1String(path)), server.url());
        EXPECT_FALSE(fetch(service, QStringLiteral("Elasticsearch"))->records.has_value());
    }
    // The server serves all five paths, so a count of one also shows that the other four stopped
    // before asking for digests.
    EXPECT_EQ(server.requestCount(sha512Path("8.19.1", "x86_64")), 1); // other failures are not retried
}

TEST(ReleaseOrdering, MinimumSystemVersionComesFromTheNearestBuiltInLine)
{
    const auto mongo = EngineReleaseService::bundledVersions(QStringLiteral("MongoDB"));
    const auto elastic = EngineReleaseService::bundledVersions(QStringLiteral("Elasticsearch"));
    // Versions absent from the built-in lists borrow the value of a nearby line for the same
    // architecture, so 9.0.0 on ARM gets MongoDB's 14.0. A short version such as "9.4" works too.
    // The combined text "Intel | ARM" yields an empty string.
    const struct {
        const char* version;
        const char* archs;
        const QList<DEVersionModel>* builtIn;
        const char* expected;
    } cases[] = {
        { "8.0.7", "ARM", &mongo, "14.0" },
        { "5.0.3", "ARM", &mongo, "11.0" },
        { "9.0.0", "ARM", &mongo, "14.0" },
        { "7.0.1", "Intel", &mongo, "10.14" },
        { "9.1.2", "ARM", &elastic, "15.0" },
        { "9.4", "Intel", &elastic, "13.0" },
        { "8.0.1", "Intel | ARM", &mongo, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            EngineReleaseService::minimumSystemVersion(QLatin1String(c.version), QLatin1String(c.archs), *c.builtIn),
            QLatin1String(c.expected))
            << c.version << " " << c.archs;

    QList<DEVersionModel> records;
    for (const char* v :
        { "8.0.10_x86_64", "8.0.9_arm64", "8.0.10_arm64", "8.0_arm64", "10.0.0_x86_64", "8.0.10.1_x86_64" })
        records.append(DEVersionModel { {}, QLatin1String(v), {},
            QString::fromLatin1(v).endsWith(QLatin1String("arm64")) ? QStringLiteral("ARM") : QStringLiteral("Intel"),
            {} });
    EngineReleaseService::sortNewestFirst(records);
    QStringList order;
    for (const auto& r : records)
        order.append(r.version);
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("10.0.0_x86_64"), QStringLiteral("8.0.10.1_x86_64"),
            QStringLiteral("8.0.10_arm64"), QStringLiteral("8.0.10_x86_64"), QStringLiteral("8.0.9_arm64"),
            QStringLiteral("8.0_arm64") }));
    // The architecture suffix must not add a part of its own.
    EXPECT_EQ(EngineReleaseService::numericParts(QStringLiteral("9.7.1_arm")), (QList<qint64> { 9, 7, 1 }));
}
