#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class EngineModel;

// The services Homebrew manages, listed through its own `brew services list` and shown beside the product's
// servers. Rows are records of type "Homebrew" that are never stored. Class-level operations only.
class HomebrewService {
public:
    using EngineList = std::vector<std::shared_ptr<EngineModel>>;

    HomebrewService() = delete;

    static constexpr const char* typeName = "Homebrew";

    // The first candidate at which a file exists, else the bare "brew"; worked out once per process.
    static QString brewPath();
    // Forgets the worked-out path, so that the next call looks again (tests move the candidates).
    static void resetBrewPath();

    // Runs the listing on the calling thread and hands the rows to the receiver on the main queue.
    static void refreshOutline(std::function<void(EngineList rows)> receiver);
    // The listing, on the calling thread; waits for Homebrew.
    static EngineList listServices();
    static void listServicesForStart(EngineList& rows) { rows = listServices(); }
    static void listServicesForStop(EngineList& rows) { rows = listServices(); }

    // Rows from the output of `brew services list`: the header line dropped, each line split at spaces, lines
    // without a name and a status skipped.
    static EngineList parseListing(const QString& output);

    // The command forms the callers run through SystemService::runCommand.
    static QStringList startArguments(const QString& name);
    static QStringList stopArguments(const QString& name);

    // How `brew` is run; tests count or fake the runs. An empty entry means the real runner.
    using Runner = std::function<std::optional<QString>(const QString& program, const QStringList& arguments)>;
    static void setRunner(Runner runner);
    // Runs brew with the arguments through the runner; its output is not examined by callers.
    static std::optional<QString> run(const QStringList& arguments);
};
