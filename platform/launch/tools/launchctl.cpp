#include "platform/launch/LaunchClient.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

// The control command for the per-user supervisor (started on demand).
int main(int argc, char** argv)
{
    // Only so the bundle, and the supervisor beside this program, can be found.
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs("usage: launchctl bootstrap|bootout|print|enable|list ...\n", stderr);
        return 64;
    }
    // The supervisor has another working folder than ours.
    if (args.first() == QLatin1String("bootstrap")) {
        for (qsizetype i = 2; i < args.size(); ++i)
            args[i] = QFileInfo(args[i]).absoluteFilePath();
    }
    const Result<LaunchProtocol::Reply> reply = LaunchClient::send(args);
    if (!reply) {
        std::fprintf(stderr, "launchctl: %s\n", reply.error().message().toLocal8Bit().constData());
        return 1;
    }
    const QByteArray out = reply.value().standardOutput.toUtf8();
    const QByteArray err = reply.value().standardError.toUtf8();
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    std::fflush(stdout);
    std::fwrite(err.constData(), 1, static_cast<size_t>(err.size()), stderr);
    return reply.value().status;
}
