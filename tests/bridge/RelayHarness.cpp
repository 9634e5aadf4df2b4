/*
 * Runs a Bridge on its own thread between an input the test pushes into and sinks that record what
 * it writes. Source and sinks each guard their data with a mutex and signal changes through a
 * condition variable. Call start first, then send; finish closes the input and waits for the
 * thread.
 */
#include "tests/bridge/RelayHarness.h"

#include <cstring>

qsizetype PushSource::read(char* buffer, qsizetype capacity)
{
    std::unique_lock lock(m_mutex);
    // The condition is checked before sleeping, so bytes pushed before the read are not missed.
    m_changed.wait(lock, [this] { return !m_pending.isEmpty() || m_closed; });
    // Empty here means closed. Bytes pushed before the close are handed out first, and only then
    // does 0 report the end of input.
    if (m_pending.isEmpty())
        return 0;
    const qsizetype n = std::min(capacity, m_pending.size());
    std::memcpy(buffer, m_pending.constData(), size_t(n));
    m_pending.remove(0, n);
    return n;
}

void PushSource::push(const QByteArray& bytes)
{
    std::lock_guard lock(m_mutex);
    m_pending += bytes;
    m_changed.notify_all();
}

void PushSource::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

bool CaptureSink::write(const char* data, qsizetype size)
{
    std::lock_guard lock(m_mutex);
    // Copies the bytes, since the caller may reuse its buffer.
    m_writes.append(QByteArray(data, size));
    m_changed.notify_all();
    return true;
}

QByteArray CaptureSink::all() const
{
    std::lock_guard lock(m_mutex);
    QByteArray joined;
    for (const QByteArray& piece : m_writes)
        joined += piece;
    return joined;
}

QList<QByteArray> CaptureSink::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

QList<QByteArray> CaptureSink::lines() const
{
    // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped; an unfinished last line
    // is kept.
    QList<QByteArray> lines = all().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool CaptureSink::waitForLines(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        // Counts line feeds, not writes, as one write may hold several lines or part of one.
        qsizetype feeds = 0;
        for (const QByteArray& piece : m_writes)
            feeds += piece.count('\n');
        return feeds >= count;
    });
}

RelayHarness::RelayHarness(const QString& serverInfoPath, std::chrono::milliseconds timeout, int maxConnections)
    : m_bridge(std::make_unique<Bridge>(output, errors, Bridge::Options { serverInfoPath, timeout, maxConnections }))
{
}

RelayHarness::~RelayHarness()
{
    finish();
}

void RelayHarness::start()
{
    m_bridge->connect({});
    m_runner = std::thread([this] {
        m_bridge->run(m_input);
        m_finished = true;
    });
}

void RelayHarness::finish()
{
    // Closing must come before the join: it wakes a read that would otherwise block forever.
    m_input.close();
    if (m_runner.joinable())
        m_runner.join();
}
