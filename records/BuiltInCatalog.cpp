/*
 * Supplies the built-in versions catalog as JSON text, together with the three hosts its archive
 * addresses start with. The JSON is a constant with a marker in place of each host. text() copies
 * it and swaps each marker for what the matching host method returns, and those methods go through
 * setting(), which prefers an environment variable over the host compiled in. Nothing is cached,
 * so a change to the environment shows up in the next call. The result is still plain text:
 * EngineReleaseService hands it to DEEngineVersionModel::parse when it needs the bundled versions.
 */
#include "records/BuiltInCatalog.h"

#include <QtGlobal>

#ifndef ORVANE_ENGINE_ARCHIVE_HOST
// Set only when the build has not defined the macro already, so a compiler definition wins over
// this line. The value has to be a string literal, because it is passed on as a C string. It
// carries no slash at the end: the catalog paths start with one, as in
// "/binaries/mysql/8.4.2.zip", and a second slash would end up in every address built from it.
#define ORVANE_ENGINE_ARCHIVE_HOST "https://orvane.invalid"
#endif
#ifndef ORVANE_MONGODB_DOWNLOAD_HOST
// Starts the addresses of the MongoDB entries in the catalog, whose paths begin with "/osx/". A
// build that names another host needs the same paths and file names below it, since only the part
// in front of the path changes. The release feed that EngineReleaseService reads has its own
// address and does not follow this setting.
#define ORVANE_MONGODB_DOWNLOAD_HOST "https://fastdl.mongodb.org"
#endif
#ifndef ORVANE_ELASTIC_DOWNLOAD_HOST
// Used in two places: for the Elasticsearch entries of the catalog and, through
// defaultElasticsearchDownloadHost(), as the default host for looking up newer archives. Both
// append a path starting with "/downloads/elasticsearch/", so one changed value moves the two
// together.
#define ORVANE_ELASTIC_DOWNLOAD_HOST "https://artifacts.elastic.co"
#endif

namespace {

// The catalog the product ships with. The hosts are filled in when it is read, so that a build (or a test) can
// point the archives elsewhere. The engine archives carry no checksum of their own: their digests are only known
// once the archives are built and published, and a made-up one would only make every such install fail.
constexpr const char* kCatalogText = R"CATALOG(
{
  "Drivers": [
    "PostgreSQL",
    "MySQL",
    "Redis"
  ],
  "Versions": {
    "MySQL": [
      {
        "Version":              "9.7.2_arm64",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/9.7.2_arm64.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "ARM"
      },
      {
        "Version":              "9.7.1_arm",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/9.7.1_arm.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "ARM"
      },
      {
        "Version":              "9.7.1_x86_64",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/9.7.1_x86_64.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "Intel"
      },
      {
        "Version":              "8.0.33",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.0.33.zip",
        "MinimumSystemVersion": "13.0",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "9.5.0_arm64",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/9.5.0_arm64.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "ARM"
      },
      {
        "Version":              "9.5.0_x86_64",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/9.5.0_x86_64.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "Intel"
      },
      {
        "Version":              "9.2.0_arm",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/9.2.0_arm.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "ARM"
      },
      {
        "Version":              "9.2.0_intel",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/9.2.0_intel.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "Intel"
      },
      {
        "Version":              "8.4.7_arm64",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.4.7_arm64.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "ARM"
      },
      {
        "Version":              "8.4.7_x86_64",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.4.7_x86_64.zip",
        "MinimumSystemVersion": "15.0",
        "Archs":                "Intel"
      },
      {
        "Version":              "8.4.2",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.4.2.zip",
        "MinimumSystemVersion": "14.0",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "8.2",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.2.zip",
        "MinimumSystemVersion": "13.0",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "8.0.40_arm64",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.0.40_arm64.zip",
        "MinimumSystemVersion": "13.0",
        "Archs":                "ARM"
      },
      {
        "Version":              "8.0.40_intel",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.0.40_intel.zip",
        "MinimumSystemVersion": "13.0",
        "Archs":                "Intel"
      },
      {
        "Version":              "8.0.35_arm64",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.0.35_arm64.zip",
        "MinimumSystemVersion": "13.0",
        "Archs":                "ARM"
      },
      {
        "Version":              "8.0.35_intel",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.0.35_intel.zip",
        "MinimumSystemVersion": "13.0",
        "Archs":                "Intel"
      },
      {
        "Version":              "8.0.27",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.0.27.zip",
        "MinimumSystemVersion": "11.0",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "8.0.19",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.0.19.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel"
      },
      {
        "Version":              "8.0.12",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/8.0.12.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel"
      },
      {
        "Version":              "5.7.23",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mysql/5.7.23.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel"
      }
    ],
    "PostgreSQL": [
      {
        "Version":              "18.4_arm",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/18.4_arm.zip",
        "MinimumSystemVersion": "10.15",
        "Archs":                "ARM"
      },
      {
        "Version":              "18.1",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/18.1.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "17.0",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/17.0.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "16.4",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/16.4.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "16.2",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/16.2.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "15.1",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/15.1.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "14.3",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/14.3.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "13.3",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/13.3.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel | ARM"
      },
      {
        "Version":              "12.2",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/12.2.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel"
      },
      {
        "Version":              "11.0",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/11.0.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel"
      },
      {
        "Version":              "10.5",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/10.5.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel"
      },
      {
        "Version":              "9.5.0",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/postgresql/9.5.0.zip",
        "MinimumSystemVersion": "10.13",
        "Archs":                "Intel"
      }
    ],
    "MariaDB": [
      {
        "Version":              "12.3.2_arm",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mariadb/12.3.2_arm.zip",
        "MinimumSystemVersion": "10.15",
        "Archs":                "ARM"
      },
      {
        "Version":              "11.4.12_arm",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mariadb/11.4.12_arm.zip",
        "MinimumSystemVersion": "10.15",
        "Archs":                "ARM"
      },
      {
        "Version":              "10.11.6_arm",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mariadb/10.11.6_arm_1.zip",
        "MinimumSystemVersion": "13.0",
        "Archs":                "ARM"
      },
      {
        "Version":              "10.11.6_intel",
        "Source":               "@ENGINE_ARCHIVE_HOST@/binaries/mariadb/10.11.6_intel_1.zip",
        "MinimumSystemVersion": "13.0",
        "Archs":                "Intel"
      }
    ],
    "Redis": [
      {
        "Archs": "Intel | ARM",
        "MinimumSystemVersion": "10.12",
        "Source": "@ENGINE_ARCHIVE_HOST@/binaries/redis/7.0.0.zip",
        "Version": "7.0.0"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "10.12",
        "Source": "@ENGINE_ARCHIVE_HOST@/binaries/redis/6.2.1.zip",
        "Version": "6.2.1"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "10.12",
        "Source": "@ENGINE_ARCHIVE_HOST@/binaries/redis/5.0.9.zip",
        "Version": "5.0.9"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "10.12",
        "Source": "@ENGINE_ARCHIVE_HOST@/binaries/redis/5.0.0.zip",
        "Version": "5.0.0"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "10.12",
        "Source": "@ENGINE_ARCHIVE_HOST@/binaries/redis/4.0.11.zip",
        "Version": "4.0.11"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "10.12",
        "Source": "@ENGINE_ARCHIVE_HOST@/binaries/redis/3.2.12.zip",
        "Version": "3.2.12"
      }
    ],
    "MongoDB": [
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "14.0",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-arm64-8.3.11.tgz",
        "Version": "8.3.11_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "14.0",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-x86_64-8.3.11.tgz",
        "Version": "8.3.11_x86_64"
      },
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "14.0",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-arm64-8.2.12.tgz",
        "Version": "8.2.12_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "14.0",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-x86_64-8.2.12.tgz",
        "Version": "8.2.12_x86_64"
      },
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "14.0",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-arm64-8.0.32.tgz",
        "Version": "8.0.32_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "14.0",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-x86_64-8.0.32.tgz",
        "Version": "8.0.32_x86_64"
      },
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "11.0",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-arm64-7.0.43.tgz",
        "Version": "7.0.43_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "10.14",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-x86_64-7.0.43.tgz",
        "Version": "7.0.43_x86_64"
      },
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "11.0",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-arm64-6.0.29.tgz",
        "Version": "6.0.29_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "10.14",
        "Source": "@MONGODB_DOWNLOAD_HOST@/osx/mongodb-macos-x86_64-6.0.29.tgz",
        "Version": "6.0.29_x86_64"
      }
    ],
    "Elasticsearch": [
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "14.0",
        "Source": "@ELASTIC_DOWNLOAD_HOST@/downloads/elasticsearch/elasticsearch-9.5.4-darwin-aarch64.tar.gz",
        "Version": "9.5.4_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "13.0",
        "Source": "@ELASTIC_DOWNLOAD_HOST@/downloads/elasticsearch/elasticsearch-9.5.4-darwin-x86_64.tar.gz",
        "Version": "9.5.4_x86_64"
      },
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "14.0",
        "Source": "@ELASTIC_DOWNLOAD_HOST@/downloads/elasticsearch/elasticsearch-9.4.7-darwin-aarch64.tar.gz",
        "Version": "9.4.7_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "13.0",
        "Source": "@ELASTIC_DOWNLOAD_HOST@/downloads/elasticsearch/elasticsearch-9.4.7-darwin-x86_64.tar.gz",
        "Version": "9.4.7_x86_64"
      },
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "15.0",
        "Source": "@ELASTIC_DOWNLOAD_HOST@/downloads/elasticsearch/elasticsearch-9.3.8-darwin-aarch64.tar.gz",
        "Version": "9.3.8_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "13.0",
        "Source": "@ELASTIC_DOWNLOAD_HOST@/downloads/elasticsearch/elasticsearch-9.3.8-darwin-x86_64.tar.gz",
        "Version": "9.3.8_x86_64"
      },
      {
        "Archs": "ARM",
        "MinimumSystemVersion": "15.0",
        "Source": "@ELASTIC_DOWNLOAD_HOST@/downloads/elasticsearch/elasticsearch-8.19.22-darwin-aarch64.tar.gz",
        "Version": "8.19.22_arm64"
      },
      {
        "Archs": "Intel",
        "MinimumSystemVersion": "13.0",
        "Source": "@ELASTIC_DOWNLOAD_HOST@/downloads/elasticsearch/elasticsearch-8.19.21-darwin-x86_64.tar.gz",
        "Version": "8.19.21_x86_64"
      }
    ]
  }
}
)CATALOG";

// Picks the value of one host: the environment variable when it holds text, else the compiled-in
// literal. The value is taken as it stands, with no check of its form and no trimming, so a
// variable has to follow the same rules as the macros: scheme included, no slash at the end.
QString setting(const char* environmentName, const char* builtIn)
{
    // Read afresh on each call rather than kept in a static, so a test can set the variable, read
    // the catalog, change the variable and read again within one process.
    const QString v = qEnvironmentVariable(environmentName);
    // An unset variable and one set to an empty text both come back empty here, and both mean the
    // built-in host. An override can therefore replace a host but cannot blank it, which would
    // leave catalog addresses that begin with a bare path.
    return v.isEmpty() ? QString::fromUtf8(builtIn) : v;
}

} // namespace

// The variable and the macro share one name but do not clash: the preprocessor does not expand
// names inside quotes, so the first argument stays the variable's name while the second becomes
// the host literal. Renaming one of them does not rename the other, and the header's list of
// variables has to follow the quoted one.
QString BuiltInCatalog::engineArchiveHost() { return setting("ORVANE_ENGINE_ARCHIVE_HOST", ORVANE_ENGINE_ARCHIVE_HOST); }
// Affects only the bundled MongoDB entries within this class. Records that EngineReleaseService
// takes from the MongoDB feed keep the full address the feed gives, whatever this returns.
QString BuiltInCatalog::mongoDBDownloadHost() { return setting("ORVANE_MONGODB_DOWNLOAD_HOST", ORVANE_MONGODB_DOWNLOAD_HOST); }
// Also called by EngineReleaseService for its default download host, so overriding the variable
// redirects the digest lookups that use that default as well as the catalog entries.
QString BuiltInCatalog::elasticDownloadHost() { return setting("ORVANE_ELASTIC_DOWNLOAD_HOST", ORVANE_ELASTIC_DOWNLOAD_HOST); }

// Builds the finished catalog by plain text replacement, before any JSON is parsed. A host is
// therefore pasted into the middle of a JSON string, and it must not contain a double quote or a
// backslash: either could end or alter that string and make the whole catalog unreadable, not just
// one entry. In that case bundledVersions() would return an empty list for every engine. Each call
// copies and rewrites the full text, so a caller that needs it repeatedly does better to keep the
// result.
QString BuiltInCatalog::text()
{
    // The raw literal starts with the line break that follows its opening delimiter, so adding one
    // to the pointer makes the text begin at the opening brace. The two belong together: were the
    // brace moved up directly behind the delimiter, this would cut off the brace itself and the
    // catalog would no longer parse.
    QString t = QString::fromUtf8(kCatalogText + 1);  // without the line break after the opening delimiter
    // Replaces every occurrence at once, which covers the MySQL, PostgreSQL, MariaDB and Redis
    // entries. For example, "@ENGINE_ARCHIVE_HOST@/binaries/redis/7.0.0.zip" becomes the host
    // followed by "/binaries/redis/7.0.0.zip". The marker must match the catalog letter for
    // letter, because a misspelt one raises no error and simply stays in the address.
    t.replace(QStringLiteral("@ENGINE_ARCHIVE_HOST@"), engineArchiveHost());
    // The three markers are distinct and none contains another, so the order of the replacements
    // makes no difference to the catalog itself. Each pass does scan what earlier passes inserted,
    // so a host value that contained a later marker would have it replaced too.
    t.replace(QStringLiteral("@MONGODB_DOWNLOAD_HOST@"), mongoDBDownloadHost());
    // A new download host needs three things together: a marker in the catalog, a method that
    // returns its value and a replacement here. Without the last, the marker would reach callers
    // as part of an entry's Source, which decoding accepts because it only asks for text.
    t.replace(QStringLiteral("@ELASTIC_DOWNLOAD_HOST@"), elasticDownloadHost());
    // The caller gets a string of its own, which it may change without touching the constant. The
    // entries keep the order they have in the literal, and versionsFor() later hands them out in
    // that same order.
    return t;
}
