#pragma once

#include "records/DEVersionModel.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Reads the vendors' own release information for MongoDB and Elasticsearch and turns it into catalog entries,
// newest first, with the oldest supported system version taken over from the built-in catalog.
class EngineReleaseService {
public:
    // Nothing when the list would be empty (no answer, an unreadable feed, no usable release). Main queue.
    using Completion = std::function<void(const std::optional<QList<DEVersionModel>>&)>;

    QString mongoDBReleasesURL;
    QString elasticsearchReleasesURL;
    // Where Elasticsearch archives and their ".sha512" files are fetched from (scheme and host).
    QString elasticsearchDownloadHost;

    EngineReleaseService(QString mongoDBReleases = defaultMongoDBReleasesURL(),
        QString elasticsearchReleases = defaultElasticsearchReleasesURL(),
        QString elasticsearchDownloads = defaultElasticsearchDownloadHost());

    static EngineReleaseService& shared();
    static QString defaultMongoDBReleasesURL();
    static QString defaultElasticsearchReleasesURL();
    static QString defaultElasticsearchDownloadHost();

    void fetchVersions(const QString& engineType, Completion completion) const;
    void fetchMongoDBVersions(Completion completion) const;
    void fetchElasticsearchVersions(Completion completion) const;

    // The built-in catalog's entries of an engine (exact display name); empty when there are none.
    static QList<DEVersionModel> bundledVersions(const QString& engineType);

    // The decimal parts of a version text before any "_" suffix ("8.0.32_arm64" gives 8, 0, 32).
    static QList<qint64> numericParts(const QString& version);
    // The oldest system version of a feed release, from the built-in entries of the same Archs.
    static QString minimumSystemVersion(
        const QString& version, const QString& archs, const QList<DEVersionModel>& builtIn);
    // Newest first; equal numbers put "ARM" first.
    static void sortNewestFirst(QList<DEVersionModel>& records);
    // "^\d+(\.\d+)+$"
    static bool isReleaseVersion(const QString& version);
};
