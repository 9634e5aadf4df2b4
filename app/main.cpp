#include "app/ProgramSetup.h"
#include "app/ui/MessageBoxPresenter.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/prefs/UserDefaults.h"
#include "records/Logger.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    ProgramSetup::installCommonServices();
    UserDefaults::standard().registerDefaults({{QStringLiteral("OpenOrvaneInMenuBar"), false}});
    // Held for the life of the process: other programs of the product see that the application runs.
    const auto registration = RunningApplications::registerSelf(QStringLiteral("com.vostral.Orvane"));
    MessageBoxPresenter presenter;
    DialogPresenter::install(&presenter);
    const int status = QApplication::exec();
    DialogPresenter::install(nullptr);
    Logger::flush();
    return status;
}
