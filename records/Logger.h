#pragma once

#include <QString>

// The product's log file, shared by both applications: one line per message with time, level and process name,
// appended on one serial queue per process so that callers never wait for the disk.
class Logger {
public:
    static constexpr qint64 rotationSize = 1'000'000; // a larger file is moved aside before the next append

    // Prints "[ERROR] <function>:<line> <message>" to standard output at once, then logs the message alone.
    static void error(const QString& message, const QString& function, int line);
    // Returns at once; the time and process name are those of the call.
    static void write(const QString& level, const QString& message);

    // Resolved on each call, so a moved home is followed. The previous generation is "Orvane.old.log" beside it.
    static QString logFileURL();

    // Waits until every line queued so far is on disk (tests, clean exit). Never call from the log queue.
    static void flush();

    // Sends the platform layer's own error reports (failed work items and the like) to this log.
    static void installAsPlatformSink();
};
