// Start-up of the main application: from spawning Orvane to its main window's first paint with 100 servers in the
// service list, and its resident memory at that moment; against a bare Qt window listing 100 rows, with the rounds
// interleaved so that drift on a busy machine hits both alike. Prints medians and ratios.
//   bench_startup [rounds]        (offscreen; with DISPLAY set and BENCH_PLATFORM=xcb, on that X server)
#include "platform/paths/Paths.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "control/SystemService.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <csignal>

using Steady = std::chrono::steady_clock;

namespace {

// Both values stay zero when the program could not be started.
struct Sample {
    double milliseconds = 0;
    double residentMB = 0;
};

// Sorts its own copy. An odd count gives the middle value, an even one the mean of the two middle
// values, and an empty list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// Takes the VmRSS line, which the kernel gives in kB: "VmRSS: 102400 kB" is cut to "102400" and
// divided by 1024, giving 100. A process that is gone or has no such line gives 0.
double residentMB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // Read in one go because files under /proc report a size of 0, which makes size-based end
    // checks useless.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Runs the program once, from spawn to the appearance of the ready file, then ends it. Both
// contenders go through here, so they get the same environment, polling and shutdown.
Sample launch(const QString& program, const QString& readyFile)
{
    // A file left by the previous launch would end the wait below at once.
    QFile::remove(readyFile);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), qEnvironmentVariable("BENCH_PLATFORM", QStringLiteral("offscreen")));
    env.insert(QStringLiteral("ORVANE_SHOT_READY"), readyFile);
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Started before the spawn, so process creation and library loading are part of the time.
    const auto start = Steady::now();
    process.start(program, {});
    Sample sample;
    if (!process.waitForStarted())
        return sample;
    // Checking every 0.5 ms keeps the error small next to a start-up time. The wait ends after 30
    // s even if no file appears.
    while (!QFile::exists(readyFile) && Steady::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    sample.milliseconds = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    // Read after the time is taken, so it adds nothing to it, and before the signal, while the
    // process still has its memory.
    sample.residentMB = residentMB(process.processId());
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    // Gives the program 10 s to end by itself, then kills it; the second wait makes sure it is
    // gone before the next launch is timed.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return sample;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // Set before any launch, because launch() copies this process's environment for the child.
    qputenv("ORVANE_BUNDLE", ORVANE_BENCH_BUNDLE_DIR);
    TempHome home;
    // Both addresses are on the loopback interface, so no outside server's speed can enter the
    // measurement.
    home.setEnv("ORVANE_CATALOG_URL", QStringLiteral("http://127.0.0.1:1/osx/engines"));
    home.setEnv("ORVANE_APPCAST_URL", QStringLiteral("http://127.0.0.1:1/appcast.xml"));

    // 100 servers of the six engines, as the service list holds them; nothing is installed or started.
    const char* types[] = { "PostgreSQL", "MySQL", "Redis", "MariaDB", "MongoDB", "Elasticsearch" };
    FileService::EngineList list;
    // The types repeat every six records, so 100 records give 17 each of the first four and 16
    // each of the last two. Ports run from 20000 to 20099, with no duplicates.
    for (int i = 0; i < 100; ++i) {
        auto record = EngineModel::fromDictionary({});
        record->id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        record->type = QString::fromLatin1(types[i % 6]);
        record->name = QStringLiteral("Server %1").arg(i + 1);
        record->version = QStringLiteral("1.0.%1").arg(i);
        record->port = QString::number(20000 + i);
        record->autoStartup = false;
        list.push_back(record);
    }
    const QString data = *SystemService::appSupportURL(SystemService::dataFolder);
    // Must be on disk before the first launch; without the list, Orvane would be timed without its
    // 100 servers.
    if (!FileService::writeEngines(list, data)) {
        std::fprintf(stderr, "could not write the service list\n");
        return 1;
    }

    const QString orvane = QStringLiteral(ORVANE_BENCH_BUNDLE_DIR "/Contents/MacOS/Orvane");
    const QString bare = QStringLiteral(ORVANE_BENCH_BUILD_DIR "/bench/startup/bench_startup_bare_window");
    const QString ready = home.file(QStringLiteral("ready"));
    launch(orvane, ready); // warm the file cache for both
    launch(bare, ready);
    std::vector<double> orvaneMs, orvaneMB, bareMs, bareMB;
    // One launch of each per round, so the two lists pair up and slow phases of the machine touch
    // both.
    for (int round = 0; round < rounds; ++round) {
        const Sample a = launch(orvane, ready);
        const Sample b = launch(bare, ready);
        orvaneMs.push_back(a.milliseconds);
        orvaneMB.push_back(a.residentMB);
        bareMs.push_back(b.milliseconds);
        bareMB.push_back(b.residentMB);
    }
    const double om = median(orvaneMs), bm = median(bareMs), or_ = median(orvaneMB), br = median(bareMB);
    std::printf("rounds %d, platform %s\n", rounds,
        qPrintable(qEnvironmentVariable("BENCH_PLATFORM", QStringLiteral("offscreen"))));
    std::printf("%-34s %10s %12s\n", "", "to paint", "resident");
    std::printf("%-34s %8.1f ms %9.1f MB\n", "Orvane, 100 servers (median)", om, or_);
    std::printf("%-34s %8.1f ms %9.1f MB\n", "bare Qt window, 100 rows (median)", bm, br);
    // A zero median, as when the bare window could not be started, prints a ratio of 0 instead of
    // dividing by zero.
    std::printf("%-34s %9.2fx %11.2fx\n", "ratio", bm > 0 ? om / bm : 0, br > 0 ? or_ / br : 0);
    // Dereferencing is valid because at least one round has run, so the list is not empty.
    std::printf("Orvane min/max %.1f / %.1f ms\n", *std::min_element(orvaneMs.begin(), orvaneMs.end()),
        *std::max_element(orvaneMs.begin(), orvaneMs.end()));
    return 0;
}
