#pragma once

#include <QString>

// The versions catalog compiled into the product, and the archive hosts it names (build settings, each
// overridable by environment: ORVANE_ENGINE_ARCHIVE_HOST, ORVANE_MONGODB_DOWNLOAD_HOST,
// ORVANE_ELASTIC_DOWNLOAD_HOST).
class BuiltInCatalog {
public:
    static QString text();
    static QString engineArchiveHost(); // the maker's host for engine archives
    static QString mongoDBDownloadHost();
    static QString elasticDownloadHost();
};
