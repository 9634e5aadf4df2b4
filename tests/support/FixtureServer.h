#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <chrono>

// A loopback HTTP server for tests, on the main thread (tests pump it while they wait). Each path answers with
// exact bytes; an answer can announce its length or not, break off part-way, or trickle out slowly.
class FixtureServer : public QObject {
public:
    struct Reply {
        QByteArray bytes; // the whole answer as sent: status line, headers, body
        qint64 breakAfter = -1; // close the connection after this many bytes of the answer
        qint64 stallAfter = -1; // send this many bytes, then nothing more, keeping the connection open
        int trickleChunk = 0; // when set, send the answer in chunks of this size...
        std::chrono::milliseconds trickleInterval { 0 }; // ...one per interval

        // A plain answer; with withLength false the body ends when the connection closes.
        static Reply http(int status, const QByteArray& contentType, const QByteArray& body, bool withLength = true,
            const QList<QByteArray>& extraHeaders = {});
        static Reply redirect(const QByteArray& location);
    };

    FixtureServer();
    ~FixtureServer() override;

    // The path is matched without its query; a path without a reply answers 404.
    void route(const QString& path, Reply reply);
    QString url(const QString& pathAndQuery = {}) const;
    quint16 port() const { return m_server.serverPort(); }

    // Request targets (path and query) in arrival order.
    QStringList requests() const { return m_requests; }
    int requestCount(const QString& path) const;

private:
    void onConnection();

    QTcpServer m_server;
    QMap<QString, Reply> m_routes;
    QStringList m_requests;
};
