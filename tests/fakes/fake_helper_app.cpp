// Stands in for a GUI program of the product: registers itself as running under the bundle identifier in
// FAKE_BUNDLE_ID, appends its arguments (one line, tab-separated) to FAKE_ARGS_FILE, then either quits
// ("--sync-login-item") or runs until SIGTERM.
#include "platform/desktop/RunningApplications.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <csignal>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString id = qEnvironmentVariable("FAKE_BUNDLE_ID", QStringLiteral("com.vostral.OrvaneMenuHelper"));
    auto registration = RunningApplications::registerSelf(id);
    QFile out(qEnvironmentVariable("FAKE_ARGS_FILE"));
    if (out.open(QIODevice::Append)) {
        out.write(QCoreApplication::arguments().mid(1).join(QLatin1Char('\t')).toUtf8() + '\n');
        out.close();
    }
    if (QCoreApplication::arguments().contains(QStringLiteral("--sync-login-item")))
        return 0;
    for (;;)
        ::pause();
}
