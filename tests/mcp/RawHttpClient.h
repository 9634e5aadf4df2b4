#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTcpSocket>

#include <optional>

// One parsed answer as it came off the wire.
struct RawHttpResponse {
    int status = 0;
    QString statusLine;
    QList<QPair<QString, QString>> headers; // in wire order
    QByteArray body;
    QByteArray raw;

    std::optional<QString> header(const QString& name) const;
};

// A blocking client that sends exact bytes to a loopback port and reads answers back one at a time. Every wait
// has a generous deadline so a broken server fails the test instead of hanging it.
class RawHttpClient {
public:
    explicit RawHttpClient(quint16 port);

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void send(const QByteArray& bytes);
    // The next answer; for a HEAD request the body announced by Content-Length is not read.
    std::optional<RawHttpResponse> readResponse(bool headRequest = false);
    // True when the server closes the connection; bytes that came before the close are kept in received().
    bool waitClosed();
    void close() { m_socket.abort(); }
    // Ends the sending direction only, as a client does that has said all it will say.
    void finishSending();
    const QByteArray& received() const { return m_buffer; }

private:
    bool fill();

    QTcpSocket m_socket;
    QByteArray m_buffer;
};
