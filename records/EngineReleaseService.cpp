/*
 * Finds downloadable MongoDB and Elasticsearch versions online and turns them into catalog
 * records. The MongoDB feed already holds addresses and digests, so one request is enough.
 * Elasticsearch needs a list of versions first and then one digest lookup per release line and
 * processor, gathered in a shared run whose group signals the end. Both paths finish in deliver(),
 * which sorts and reports on the main queue. The feeds give no minimum system version, so it is
 * derived from the bundled catalog.
 */
#include "records/EngineReleaseService.h"

#include "control/NetworkService.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/DispatchGroup.h"
#include "records/BuiltInCatalog.h"
#include "records/DEEngineVersionModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace {

// Applies to each request separately, so an Elasticsearch fetch with repeated lookups can take
// longer in total.
constexpr std::chrono::seconds kFeedTimeout { 30 };
// A release line costs at most this many ".sha512" requests per processor.
constexpr int kLookupAttempts = 3;

using Records = QList<DEVersionModel>;

// The single way out for every fetch, successful or not. The list is taken by value, so sorting
// leaves the caller's copy alone. An empty list is reported as nothing, which means a completion
// that receives a list can count on at least one record.
void deliver(Records records, const EngineReleaseService::Completion& completion)
{
    EngineReleaseService::sortNewestFirst(records);
    dispatch::main([records, completion] {
        if (records.isEmpty())
            completion(std::nullopt);
        else
            completion(records);
    });
}

bool isHex(const QString& s, qsizetype length)
{
    // The pattern checks only the characters; the size comparison sets the length, 64 digits for
    // SHA-256 and 128 for SHA-512.
    static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]*")));
    return s.size() == length && hex.match(s).hasMatch();
}

// Keys as the feed's reader sees them: "production_release" becomes "productionRelease" (the first word
// lower-cased, the others capitalised); leading and trailing underscores stay.
QString fromSnakeCase(const QString& key)
{
    if (!key.contains(QLatin1Char('_')))
        return key;
    qsizetype first = 0;
    while (first < key.size() && key.at(first) == QLatin1Char('_'))
        ++first;
    if (first == key.size())
        return key;
    qsizetype last = key.size() - 1;
    while (last > first && key.at(last) == QLatin1Char('_'))
        --last;
    const QStringList words = key.mid(first, last - first + 1).split(QLatin1Char('_'), Qt::SkipEmptyParts);
    // A single word keeps its capitals, with or without outer underscores: "_ID" stays "_ID" and
    // is not lower-cased.
    if (words.size() == 1)
        return key;
    QString joined = words.first().toLower();
    // For "_release_candidate" the words are "release" and "candidate", giving "releaseCandidate"
    // with the leading underscore put back. Doubled underscores inside vanish, since empty words
    // were skipped.
    for (qsizetype i = 1; i < words.size(); ++i)
        joined += words.at(i).left(1).toUpper() + words.at(i).mid(1).toLower();
    return key.left(first) + joined + key.mid(last + 1);
}

// Rebuilds the value recursively, renaming keys at every depth and leaving other values as they
// are. If two keys of one object convert to the same name, the one visited last wins.
QJsonValue convertKeys(const QJsonValue& value)
{
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& v : value.toArray())
            out.append(convertKeys(v));
        return out;
    }
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject in = value.toObject();
        for (auto it = in.begin(); it != in.end(); ++it)
            out.insert(fromSnakeCase(it.key()), convertKeys(it.value()));
        return out;
    }
    return value;
}

// Strict member readers: a missing optional member gives nothing, a wrongly typed one fails the whole feed.
struct Strict {
    // Once set it stays set, so a caller can read several members in a row and test it once. That
    // test must come before a required result is dereferenced, because a failed read returns
    // nothing.
    bool failed = false;

    std::optional<QString> text(const QJsonObject& o, const char* key, bool required)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isString())
            return v.toString();
        if (required || !(v.isUndefined() || v.isNull()))
            failed = true;
        return std::nullopt;
    }
    std::optional<bool> flag(const QJsonObject& o, const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isBool())
            return v.toBool();
        if (!(v.isUndefined() || v.isNull()))
            failed = true;
        return std::nullopt;
    }
    std::optional<QJsonArray> array(const QJsonObject& o, const char* key, bool required)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isArray())
            return v.toArray();
        if (required || !(v.isUndefined() || v.isNull()))
            failed = true;
        return std::nullopt;
    }
    // Takes the value and not a key, unlike its siblings, so that it also serves array elements.
    std::optional<QJsonObject> object(const QJsonValue& v, bool required)
    {
        if (v.isObject())
            return v.toObject();
        if (required || !(v.isUndefined() || v.isNull()))
            failed = true;
        return std::nullopt;
    }
};

// Missing data, broken JSON and a top level that is not an object all give nothing, so callers
// have one failure case to handle.
std::optional<QJsonObject> readObject(const std::optional<QByteArray>& data)
{
    if (!data)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

// The MongoDB feed's usable downloads, or nothing when the feed does not decode.
std::optional<Records> parseMongoDBFeed(const QJsonObject& raw, const Records& builtIn)
{
    // Keys are converted first, so the reads below find "productionRelease" even where the feed
    // writes "production_release".
    const QJsonObject feed = convertKeys(raw).toObject();
    Strict s;
    const auto releases = s.array(feed, "versions", true);
    if (!releases)
        return std::nullopt;
    Records out;
    for (const QJsonValue& releaseValue : *releases) {
        const auto release = s.object(releaseValue, true);
        if (!release)
            return std::nullopt;
        const auto version = s.text(*release, "version", true);
        const auto production = s.flag(*release, "productionRelease");
        const auto candidate = s.flag(*release, "releaseCandidate");
        const auto development = s.flag(*release, "developmentRelease");
        const auto downloads = s.array(*release, "downloads", false);
        if (s.failed)
            return std::nullopt;
        // Every download is decoded, even of a release that is skipped: a wrongly typed member anywhere fails.
        Records candidates;
        for (const QJsonValue& downloadValue : downloads.value_or(QJsonArray {})) {
            const auto download = s.object(downloadValue, true);
            if (!download)
                return std::nullopt;
            const auto target = s.text(*download, "target", false);
            const auto edition = s.text(*download, "edition", false);
            const auto arch = s.text(*download, "arch", false);
            const auto archive = s.object(download->value(QLatin1String("archive")), false);
            std::optional<QString> url, sha256;
            if (archive) {
                url = s.text(*archive, "url", true);
                sha256 = s.text(*archive, "sha256", false);
            }
            if (s.failed)
                return std::nullopt;
            // Comparing an empty optional with a text counts as different, so a download without
            // target, edition or arch is skipped and does not fail the feed. The address can be
            // dereferenced once an archive exists, because a missing one has already set the
            // failure flag.
            if (target != QStringLiteral("macos") || edition != QStringLiteral("base")
                || (arch != QStringLiteral("arm64") && arch != QStringLiteral("x86_64")) || !archive
                || !url->startsWith(QLatin1String("https://")) || !sha256 || !isHex(*sha256, 64))
                continue;
            DEVersionModel record;
            record.source = *url;
            // Gives names in the catalog's style, such as "8.0.32_arm64".
            record.version = *version + QLatin1Char('_') + *arch;
            record.archs = *arch == QLatin1String("arm64") ? QStringLiteral("ARM") : QStringLiteral("Intel");
            record.checksum = QStringLiteral("sha256:") + sha256->toLower();
            record.minimumSystemVersion = EngineReleaseService::minimumSystemVersion(*version, record.archs, builtIn);
            candidates.append(record);
        }
        // The production flag must be present and true, while the other two may be missing. The
        // version test also drops texts such as "8.1.0-rc0", whatever the flags say.
        if (production == true && candidate != true && development != true
            && EngineReleaseService::isReleaseVersion(*version))
            out.append(candidates);
    }
    return out;
}

// State shared by all lookups of one fetch. Every callback holds the shared pointer, so it lives
// until the last one is done.
struct ElasticsearchRun {
    Records records; // touched on the main queue only
    DispatchGroup group;
    Records builtIn;
    QString downloadHost;
};

QString elasticsearchArchiveURL(const QString& host, const QString& number, const QString& arch)
{
    return host + QStringLiteral("/downloads/elasticsearch/elasticsearch-") + number + QStringLiteral("-darwin-") + arch
        + QStringLiteral(".tar.gz");
}

// Asks for the ".sha512" file of one archive and builds a record from the answer. Each call stands
// for one group entry made by the caller, and every path must either call finish once or pass the
// entry on to a retry; otherwise the group would never empty and the completion would not run.
void lookUpElasticsearchArchive(
    std::shared_ptr<ElasticsearchRun> run, QString alias, qint64 patch, QString arch, int attemptsLeft)
{
    const QString number = alias + QLatin1Char('.') + QString::number(patch);
    const QString archiveURL = elasticsearchArchiveURL(run->downloadHost, number, arch);
    // Appending and leaving happen in the same main queue block, in this order, so the record is
    // in the list before the group can see this lookup as done.
    auto finish = [run](std::optional<DEVersionModel> record) {
        dispatch::main([run, record] {
            if (record)
                run->records.append(*record);
            run->group.leave();
        });
    };
    const QUrl url(archiveURL + QStringLiteral(".sha512"), QUrl::StrictMode);
    // A relative text can be a valid QUrl, so the scheme is tested as well.
    if (!url.isValid() || url.scheme().isEmpty()) {
        finish(std::nullopt);
        return;
    }
    NetworkService::shared().dataTask(url, kFeedTimeout, [=](int status, const std::optional<QByteArray>& data) {
        if (status == 404) {
            // A missing archive makes it try the patch before. Starting at patch 7 with three
            // attempts it asks for 7, 6 and 5; starting at 1 it stops after 0. The retry takes
            // over the group entry, so there is no further enter.
            if (patch >= 1 && attemptsLeft > 1)
                lookUpElasticsearchArchive(run, alias, patch - 1, arch, attemptsLeft - 1);
            else
                finish(std::nullopt);
            return;
        }
        if (!data) {
            finish(std::nullopt);
            return;
        }
        // Only the first word is the digest; a file name may follow it. Empty content gives an
        // empty word, which the length test refuses.
        const QString word = QString::fromUtf8(*data).split(QLatin1Char(' '), Qt::SkipEmptyParts).value(0);
        if (!isHex(word, 128)) {
            finish(std::nullopt);
            return;
        }
        DEVersionModel record;
        record.source = archiveURL;
        // Uses the patch that answered, so after a fallback the two processors of one line can
        // carry different versions.
        record.version
            = number + (arch == QLatin1String("aarch64") ? QStringLiteral("_arm64") : QStringLiteral("_x86_64"));
        record.archs = arch == QLatin1String("aarch64") ? QStringLiteral("ARM") : QStringLiteral("Intel");
        record.checksum = QStringLiteral("sha512:") + word.toLower();
        record.minimumSystemVersion = EngineReleaseService::minimumSystemVersion(number, record.archs, run->builtIn);
        finish(record);
    });
}

// Compares number by number, and when one list is the start of the other the shorter is smaller:
// 8.2 comes before 8.2.0, and 8.2 before 8.19.
int compareParts(const QList<qint64>& a, const QList<qint64>& b)
{
    for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a.at(i) != b.at(i))
            return a.at(i) < b.at(i) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace

EngineReleaseService::EngineReleaseService(
    QString mongoDBReleases, QString elasticsearchReleases, QString elasticsearchDownloads)
    : mongoDBReleasesURL(std::move(mongoDBReleases))
    , elasticsearchReleasesURL(std::move(elasticsearchReleases))
    , elasticsearchDownloadHost(std::move(elasticsearchDownloads))
{
}

EngineReleaseService& EngineReleaseService::shared()
{
    static EngineReleaseService instance;
    return instance;
}

QString EngineReleaseService::defaultMongoDBReleasesURL()
{
    return QStringLiteral("https://downloads.mongodb.org/current.json");
}
QString EngineReleaseService::defaultElasticsearchReleasesURL()
{
    return QStringLiteral("https://api.elastic.co/v1/versions");
}
QString EngineReleaseService::defaultElasticsearchDownloadHost()
{
    return BuiltInCatalog::elasticDownloadHost();
}

// Engine names must match exactly. For any other engine the completion still runs, through the
// main queue and with nothing, so callers need no special case.
void EngineReleaseService::fetchVersions(const QString& engineType, Completion completion) const
{
    if (engineType == QLatin1String("MongoDB"))
        fetchMongoDBVersions(std::move(completion));
    else if (engineType == QLatin1String("Elasticsearch"))
        fetchElasticsearchVersions(std::move(completion));
    else
        deliver({}, completion);
}

void EngineReleaseService::fetchMongoDBVersions(Completion completion) const
{
    const QUrl url(mongoDBReleasesURL, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        deliver({}, completion);
        return;
    }
    // The HTTP status is ignored: an error page is not a decodable feed and ends as an empty
    // result. The callback captures the completion and not the service itself.
    NetworkService::shared().dataTask(url, kFeedTimeout, [completion](int, const std::optional<QByteArray>& data) {
        const auto feed = readObject(data);
        const auto records = feed ? parseMongoDBFeed(*feed, bundledVersions(QStringLiteral("MongoDB"))) : std::nullopt;
        deliver(records.value_or(Records {}), completion);
    });
}

void EngineReleaseService::fetchElasticsearchVersions(Completion completion) const
{
    const QUrl url(elasticsearchReleasesURL, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        deliver({}, completion);
        return;
    }
    // Copied out so that the callback does not depend on the service object still existing.
    const QString downloadHost = elasticsearchDownloadHost;
    NetworkService::shared().dataTask(
        url, kFeedTimeout, [completion, downloadHost](int, const std::optional<QByteArray>& data) {
            const auto answer = readObject(data);
            Strict s;
            const auto versions = answer ? s.array(*answer, "versions", true) : std::nullopt;
            const auto aliases = answer ? s.array(*answer, "aliases", true) : std::nullopt;
            QStringList versionTexts, aliasTexts;
            for (const QJsonValue& v : versions.value_or(QJsonArray {})) {
                // Any element that is not text fails the whole answer, in line with the strict
                // reading elsewhere; the check after both loops acts on it.
                s.failed = s.failed || !v.isString();
                versionTexts.append(v.toString());
            }
            for (const QJsonValue& v : aliases.value_or(QJsonArray {})) {
                s.failed = s.failed || !v.isString();
                aliasTexts.append(v.toString());
            }
            if (!versions || !aliases || s.failed) {
                deliver({}, completion);
                return;
            }
            auto run = std::make_shared<ElasticsearchRun>();
            run->builtIn = bundledVersions(QStringLiteral("Elasticsearch"));
            run->downloadHost = downloadHost;
            for (const QString& alias : aliasTexts) {
                // Keeps aliases such as "9.4" and skips "9" or "9.x", which do not name a single
                // release line.
                if (!isReleaseVersion(alias))
                    continue;
                std::optional<qint64> newest;
                // The dot keeps the alias "8.1" from also matching "8.19.22".
                const QString prefix = alias + QLatin1Char('.');
                for (const QString& version : versionTexts) {
                    if (!version.startsWith(prefix) || !isReleaseVersion(version))
                        continue;
                    bool ok = false;
                    // Compared as a number, so for "8.19" patch 22 beats 9, which text order would
                    // reverse. A rest such as "22.1" does not convert and is passed over.
                    const qint64 patch = version.mid(prefix.size()).toLongLong(&ok);
                    if (ok && (!newest || patch > *newest))
                        newest = patch;
                }
                if (!newest)
                    continue;
                for (const QString& arch : { QStringLiteral("aarch64"), QStringLiteral("x86_64") }) {
                    // Entered before the lookup starts, since a lookup can finish early, and all
                    // entries are made before notify is called below, so the group cannot report
                    // completion halfway through the loop.
                    run->group.enter();
                    lookUpElasticsearchArchive(run, alias, *newest, arch, kLookupAttempts);
                }
            }
            // Lookups finish in no fixed order; the sorting in deliver() makes the result orderly
            // again.
            run->group.notify([run, completion] { deliver(run->records, completion); });
        });
}

// Parses the catalog anew on each call. An unreadable catalog and an unknown engine both give an
// empty list, and minimumSystemVersion() then returns an empty text.
QList<DEVersionModel> EngineReleaseService::bundledVersions(const QString& engineType)
{
    const auto catalog = DEEngineVersionModel::parse(BuiltInCatalog::text());
    return catalog ? catalog->versionsFor(engineType) : QList<DEVersionModel> {};
}

QList<qint64> EngineReleaseService::numericParts(const QString& version)
{
    QList<qint64> parts;
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    // Cuts the processor suffix first, so "8.0.40_arm64" gives 8, 0, 40. Pieces that are not pure
    // digits are dropped, not treated as zero; the pattern is needed because toLongLong also
    // accepts a sign.
    for (const QString& piece : version.section(QLatin1Char('_'), 0, 0).split(QLatin1Char('.'))) {
        bool ok = false;
        const qint64 n = piece.toLongLong(&ok);
        if (ok && digits.match(piece).hasMatch())
            parts.append(n);
    }
    return parts;
}

QString EngineReleaseService::minimumSystemVersion(
    const QString& version, const QString& archs, const QList<DEVersionModel>& builtIn)
{
    const QList<qint64> key = numericParts(version).mid(0, 2);
    QList<std::pair<QList<qint64>, QString>> candidates;
    for (const DEVersionModel& entry : builtIn) {
        if (entry.archs == archs)
            candidates.append({ numericParts(entry.version).mid(0, 2), entry.minimumSystemVersion });
    }
    if (candidates.isEmpty())
        return {};
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const auto& a, const auto& b) { return compareParts(a.first, b.first) < 0; });
    for (const auto& [candidateKey, minimum] : candidates) {
        if (compareParts(candidateKey, key) >= 0)
            return minimum;
    }
    return candidates.last().second;
}

void EngineReleaseService::sortNewestFirst(QList<DEVersionModel>& records)
{
    std::stable_sort(records.begin(), records.end(), [](const DEVersionModel& a, const DEVersionModel& b) {
        const int c = compareParts(numericParts(a.version), numericParts(b.version));
        if (c != 0)
            return c > 0;
        // For equal numbers the ARM record comes first. Two records of the same kind yield false
        // both ways, as the sort requires, and keep their given order.
        return a.archs == QLatin1String("ARM") && b.archs != QLatin1String("ARM");
    });
}

// Wants at least two numbers joined by dots and nothing else: "8.0" and "8.19.22" pass, while "8",
// "9.0.0-beta1" and "8.0.40_arm64" do not.
bool EngineReleaseService::isReleaseVersion(const QString& version)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+(\\.[0-9]+)+")));
    return pattern.match(version).hasMatch();
}
