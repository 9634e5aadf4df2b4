// Opens the Settings window on a pane, for pictures of it:
//   settings_window_demo general|mcp|about [--start-server] [--tall] [--others|--manual-setup]
// Everything it reads comes from the environment (HOME, XDG folders, ORVANE_BUNDLE), so a picture is taken
// against a prepared temporary home. Touches $ORVANE_SHOT_READY once the window has painted.
#include "mcp/MCPServerManager.h"
#include "settings/ui/SettingsWindow.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    const QStringList arguments = QApplication::arguments();
    const QString paneName = arguments.value(1, QStringLiteral("general"));
    SettingsPane pane = SettingsPane::general;
    if (paneName == QLatin1String("mcp"))
        pane = SettingsPane::mcp;
    else if (paneName == QLatin1String("about"))
        pane = SettingsPane::about;
    if (arguments.contains(QStringLiteral("--start-server"))) {
        const MCPServerSettings settings = MCPServerManager::settings();
        MCPServerManager::saveSettings(true, settings.port, settings.deleteApproval);
        MCPServerManager::shared()->start();
    }
    SettingsWindow::showShared(pane);
    // Tall enough to show a whole page in one picture.
    if (arguments.contains(QStringLiteral("--tall")))
        SettingsWindow::shared().resize(820, 1000);
    for (const char* popover : { "others", "manual-setup" }) {
        if (!arguments.contains(QStringLiteral("--") + QLatin1String(popover)))
            continue;
        const QString button = QLatin1String(popover) == QLatin1String("others") ? QStringLiteral("othersButton")
                                                                                 : QStringLiteral("manualSetupButton");
        QTimer::singleShot(500, [button] {
            if (auto* opener = SettingsWindow::shared().findChild<QPushButton*>(button))
                opener->click();
        });
    }
    QTimer::singleShot(1500, [] {
        const QString ready = qEnvironmentVariable("ORVANE_SHOT_READY");
        if (!ready.isEmpty()) {
            QFile file(ready);
            if (!file.open(QIODevice::WriteOnly))
                qWarning("cannot write %s", qPrintable(ready));
        }
    });
    return QApplication::exec();
}
