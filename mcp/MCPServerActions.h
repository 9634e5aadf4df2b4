#pragma once

#include "control/EngineError.h"
#include "mcp/MCPToolError.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Semaphore.h"
#include "records/DEEngineVersionModel.h"
#include "records/EngineModel.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// What the MCP tools do to servers, between their argument readers and the server records and control. No
// instances: class-level operations and the few process-wide values they share (the busy set, the catalog
// cache). Every refusal and failure is thrown as MCPToolError; every other answer is one JSON object.
class MCPServerActions {
public:
    MCPServerActions() = delete;

    // Where a server comes from; made from a text only by an exact match of its raw value.
    enum class Group { services, unmanaged, homebrew };
    static QString rawValue(Group group);
    static std::optional<Group> group(const QString& rawValue);

    struct Server {
        std::shared_ptr<EngineModel> engine;
        Group group = Group::services;
    };

    // The create action's request; an absent field is the action's to choose.
    struct NewServer {
        QString type;
        std::optional<QString> version;
        std::optional<QString> name;
        std::optional<qint64> port;
        std::optional<QString> dataFolder;
        std::optional<QString> configFile;
        std::optional<QString> socketPath;
        std::optional<bool> disableBinlog;
        std::optional<bool> startOnLogin;
    };

    // The update action's request; an absent field leaves that setting unchanged.
    struct Changes {
        std::optional<QString> name;
        std::optional<qint64> port;
        std::optional<QString> configFile;
        std::optional<QString> socketPath;
        std::optional<bool> disableBinlog;
        std::optional<bool> startOnLogin;
    };

    // The engine display names, in the order every list and "Use one of:" message gives them.
    static const QStringList& engineTypes();

    // The answer of an action whose work outlasted its wait: exactly "status" and "message".
    static QJsonObject inProgress(const QString& message);

    // ---- The timed wait ------------------------------------------------------------------------------------

    // Runs work on the global user-initiated queue and waits up to seconds (negative counts as 0) for its
    // first report. Nothing is cancelled at the deadline: the work runs on, and its late report fills a box that
    // only the work still holds, never the caller's stack.
    template <typename T>
    static std::optional<T> waitForResult(double seconds, std::function<void(std::function<void(T)> report)> work)
    {
        struct Box {
            std::mutex mutex;
            std::optional<T> value;
            Semaphore reported;
        };
        const auto box = std::make_shared<Box>();
        dispatch::global(dispatch::QoS::userInitiated, [box, work = std::move(work)] {
            work([box](T value) {
                {
                    std::lock_guard lock(box->mutex);
                    if (!box->value)
                        box->value = std::move(value);
                }
                box->reported.signal();
            });
        });
        const auto wait = std::chrono::duration<double>(std::max(seconds, 0.0));
        box->reported.wait(std::chrono::ceil<std::chrono::milliseconds>(wait));
        std::lock_guard lock(box->mutex);
        return box->value;
    }

    // ---- The busy set: servers an agent's start or stop is working on ---------------------------------------

    // True when the id was not busy yet (it is now).
    static bool beginBusy(const QString& id);
    static void endBusy(const QString& id);
    static bool isBusy(const QString& id);

    // ---- Small shared operations ---------------------------------------------------------------------------

    // The pieces between "." and "_", empty ones left out: "10.6_1" gives 10, 6, 1.
    static QStringList splitVersion(const QString& version);
    // The status a list shows: live for own servers, "unmanaged", or what Homebrew reported.
    static QString status(const Server& server);
    // Asks every server list of the process to reload, from the main queue; returns at once.
    static void refreshList();

    // ---- Servers by reference, and their descriptions ------------------------------------------------------

    // Own servers in list order, then the unmanaged data folders, then (when asked) Homebrew's services.
    static QList<Server> allServers(bool includeHomebrew);
    // By id (case-insensitive, always first), else by a name only one server has.
    static Server find(const QString& reference, bool includeHomebrew);
    // An own server's record; unmanaged folders and Homebrew services are refused naming the verb.
    static std::shared_ptr<EngineModel> ownServer(const QString& reference, const QString& verb);
    // The display name for a type argument (aliases pg, postgres, es, mongo), or nothing.
    static std::optional<QString> engineType(const QString& text);
    static QJsonObject describe(const EngineModel& engine, Group group, const std::optional<QString>& status,
        bool full);
    static QJsonObject connectionInfo(const EngineModel& engine);
    static QJsonObject launchInfo(const EngineModel& engine);
    // A decimal integer text as a number, anything else as the text itself.
    static QJsonValue portValue(const QString& port);
    static bool hasConfigFile(const EngineModel& engine);

    // ---- Versions this machine can run ---------------------------------------------------------------------

    static constexpr std::chrono::seconds catalogLifetime { 600 };
    static constexpr double catalogWaitSeconds = 12;
    static constexpr std::chrono::seconds catalogRequestTimeout { 10 };
    static constexpr double releaseFeedWaitSeconds = 20;

    // The downloaded catalog while fresh, else a new download, else the stored one, else the built-in one.
    static std::optional<DEEngineVersionModel> versionsCatalog();
    // The engine's versions that run here, in source order.
    static QList<DEVersionModel> availableVersions(const QString& type);
    static bool runsNatively(const DEVersionModel& version);
    // One entry for a full version, a major version or nothing (the first native entry).
    static DEVersionModel resolveVersion(const std::optional<QString>& requested, const QString& type);
    static void fetchReleasesOnMain(
        const QString& type, std::function<void(const std::optional<QList<DEVersionModel>>&)> completion);

    // ---- Create, delete and recover ------------------------------------------------------------------------

    static constexpr std::chrono::seconds approvalTimeLimit { 120 };

    struct Created {
        std::shared_ptr<EngineModel> engine; // as read back from the service list
        QStringList warnings;
    };
    static Created createServer(const NewServer& request);
    static QJsonObject deleteServer(const std::shared_ptr<EngineModel>& engine, Group group);
    static std::shared_ptr<EngineModel> recoverServer(const std::shared_ptr<EngineModel>& engine, Group group,
        const std::optional<QString>& version, const std::optional<QString>& name, const std::optional<qint64>& port);
    // One dialog at a time, on the main queue; true only for the confirming button. Never on the main thread.
    static bool askApproval(const QString& title, const QString& message, const QString& confirm);
    // Why the server cannot be acted on now (a pending change, or a start, stop or change under way), or nothing.
    static std::optional<QString> busyMessage(const EngineModel& engine);
    static QString configFilePath(const QString& argument);
    // A leading "~" as the home folder.
    static QString expandedTilde(const QString& path);
    // The server looked up again by id (Homebrew left out), or the one given when it is gone.
    static Server findAgain(const std::shared_ptr<EngineModel>& engine, Group group);
    static QStringList portWarnings(const QString& port, const QString& excludingId);

    // ---- Failure explanations ------------------------------------------------------------------------------

    // The recorded reason, then the log's fresh lines or that it did not change; never empty.
    static QString failureDetails(const EngineModel& engine);
    // What a start result means for the agent; nothing for ok.
    static std::optional<QString> failureText(EngineError result, const EngineModel& engine);

    // ---- Start, stop and update ----------------------------------------------------------------------------

    static QJsonObject startServer(const std::shared_ptr<EngineModel>& engine, Group group, double waitSeconds);
    static QJsonObject stopServer(const std::shared_ptr<EngineModel>& engine, Group group, double waitSeconds);
    // One start or stop under the server's operation lock, as every program of the product does it.
    static EngineError lockedStart(const EngineModel& engine);
    static EngineError lockedStop(const EngineModel& engine);
    // Installs the binaries from the main queue; next runs on a global queue with the failure text, if any.
    static void installThen(const std::shared_ptr<EngineModel>& engine,
        std::function<void(const std::optional<QString>& failure)> next);
    static QJsonObject updateServer(const std::shared_ptr<EngineModel>& engine, const Changes& changes,
        double waitSeconds);
    static void saveChanges(const std::shared_ptr<EngineModel>& edited, bool restart,
        std::function<void(EngineError)> report);
    // The kernel's machine name ("x86_64", "aarch64"...); tests stand in another. Nothing puts back uname's.
    static QString machine();
    static void setMachineForTesting(const std::optional<QString>& machine);
    // Forgets the downloaded catalog (tests).
    static void resetCatalogCacheForTesting();
};
