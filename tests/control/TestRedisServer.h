/*
 * Gives tests a live server process that can be looked up by pid and port. The constructor waits
 * for the process to start, which comes before it accepts connections, so a caller polls
 * listening() before connecting.
 */
#pragma once

#include "control/SystemService.h"

#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>

#include <cstdint>

// A real redis-server on a kernel-chosen loopback port, keeping nothing on disk, stopped with the object.
class TestRedisServer {
public:
    explicit TestRedisServer(const QString& folder, const QStringList& extra = {}) : m_port(freePort())
    {
        m_process.start(QStringLiteral("/usr/bin/redis-server"),
                        QStringList{QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--bind"),
                                    QStringLiteral("127.0.0.1"), QStringLiteral("--save"), QString(),
                                    QStringLiteral("--appendonly"), QStringLiteral("no"), QStringLiteral("--dir"), folder}
                            + extra);
        m_process.waitForStarted();
    }
    ~TestRedisServer()
    {
        m_process.terminate();
        m_process.waitForFinished();
    }
    TestRedisServer(const TestRedisServer&) = delete;
    TestRedisServer& operator=(const TestRedisServer&) = delete;

    std::int32_t pid() const { return static_cast<std::int32_t>(m_process.processId()); }
    int port() const { return m_port; }
    bool listening() const { return !SystemService::listeningAddresses(QString::number(pid()), m_port).isEmpty(); }

    // Port 0 lets the kernel choose. The probe closes on return, which leaves the number free for
    // the server to bind; until then another process could take it. A result of 0 means that the
    // probe could not listen.
    static int freePort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 0;
        return probe.serverPort();
    }

private:
    int m_port;
    QProcess m_process;
};
