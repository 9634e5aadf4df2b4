#include "app/ApplicationEndpoint.h"
#include "app/ClientLauncher.h"
#include "app/ProgramSetup.h"
#include "app/QuitOnSignals.h"
#include "app/ui/MessageBoxPresenter.h"
#include "app/ui/main/AppDelegate.h"
#include "app/ui/main/MainWindowController.h"
#include "app/ui/main/SettingsWindowSeam.h"
#include "mcp/MCPDesktopTools.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/prefs/UserDefaults.h"
#include "platform/core/UserError.h"
#include "records/Logger.h"
#include "settings/ui/SettingAboutController.h"
#include "settings/ui/SettingsWindow.h"

#include <QApplication>
#include <QEvent>
#include <QFile>

namespace {

// For pictures and the start-up benchmark: touches the file named by $ORVANE_SHOT_READY once the main window has
// painted for the first time.
class FirstPaintSignal : public QObject {
public:
    explicit FirstPaintSignal(QString path)
        : m_path(std::move(path))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_path.isEmpty()) {
            QFile ready(m_path);
            if (ready.open(QIODevice::WriteOnly))
                ready.close();
            m_path.clear();
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    QString m_path;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    // Closing the main window only hides it; the application runs until it is told to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    UserDefaults::standard().registerDefaults({ { QStringLiteral("OpenOrvaneInMenuBar"), false } });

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
    SettingsWindowSeam::install(
        [](std::optional<SettingsWindowSeam::Pane> pane) {
            SettingsWindow::showShared(pane ? std::optional<SettingsPane>(static_cast<SettingsPane>(static_cast<int>(*pane)))
                                            : std::nullopt);
        },
        [] { return static_cast<QWidget*>(SettingsWindow::sharedIfMade()); });
    SettingAboutController::setUpdateCheck([&delegate] { delegate.updaterController().checkForUpdates(); });
    // Before the endpoint starts: the client tools of the agents open the database client and the terminal.
    MCPDesktopTools::install(MCPDesktopTools::ClientLauncher{
        &ClientLauncher::clientURL, &ClientLauncher::terminalExports, &ClientLauncher::isClientInstalled,
        [](const QString& handler, const QStringList& arguments) -> std::optional<QString> {
            try {
                ClientLauncher::runScript(handler, arguments);
                return std::nullopt;
            } catch (const UserError& error) {
                return error.message();
            }
        }});
    ApplicationEndpoint endpoint([&delegate](ApplicationEndpoint::Command command) { delegate.perform(command); });
    if (const auto listening = endpoint.listen(); !listening)
        Logger::error(listening.error().message(), QStringLiteral("main"), __LINE__);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.willTerminate(); });

    FirstPaintSignal firstPaint(qEnvironmentVariable("ORVANE_SHOT_READY"));
    dispatch::main([&delegate, &firstPaint] {
        delegate.didFinishLaunching();
        MainWindowController* window = delegate.mainWindowController();
        window->installEventFilter(&firstPaint);
        window->show();
        window->raise();
        window->activateWindow();
    });
    const int status = QApplication::exec();
    DialogPresenter::install(nullptr);
    Logger::flush();
    return status;
}
