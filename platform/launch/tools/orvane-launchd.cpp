/*
 * Turns the command line and one environment variable into settings, then runs the supervisor and
 * passes its result on as the exit status.
 */
#include "platform/launch/LaunchSupervisor.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstring>

// The per-user supervisor. Normally started by launchctl; "--ready-fd N" names the descriptor it reports
// readiness on. ORVANE_LAUNCHD_THROTTLE_MS shortens the restart throttle (tests).
int main(int argc, char** argv)
{
    LaunchSupervisor::Settings settings;
    for (int i = 1; i < argc; ++i) {
        // A trailing --ready-fd with no number after it fails this test and ends in the usage
        // message.
        if (std::strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
            bool ok = false;
            const int fd = QByteArray(argv[++i]).toInt(&ok);
            if (!ok || fd < 0) {
                std::fprintf(stderr, "orvane-launchd: bad --ready-fd\n");
                return 64;
            }
            settings.readyFd = fd;
        } else {
            std::fprintf(stderr, "usage: orvane-launchd [--ready-fd N]\n");
            return 64;
        }
    }
    const QByteArray throttle = qgetenv("ORVANE_LAUNCHD_THROTTLE_MS");
    if (!throttle.isEmpty()) {
        bool ok = false;
        const long long ms = throttle.toLongLong(&ok);
        // Zero is accepted; text that is not a number, or a negative one, leaves the default
        // throttle of ten seconds.
        if (ok && ms >= 0)
            settings.throttle = std::chrono::milliseconds(ms);
    }
    LaunchSupervisor supervisor(settings);
    return supervisor.run();
}
