// Builds and fully draws the server list offscreen for 10, 100 and 1,000 listed servers, each with its lock files
// in place, then times one refresh after a change notification (the list read again, every row redrawn from its
// lock files) and one redraw of the rows alone. Live probes are left out: they answer at once. Prints medians of
// the rounds and the per-row cost, so growth with the rows reads off directly.
//   bench_server_list [rounds, default 15]
#include "app/HomebrewService.h"
#include "app/ui/EngineOutline.h"
#include "control/SystemService.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/notify/NotificationCenter.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/NotificationService.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QPixmap>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <unistd.h>

using Steady = std::chrono::steady_clock;

namespace {

double msSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Paints every row, as a window tall enough for the whole list would.
void drawAll(EngineOutline& outline)
{
    const int rows = int(outline.localEngine().engines.size());
    outline.resize(520, EngineOutline::groupRowHeight + rows * EngineOutline::serverRowHeight + 8);
    QApplication::processEvents();
    (void)outline.grab();
}

// Paints what a 520 x 600 window shows.
void drawWindow(EngineOutline& outline)
{
    outline.resize(520, 600);
    QApplication::processEvents();
    (void)outline.grab();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 15;
    BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("Orvane"),
        QStringLiteral("1.0"), QStringLiteral("100") });
    std::printf("%-6s %12s %12s %12s %12s %12s %12s %12s\n", "rows", "build+draw", "refresh", "per row", "rows only",
        "paint only", "in window", "list read");
    for (const int count : { 10, 100, 1000 }) {
        TempHome home;
        home.setEnv("ORVANE_BREW", home.file(QStringLiteral("no-brew")));
        HomebrewService::resetBrewPath();
        EngineOutline::hooks().liveStatus = [](const EngineModel&) { return QStringLiteral("stopped"); };
        (void)FileService::updateEngines([&](FileService::EngineList& list) {
            for (int i = 0; i < count; ++i) {
                auto r = EngineModel::fromDictionary({ { QStringLiteral("ID"), QStringLiteral("ID-%1").arg(i) },
                    { QStringLiteral("Type"), QStringLiteral("Redis") },
                    { QStringLiteral("Name"), QStringLiteral("server %1").arg(i) },
                    { QStringLiteral("Version"), QStringLiteral("7.0") },
                    { QStringLiteral("Port"), QString::number(10000 + i) } });
                // Both lock files exist, as after a first start and an edit.
                for (const bool pending : { false, true })
                    ::close(SystemService::openOperationLock(*r, pending));
                list.push_back(r);
            }
        });

        std::vector<double> build, refresh, rowsOnly, paintOnly, inWindow, listRead;
        for (int round = 0; round < rounds; ++round) {
            auto start = Steady::now();
            EngineOutline outline;
            outline.loadData();
            drawAll(outline);
            build.push_back(msSince(start));
            // Let the probe's own redraw land before timing the next steps.
            testing_support::pumpFor(std::chrono::milliseconds(20));

            start = Steady::now();
            outline.updateEngine({ QString(NotificationService::updateEngine), {}, {} });
            drawAll(outline);
            refresh.push_back(msSince(start));
            testing_support::pumpFor(std::chrono::milliseconds(20));

            start = Steady::now();
            outline.reloadData();
            rowsOnly.push_back(msSince(start));
            start = Steady::now();
            drawAll(outline);
            paintOnly.push_back(msSince(start));

            // The same refresh in a window of ordinary size: only the rows in sight are painted.
            drawWindow(outline);
            start = Steady::now();
            outline.updateEngine({ QString(NotificationService::updateEngine), {}, {} });
            drawWindow(outline);
            inWindow.push_back(msSince(start));
            testing_support::pumpFor(std::chrono::milliseconds(20));

            start = Steady::now();
            (void)FileService::loadEngines();
            (void)FileService::enginesIncludingUnmanaged();
            listRead.push_back(msSince(start));
        }
        std::printf("%-6d %9.2f ms %9.2f ms %9.3f ms %9.2f ms %9.2f ms %9.2f ms %9.2f ms\n", count, median(build),
            median(refresh), median(refresh) / count, median(rowsOnly), median(paintOnly), median(inWindow),
            median(listRead));
        EngineOutline::hooks() = {};
    }
    return 0;
}
