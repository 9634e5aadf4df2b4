#pragma once

#include <QtGlobal>

#include <functional>

// The bridge's view of its standard streams, so that the relay loop runs as well over pipes in a test as over
// the process's own descriptors.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Blocks until some bytes arrive; answers how many were read, 0 at the end of input, -1 on an error.
    virtual qsizetype read(char* buffer, qsizetype capacity) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all of the bytes; false when the other end is gone.
    virtual bool write(const char* data, qsizetype size) = 0;
};

// A descriptor the bridge does not own (its standard streams).
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : m_fd(fd) {}
    qsizetype read(char* buffer, qsizetype capacity) override;

private:
    int m_fd;
};

class FdSink final : public ByteSink {
public:
    // onFailure runs after a write that could not be completed (the reader went away).
    explicit FdSink(int fd, std::function<void()> onFailure = {}) : m_fd(fd), m_onFailure(std::move(onFailure)) {}
    bool write(const char* data, qsizetype size) override;

private:
    int m_fd;
    std::function<void()> m_onFailure;
};
