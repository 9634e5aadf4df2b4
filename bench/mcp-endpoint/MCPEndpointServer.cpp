// Runs the product's MCP endpoint in a temporary home holding twenty stopped servers and prints
// "<port> <token>" on one line once it listens; runs until its standard input ends. run.sh drives it with wrk
// side by side with the official SDK server.
#include "mcp/MCPServerManager.h"
#include "platform/bundle/BundleInfo.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TempHome home;
    BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("bench_mcp_endpoint"),
        QStringLiteral("1.0"), QStringLiteral("100") });
    // Engines whose status comes from their pid file; Redis would add its PING and lsof probes to every call.
    const char* types[] = { "PostgreSQL", "MySQL", "MariaDB", "MongoDB", "Elasticsearch" };
    for (int i = 0; i < 20; ++i) {
        auto engine = EngineModel::fromDictionary({});
        engine->type = QString::fromLatin1(types[i % 5]);
        engine->name = QStringLiteral("server %1").arg(i + 1);
        engine->version = QStringLiteral("1.%1").arg(i);
        engine->port = QString::number(20000 + i);
        engine->socketPath.clear();
        if (!FileService::saveEngine(engine)) {
            std::fprintf(stderr, "could not save the servers\n");
            return 1;
        }
    }
    // Out of the way of a running application's endpoint; when taken, the kernel chooses one.
    MCPServerManager::saveSettings(true, 65535, true);
    const auto manager = MCPServerManager::create();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] { manager->stop(); });
    manager->start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (manager->state().kind == MCPServerState::Kind::starting)
            return;
        poll.stop();
        if (manager->state().kind != MCPServerState::Kind::running) {
            std::fprintf(stderr, "the endpoint did not start: %s\n", qPrintable(manager->state().message));
            app.exit(1);
            return;
        }
        QFile file(MCPServerManager::bridgeFilePath());
        file.open(QIODevice::ReadOnly);
        const QString token = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("token")).toString();
        std::printf("%u %s\n", unsigned(manager->state().port), qPrintable(token));
        std::fflush(stdout);
    });
    poll.start(10);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}
