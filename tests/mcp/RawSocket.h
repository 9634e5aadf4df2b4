#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>
#include <optional>

// A bare loopback TCP socket for callers that must control what reaches the kernel: nothing is buffered in user
// space, so a peer that does not read really does not, and many sockets sending one shared body hold no copies.
class RawSocket {
public:
    static constexpr std::chrono::milliseconds kDeadline { 10'000 };

    // Connects to 127.0.0.1:port. A receive buffer size above 0 is set before connecting, so it bounds the window.
    explicit RawSocket(quint16 port, int receiveBufferBytes = 0);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool isConnected() const { return m_connected; }
    // Every segment on its own, as a trickling peer sends.
    void setNoDelay();
    // Blocks until all bytes are sent; false when the connection failed first.
    bool sendAll(QByteArrayView bytes);
    // Sends what fits without blocking: the count sent, 0 when nothing fits now, -1 when the connection failed.
    qsizetype sendSome(QByteArrayView bytes);
    // One answer, read until its Content-Length is complete; bytes after it stay for the next call.
    std::optional<QByteArray> readAnswer(std::chrono::milliseconds deadline = kDeadline);
    // Reads until the peer ends the stream (or resets it); nothing when it is still open at the deadline. Bytes
    // read come first in the result.
    std::optional<QByteArray> readUntilClosed(std::chrono::milliseconds deadline = kDeadline);
    // True when the peer has ended the stream or reset the connection, without waiting.
    bool peerClosed();
    int descriptor() const { return m_fd; }

private:
    // Waits for readable bytes and appends them; false at the deadline, or when the stream ended or failed.
    bool fill(std::chrono::steady_clock::time_point until, bool* ended);

    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_received;
};
