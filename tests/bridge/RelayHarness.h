#pragma once

#include "bridge/Bridge.h"
#include "bridge/ByteStream.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// Standard input as the test feeds it: reads block until bytes are pushed or the input is closed.
class PushSource final : public ByteSource {
public:
    qsizetype read(char* buffer, qsizetype capacity) override;
    void push(const QByteArray& bytes);
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QByteArray m_pending;
    bool m_closed = false;
};

// Standard output or error, kept write by write.
class CaptureSink final : public ByteSink {
public:
    bool write(const char* data, qsizetype size) override;
    QByteArray all() const;
    QList<QByteArray> writes() const;
    QList<QByteArray> lines() const; // without their line feeds
    bool waitForLines(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    QList<QByteArray> m_writes;
};

// One bridge relaying on a thread of its own, the way the program runs it, over streams the test holds.
class RelayHarness {
public:
    explicit RelayHarness(const QString& serverInfoPath, std::chrono::milliseconds timeout = Bridge::kRequestTimeout,
        int maxConnections = Bridge::kMaxConnections);
    ~RelayHarness();

    void start(); // connects (never opening an application) and starts reading
    void send(const QByteArray& line) { m_input.push(line + '\n'); }
    void finish(); // end of input; returns when the bridge has answered everything
    bool finished() const { return m_finished; }

    CaptureSink output;
    CaptureSink errors;
    Bridge& bridge() { return *m_bridge; }

private:
    PushSource m_input;
    std::unique_ptr<Bridge> m_bridge;
    std::thread m_runner;
    std::atomic<bool> m_finished { false };
};
