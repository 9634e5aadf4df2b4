#include "app/ApplicationEndpoint.h"
#include "app/ProgramSetup.h"
#include "app/QuitOnSignals.h"
#include "app/ui/MessageBoxPresenter.h"
#include "app/ui/main/AppDelegate.h"
#include "app/ui/main/MainWindowController.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/prefs/UserDefaults.h"
#include "records/Logger.h"

#include <QApplication>
#include <QFile>

namespace {

// For pictures of the windows: tells the screenshot helper that the main window has painted.
void signalShotReady()
{
    const QString path = qEnvironmentVariable("ORVANE_SHOT_READY");
    if (path.isEmpty())
        return;
    dispatch::after(std::chrono::milliseconds(800), [path] {
        QFile ready(path);
        if (ready.open(QIODevice::WriteOnly))
            ready.close();
    });
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    // Closing the main window only hides it; the application runs until it is told to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    UserDefaults::standard().registerDefaults({{QStringLiteral("OpenOrvaneInMenuBar"), false}});

    // Held for the life of the process: other programs of the product see that the application runs. A second
    // launch hands the running one a reopen and leaves.
    const auto registration = RunningApplications::registerSelf(QString::fromLatin1(BundleInfo::mainIdentifier));
    if (!registration) {
        const bool forwarded = ApplicationEndpoint::send(ApplicationEndpoint::Command::reopen);
        return forwarded ? 0 : 1;
    }

    ProgramSetup::installCommonServices();
    MessageBoxPresenter presenter;
    DialogPresenter::install(&presenter);
    QuitOnSignals quitOnSignals;

    AppDelegate delegate;
    ApplicationEndpoint endpoint([&delegate](ApplicationEndpoint::Command command) { delegate.perform(command); });
    if (const auto listening = endpoint.listen(); !listening)
        Logger::error(listening.error().message(), QStringLiteral("main"), __LINE__);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.willTerminate(); });

    dispatch::main([&delegate] {
        delegate.didFinishLaunching();
        MainWindowController* window = delegate.mainWindowController();
        window->show();
        window->raise();
        window->activateWindow();
        signalShotReady();
    });
    const int status = QApplication::exec();
    DialogPresenter::install(nullptr);
    Logger::flush();
    return status;
}
