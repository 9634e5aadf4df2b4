#pragma once

#include <QString>

#include <functional>

// Where the platform layer reports errors it cannot return (a work item that threw, a failed background step).
// The product's Logger installs itself as the sink; until then lines go to standard error.
class PlatformLog {
public:
    using Sink = std::function<void(const QString& operation, const QString& message)>;
    static void setSink(Sink sink);
    static void error(const QString& operation, const QString& message);
};
