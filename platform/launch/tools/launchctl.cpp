#include "platform/launch/LaunchClient.h"

#include <QCoreApplication>

#include <cstdio>

// The control command for the per-user supervisor (started on demand).
int main(int argc, char** argv)
{
    // Only so the bundle, and the supervisor beside this program, can be found.
    QCoreApplication app(argc, argv);
    const LaunchProtocol::Reply reply = LaunchClient::run(QCoreApplication::arguments().mid(1));
    const QByteArray out = reply.standardOutput.toUtf8();
    const QByteArray err = reply.standardError.toUtf8();
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    std::fflush(stdout);
    std::fwrite(err.constData(), 1, static_cast<size_t>(err.size()), stderr);
    return reply.status;
}
