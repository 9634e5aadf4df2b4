#pragma once

#include <QLatin1String>

// A server's state as it travels in records, notifications and tool results.
namespace StatusText {
inline constexpr QLatin1String started { "started" }; // runs and accepts connections
inline constexpr QLatin1String stopped { "stopped" }; // no process of the server runs
inline constexpr QLatin1String starting { "starting" }; // a start holds the operation lock
inline constexpr QLatin1String stopping { "stopping" }; // a stop, deletion or restarting edit holds it
inline constexpr QLatin1String working { "working" }; // the lock is held for something else
inline constexpr QLatin1String unready { "unready" }; // runs but does not accept connections yet
inline constexpr QLatin1String unmanaged { "unmanaged" }; // a data folder no list entry claims
inline constexpr QLatin1String refresh { "refresh" }; // notification only: receivers re-read the live status
} // namespace StatusText
