#pragma once

#include "platform/launch/LaunchJobSpec.h"
#include "platform/launch/LaunchProtocol.h"
#include "platform/proc/ProcessInfo.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <optional>
#include <vector>

#include <sys/types.h>

// The per-user supervisor behind the control command: loads agent files, runs each job in its own process
// group, reaps every child (it is a subreaper, so orphans of jobs come to it too), restarts by the keep-alive
// rule no more often than the throttle allows, and serves the control socket to this account only. One runs
// per account at a time: the pid file's lock is held for its whole life. Every loaded job is recorded in the
// supervisor's folder, so a supervisor that was killed is followed by one that takes its running jobs over.
class LaunchSupervisor {
public:
    struct Settings {
        std::chrono::milliseconds throttle{std::chrono::seconds(10)};
        int readyFd = -1;   // written one byte once the socket listens, then closed
    };

    explicit LaunchSupervisor(Settings settings);
    ~LaunchSupervisor();
    LaunchSupervisor(const LaunchSupervisor&) = delete;
    LaunchSupervisor& operator=(const LaunchSupervisor&) = delete;

    // Serves until SIGTERM or SIGINT, then stops every job and answers 0; a start-up failure answers non-zero.
    int run();

    // Whether a connected peer may talk to the supervisor: only the account it runs as.
    static bool peerIsSameUser(int socketFd);

private:
    using Clock = std::chrono::steady_clock;

    struct Job {
        LaunchJobSpec spec;
        QVariantMap agent;             // the dictionary it was loaded from, kept in the job record
        pid_t pid = 0;                 // the running main process; 0: none
        pid_t group = 0;               // the last run's process group while any of it may live; 0: empty
        ProcessInfo::Identity identity;  // of the main process, so a later supervisor can tell it is still ours
        int reportFd = -1;             // the child's set-up report, until it has reached the program
        int pidFd = -1;                // a main process taken over from an earlier supervisor (not our child)
        bool setUpFailed = false;      // the run never reached the program
        int exitWaitStatus = 0;        // how the main process ended, for the keep-alive rule
        int lastStatus = 0;            // exit code, or the negative signal number
        QString lastError;             // why the last run could not start
        QString loggedError;           // the last such reason written to the log (a repeat is not logged)
        int runs = 0;
        bool removing = false;         // booted out: leaves the list once its process group is empty
        Clock::time_point lastStart{};
        std::optional<Clock::time_point> restartAt;
        std::optional<Clock::time_point> killAt;
    };

    struct Connection {
        int fd = -1;
        QByteArray input;
        QByteArray output;
        qsizetype written = 0;
        bool replying = false;
        Clock::time_point deadline{};
    };

    // What a descriptor in the poll set stands for.
    enum class Source { signal, listener, connection, report, process };

    bool takePidFile();
    bool lockPidFileAt(const QByteArray& path, bool quiet);
    bool listenOnSocket();
    void checkOwnPlace();
    void loop();
    int pollTimeoutMs(Clock::time_point now) const;
    void drainSignals();
    void reapChildren();
    void checkGroups();
    void acceptConnections();
    void serviceConnection(Connection& c);
    void runTimers(Clock::time_point now);
    void beginShutdown();

    void startJob(Job& job);
    void logSpawnError(Job& job);
    void reportArrived(const QString& label);
    void scheduleRestartIfKept(Job& job, int waitStatus);
    void stopJob(Job& job, std::chrono::seconds killAfter);
    void mainProcessExited(const QString& label, std::optional<int> waitStatus);
    void groupEmptied(const QString& label);
    void closeDescriptors(Job& job);

    void adoptRecordedJobs();
    void saveJobs() const;

    LaunchProtocol::Reply handle(const QStringList& args);
    LaunchProtocol::Reply bootstrap(const QString& domain, const QString& path);
    LaunchProtocol::Reply bootout(const QString& target);
    LaunchProtocol::Reply print(const QString& target);
    LaunchProtocol::Reply enable(const QString& target);
    LaunchProtocol::Reply list() const;
    std::optional<QString> labelOfTarget(const QString& target, LaunchProtocol::Reply& error) const;
    bool isOwnDomain(const QString& domain) const;
    QString describe(const QString& target, const Job& job) const;

    void loadOverrides();
    void saveOverrides() const;

    Settings m_settings;
    QString m_folder;
    int m_pidFd = -1;
    int m_listenFd = -1;
    int m_signalFd = -1;
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;
    bool m_stopping = false;
    bool m_quit = false;           // lost its place to another supervisor while holding no job
    bool m_placeLost = false;
    Clock::time_point m_nextPlaceCheck{};
    QMap<QString, Job> m_jobs;
    QMap<QString, bool> m_disabledOverrides;  // label -> disabled, as set by the control command
    std::vector<Connection> m_connections;
};
