#pragma once

#include <QString>

#include <functional>
#include <optional>

// Puts one engine version's programs into the shared binaries folder: from a zip among the application's
// resources when there is one, else downloaded (HTTPS, or plain HTTP to this machine), checked against the
// catalog's checksum when one is given, unpacked beside the version folder and renamed into place only once it
// holds what the engine needs. Installs of one version are serialised, across processes too.
class BinariesInstaller {
public:
    // What an install takes from a server record.
    struct Request {
        QString type; // display name ("Redis")
        QString version; // also the version folder's name
        QString source; // archive URL
        QString checksum; // empty, "sha256:<hex>", "sha512:<hex>" or a bare digest
        QString binaries; // <shared root>/<lower type>/<version>
        // Called with every failure message before the completion (the server's failure text).
        std::function<void(const QString& message)> recordFailure;
    };
    struct Outcome {
        bool success = false;
        QString message; // "Ok" on success
    };
    using Progress = std::function<void(int percent)>;
    using Completion = std::function<void(bool success, const QString& message)>;

    // Returns once the folders are prepared; the completion runs once, later, on the main queue. Progress runs on
    // the main queue while a download with a known size is under way.
    static void installEngineBinaries(const Request& request, Progress progress, Completion completion);

    // Verifies and unpacks an archive already on disk into the engine folder (the version folder's parent).
    static Outcome installBinaries(
        const Request& request, const QString& archive, bool isTarball, const QString& engineFolder);

    // Gives a folder of the current user to the sharing group with the sticky, group-writable mode 1775 added.
    static void shareBinariesFolder(const QString& folder);
    // The shared root and each engine folder directly inside it.
    static void shareExistingBinariesFolders();
    // "amd64" on x86_64 machines, else "arm64".
    static QString cpuArchitecture();

    // The most an archive may unpack to: more than any engine needs, far less than a volume's worth of zeros.
    static constexpr qint64 maxUnpackedBytes = qint64(8) << 30;
    // Why the archive must not be unpacked into the folder: its listed contents add up to more than the limit or
    // than the folder's volume has free, or it cannot be listed. Nothing when it fits. Writes nothing.
    static std::optional<QString> unpackedSizeProblem(const QString& archive, bool isTarball, const QString& folder);

    static bool isTarballSource(const QString& source);
    static bool verifyChecksum(const QString& archive, const QString& checksum);
    static std::optional<QString> extractTarball(const QString& archive, const QString& destination);
    static std::optional<QString> prepareBinariesFolders(const QString& engineFolder);
    static QString installFailureMessage(const Request& request, const QString& folder, const QString& reason);
    // "staff" when it exists and this account may use it, else the account's primary group.
    static unsigned sharingGroup();
    // The program an installed version must hold, relative to the version folder ("bin/redis-server").
    static QString mainProgram(const QString& type);
};
