#pragma once

#include <QString>

// The crash and error report client. On Linux it sends nothing: it keeps the options it was started with and,
// on a fatal signal, writes a short local report next to the application log before the process dies.
class CrashReporter {
public:
    struct Options {
        QString endpoint;
        bool attachStacktrace = false;
        bool enableAsyncStackTraces = true;
        bool enableAutoSessionTracking = true;
        bool enableAppHangTracking = false;
    };

    static void start(const Options& options);
    static bool isStarted();
    static Options options();
    // <state>/Orvane/Crash Reports
    static QString reportsFolder();
};
