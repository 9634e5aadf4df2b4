#pragma once

#include <QLatin1String>

// What a pending change of a server is, as written into its pending file.
namespace PendingKind {
inline constexpr QLatin1String edit { "edit" };
inline constexpr QLatin1String remove { "delete" }; // "delete" is a keyword
} // namespace PendingKind
