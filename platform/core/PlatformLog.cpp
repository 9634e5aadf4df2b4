/*
 * Hands each error to the installed sink, or to standard error when the sink is empty.
 */
#include "platform/core/PlatformLog.h"

#include <QTextStream>

#include <mutex>

namespace {
std::mutex g_mutex;
PlatformLog::Sink& sink()
{
    static PlatformLog::Sink s;
    return s;
}
} // namespace

void PlatformLog::setSink(Sink s)
{
    std::lock_guard lock(g_mutex);
    sink() = std::move(s);
}

void PlatformLog::error(const QString& operation, const QString& message)
{
    Sink s;
    {
        // Only the copy is made under the lock, so a sink may itself call error() or setSink()
        // without a deadlock.
        std::lock_guard lock(g_mutex);
        s = sink();
    }
    if (s) {
        s(operation, message);
        return;
    }
    QTextStream(stderr) << "[ERROR] " << operation << " " << message << Qt::endl;
}
