// Shows the server list, or a server's settings window, over a temporary home with sample servers, for the
// pictures in docs/ (run it through scripts/screenshot). Statuses come from a table instead of live probes, so the
// picture shows a running, a stopped and an orphaned server without starting any.
//   server-list-shot [list|settings]
#include "app/ProgramSetup.h"
#include "app/HomebrewService.h"
#include "app/ui/EngineOutline.h"
#include "app/ui/EngineScrollView.h"
#include "app/ui/MessageBoxPresenter.h"
#include "app/ui/ServiceConfigWindow.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "tests/support/TempHome.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QVBoxLayout>

namespace {

std::shared_ptr<EngineModel> sample(
    const QString& type, const QString& name, const QString& version, const QString& port, bool autoStartup)
{
    // The record is built from the same kind of keyed values a saved entry holds, then saved, so
    // the windows can load it from the temporary home.
    auto record = EngineModel::fromDictionary(
        { { QStringLiteral("Type"), type }, { QStringLiteral("Name"), name }, { QStringLiteral("Version"), version },
            { QStringLiteral("Port"), port }, { QStringLiteral("AutoStartup"), autoStartup } });
    (void)FileService::saveEngine(record);
    // Gives the record a binaries folder on disk although no engine is installed.
    QDir().mkpath(record->binaries + QStringLiteral("/bin"));
    return record;
}

void signalReady()
{
    // Set by whoever takes the picture. Opening the named file for writing creates it, and its
    // appearance is the signal; nothing is written to it.
    const QByteArray ready = qgetenv("ORVANE_SHOT_READY");
    if (ready.isEmpty())
        return;
    QFile file(QString::fromLocal8Bit(ready));
    (void)file.open(QIODevice::WriteOnly);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Any word other than "settings" shows the list.
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("list");
    // Has to come before the services and samples, so that what they read and write lands in the
    // temporary home. Being declared ahead of the presenter and the window, it is also destroyed
    // after them.
    TempHome home;
    BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("Orvane"),
        QStringLiteral("1.0"), QStringLiteral("100") });
    ProgramSetup::installCommonServices();
    MessageBoxPresenter presenter;
    // Registered by address, so the presenter stays on main's stack until the event loop has
    // ended.
    DialogPresenter::install(&presenter);

    const auto postgres = sample(QStringLiteral("PostgreSQL"), QStringLiteral("Local Dev"), QStringLiteral("16.4"),
        QStringLiteral("5432"), true);
    const auto redis = sample(
        QStringLiteral("Redis"), QStringLiteral("Cache"), QStringLiteral("7.2.5"), QStringLiteral("6379"), false);
    sample(QStringLiteral("MariaDB"), QStringLiteral("Shop"), QStringLiteral("11.4.2"), QStringLiteral("3307"), false);
    // A data folder no list entry claims.
    QDir().mkpath(Paths::applicationSupport() + QStringLiteral("/Engines/mysql/6F1C2B9A-0D47-4E51-9B3E-2C8A41D7E0F5"));

    // A small shell script plays the part of brew: it prints a header row and one started service,
    // so the picture does not depend on a Homebrew installation.
    const QString brew = home.file(QStringLiteral("brew"));
    QFile script(brew);
    (void)script.open(QIODevice::WriteOnly);
    script.write(
        "#!/bin/sh\necho 'Name Status User File'\necho 'memcached started orvane ~/Library/memcached.plist'\n");
    // Closing writes out the buffered text before anything can run the script.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    home.setEnv("ORVANE_BREW", brew);
    // Comes after ORVANE_BREW is set, so a lookup from here on finds the script.
    HomebrewService::resetBrewPath();

    // Set before either window is built, so the first drawing already uses the table: PostgreSQL
    // is started, and Redis and MariaDB are stopped.
    EngineOutline::hooks().liveStatus = [](const EngineModel& record) {
        return record.type == QLatin1String("PostgreSQL") ? QStringLiteral("started") : QStringLiteral("stopped");
    };

    // Declared outside the branches so the list window lives until the event loop ends; in
    // settings mode it is never shown.
    QWidget window;
    if (mode == QLatin1String("settings")) {
        auto engines = FileService::loadEngines();
        // Counts on the MariaDB sample saved above. The status set below changes this loaded
        // record in memory and is not saved.
        const auto mariadb = std::find_if(
            engines.begin(), engines.end(), [](const auto& r) { return r->type == QLatin1String("MariaDB"); });
        (*mariadb)->status = QStringLiteral("started");
        auto* opened = ServiceConfigWindow::openFor(*mariadb);
        opened->didUpdatePort();
        opened->show();
    } else {
        window.setWindowTitle(QStringLiteral("Orvane"));
        auto* layout = new QVBoxLayout(&window);
        // No margins, so the list reaches the window's edges.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new EngineScrollView(&window));
        window.resize(520, 380);
        window.show();
    }
    // Counted from here but fired only once the event loop runs; the 1.5 seconds give the window
    // time to be laid out and painted before the signal.
    QTimer::singleShot(1500, &app, [] { signalReady(); });
    return QApplication::exec();
}
