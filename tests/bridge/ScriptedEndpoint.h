#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A loopback HTTP endpoint on its own threads whose every answer the test writes out byte for byte: a normal
// answer, a connection dropped once the request is in, no answer at all, or an answer after a wait.
class ScriptedEndpoint {
public:
    struct Request {
        QByteArray requestLine;
        QMap<QByteArray, QByteArray> headers; // lower-cased names
        QList<QByteArray> headerNames;         // in arrival order, as sent
        QByteArray body;
        int connection = 0; // which accepted connection carried it, from 1
    };
    struct Answer {
        QByteArray bytes;  // sent as they are
        bool drop = false; // close the connection without a word
        bool hang = false; // keep the connection open and never answer
        std::chrono::milliseconds delay { 0 };
        bool closeAfter = false;
        bool reset = false; // close the connection with a reset instead of an answer

        static Answer http(int status, const QByteArray& body, const QList<QByteArray>& extraHeaders = {});
        static Answer json(const QByteArray& body) { return http(200, body, { "Content-Type: application/json" }); }
    };
    using Script = std::function<Answer(const Request&)>;

    explicit ScriptedEndpoint(Script script);
    ~ScriptedEndpoint();

    quint16 port() const { return m_port; }
    QList<Request> requests() const;
    int requestCount() const;
    int connectionCount() const { return m_connections.load(); }
    int closedCount() const { return m_closed.load(); }
    // Stops listening and closes every connection, as an endpoint that goes away does.
    void shutDown();

private:
    void acceptLoop();
    void serve(int fd, int connection);

    Script m_script;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_connections { 0 };
    std::atomic<int> m_closed { 0 };
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_servers;
    std::vector<int> m_openFds;
    QList<Request> m_requests;
};
