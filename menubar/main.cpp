#include "app/ProgramSetup.h"
#include "app/QuitOnSignals.h"
#include "app/ui/MessageBoxPresenter.h"
#include "app/ui/UiGlobal.h"
#include "menubar/ui/AppDelegate.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/dispatch/Dispatch.h"
#include "records/Logger.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("OrvaneMenuHelper"));
    // The popover and the helper's windows come and go; the helper runs until it quits itself or is told to.
    QApplication::setQuitOnLastWindowClosed(false);

    // Held for the life of the process, so that the main application sees the helper running. One helper runs.
    const auto registration = RunningApplications::registerSelf(QString::fromLatin1(BundleInfo::helperIdentifier));
    if (!registration)
        return 0;

    ProgramSetup::installCommonServices();
    UiGlobal::isMenuBarHelper() = true;
    MessageBoxPresenter presenter;
    DialogPresenter::install(&presenter);
    QuitOnSignals quitOnSignals;

    AppDelegate delegate(QCoreApplication::arguments().mid(1));
    dispatch::main([&delegate] { delegate.applicationDidFinishLaunching(); });
    const int status = QApplication::exec();
    DialogPresenter::install(nullptr);
    Logger::flush();
    return status;
}
