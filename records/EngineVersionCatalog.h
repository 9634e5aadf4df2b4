#pragma once

#include "records/DEEngineVersionModel.h"

#include <QDateTime>

#include <functional>
#include <optional>

// The catalog the windows and tools list versions from: the last remote catalog received (kept in the user
// default "EngineVersion"), else the built-in text; and its refresh from the maker's site.
class EngineVersionCatalog {
public:
    static const QString defaultsKey; // "EngineVersion"

    // A stored dictionary is preferred; one that does not decode gives no catalog (the built-in text is then not
    // tried). Nothing stored, or a stored value that is not a dictionary, gives the built-in catalog.
    static std::optional<DEEngineVersionModel> current();

    // Asks the maker's site for the catalog; an answer that decodes replaces the stored one whole. The
    // completion (optional) runs on the main queue with whether the stored catalog was replaced.
    static void refresh(std::function<void(bool replaced)> completion = {});
    // The same request for a caller that works from the answer itself: the completion (main queue) gets the
    // catalog that arrived and decoded, or nothing. It is stored only when it is a valid property list (an answer
    // holding a JSON null is used but not kept).
    static void fetch(std::function<void(const std::optional<DEEngineVersionModel>& received, bool stored)> completion);

    // The request's "t": seconds since 2001-01-01 00:00 UTC, in the shortest decimal form that reads back.
    static QString referenceTimeText(const QDateTime& now);
};
