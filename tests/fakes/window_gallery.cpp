// Shows one window by name ("AboutPanel", "NewMySQLEngineWindow", ...) for the pictures in docs/; touches
// $ORVANE_SHOT_READY once it has painted.
#include "app/ui/AboutPanel.h"
#include "app/ui/MessageBoxPresenter.h"
#include "app/ui/NewElasticsearchEngineWindow.h"
#include "app/ui/NewMariaDBEngineWindow.h"
#include "app/ui/NewMongoDBEngineWindow.h"
#include "app/ui/NewMySQLEngineWindow.h"
#include "app/ui/NewPostgresEngineWindow.h"
#include "app/ui/NewRedisEngineWindow.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>

namespace {

// Matches the name exactly, capitals included, and returns null for one it doesn't list, which
// main turns into the usage line and exit status 2.
QWidget* make(const QString& name)
{
    if (name == QLatin1String("AboutPanel"))
        return new AboutPanel;
    if (name == QLatin1String("NewMySQLEngineWindow"))
        return WindowController::instantiate<NewMySQLEngineWindow>();
    if (name == QLatin1String("NewMariaDBEngineWindow"))
        return WindowController::instantiate<NewMariaDBEngineWindow>();
    if (name == QLatin1String("NewPostgresEngineWindow"))
        return WindowController::instantiate<NewPostgresEngineWindow>();
    if (name == QLatin1String("NewRedisEngineWindow"))
        return WindowController::instantiate<NewRedisEngineWindow>();
    if (name == QLatin1String("NewMongoDBEngineWindow"))
        return WindowController::instantiate<NewMongoDBEngineWindow>();
    if (name == QLatin1String("NewElasticsearchEngineWindow"))
        return WindowController::instantiate<NewElasticsearchEngineWindow>();
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Installed before the window is made, so that a dialog raised during construction already has
    // a presenter. It lives on main's stack, so the pointer has to be taken back before main
    // returns.
    MessageBoxPresenter presenter;
    DialogPresenter::install(&presenter);
    QWidget* window = argc > 1 ? make(QString::fromLocal8Bit(argv[1])) : nullptr;
    if (!window) {
        std::fprintf(stderr, "usage: window-gallery AboutPanel|NewMySQLEngineWindow|...\n");
        return 2;
    }
    window->move(40, 40);
    window->show();
    // The wait goes by time: 1.5 seconds, counted from here, and it fires only once exec() below
    // runs the event loop.
    QTimer::singleShot(1500, [] {
        QFile ready(qEnvironmentVariable("ORVANE_SHOT_READY"));
        // An unset variable gives an empty name and no file is made. Opening for writing already
        // creates the file, so nothing needs to be written.
        if (!ready.fileName().isEmpty() && ready.open(QIODevice::WriteOnly))
            ready.close();
    });
    // By default Qt leaves this loop when the last window closes.
    const int status = QApplication::exec();
    DialogPresenter::install(nullptr);
    return status;
}
