#pragma once

#include "platform/launch/LaunchJobSpec.h"
#include "platform/launch/LaunchProtocol.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

#include <sys/types.h>

// The per-user supervisor behind the control command: loads agent files, runs each job in its own process
// group, reaps every child (it is a subreaper, so orphans of jobs come to it too), restarts by the keep-alive
// rule no more often than the throttle allows, and serves the control socket to this account only. One runs
// per account at a time: the pid file's lock is held for its whole life.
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
        pid_t pid = 0;                 // 0: no process
        int lastStatus = 0;            // exit code, or the negative signal number
        QString lastError;             // why the last run could not start
        int runs = 0;
        bool removing = false;         // booted out: leaves the list once its process has exited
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

    bool takePidFile();
    bool listenOnSocket();
    void loop();
    int pollTimeoutMs(Clock::time_point now) const;
    void drainSignals();
    void reapChildren();
    void acceptConnections();
    void serviceConnection(Connection& c);
    void runTimers(Clock::time_point now);
    void beginShutdown();

    void startJob(Job& job);
    void scheduleRestartIfKept(Job& job, int waitStatus);
    void stopJob(Job& job, std::chrono::seconds killAfter);
    void jobExited(const QString& label, int waitStatus);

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
    bool m_stopping = false;
    QMap<QString, Job> m_jobs;
    QMap<QString, bool> m_disabledOverrides;  // label -> disabled, as set by the control command
    std::vector<Connection> m_connections;
};
