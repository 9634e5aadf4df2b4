/*
 * Keeps the process-wide copy of the server list and offers helpers for questions to the user,
 * background work and unpacking archives. engines and setEngines go through one guarded store in
 * memory; the file on disk is written elsewhere, by FileService. Questions may be asked from any
 * thread: onMain carries them to the main thread and blocks the caller until the answer is there.
 * A worker must therefore not hold a lock that the main thread may be waiting for.
 */
#include "records/Global.h"

#include "control/Unzip.h"
#include "platform/core/Guarded.h"
#include "platform/core/UserError.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/paths/Paths.h"
#include "platform/proc/ProcessRunner.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>

namespace {

Guarded<Global::EngineList>& engineStore()
{
    static Guarded<Global::EngineList> store;
    return store;
}

// Runs a question on the main thread and hands the answer back to a caller on any thread.
template <typename T>
T onMain(const std::function<T()>& ask)
{
    // Posting and then waiting on the main thread itself would never end, as the posted block
    // could not start.
    if (dispatch::isMainThread())
        return ask();
    Semaphore answered;
    T answer{};
    // The block uses this function's locals by reference, which holds only because wait() keeps
    // them alive until the signal, the block's last use of them.
    dispatch::main([&] {
        answer = ask();
        answered.signal();
    });
    answered.wait();
    return answer;
}

// With no presenter the answer is the first button, so callers should put there the choice that
// suits an unattended run.
int runAlert(const DialogPresenter::Alert& alert)
{
    return onMain<int>([&] {
        DialogPresenter* presenter = DialogPresenter::current();
        return presenter ? presenter->runAlert(alert) : DialogPresenter::firstButton;
    });
}

// Finder's own .DS_Store does not count as content, but other hidden files do. A folder that does
// not exist has no entries and also returns true.
bool holdsOnlyFinderMetadata(const QString& path)
{
    const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        if (e != QLatin1String(".DS_Store"))
            return false;
    }
    return true;
}

} // namespace

// The list is copied but its records are shared pointers, so editing a record reached this way
// changes it for other holders too.
Global::EngineList Global::engines()
{
    return engineStore().copy();
}

void Global::setEngines(EngineList list)
{
    engineStore().withLocked([&](EngineList& current) { current = std::move(list); });
}

int Global::showAlert(const QString& messageText, const QString& informativeText, const QString& firstButton,
                      const QString& secondButton)
{
    return runAlert({messageText, informativeText, {firstButton, secondButton}});
}

void Global::alert(const QString& messageText, const QString& informativeText)
{
    runAlert({messageText, informativeText, {QStringLiteral("OK")}});
}

// Asks until a folder is settled or the user cancels, which returns nothing. The folder returned
// may not exist yet.
std::optional<QString> Global::chooseDataFolder(const QString& engineName)
{
    for (;;) {
        const std::optional<QString> chosen = onMain<std::optional<QString>>([] {
            DialogPresenter* presenter = DialogPresenter::current();
            if (!presenter)
                return std::optional<QString>();
            return presenter->chooseFolder({QStringLiteral("Choose a folder..."),
                                            QStringLiteral("Choose the folder the server keeps its data in"), true, false});
        });
        if (!chosen || chosen->isEmpty())
            return std::nullopt;
        // Drops a trailing slash, without which fileName() below would be empty.
        const QString folder = QDir::cleanPath(*chosen);
        if (holdsOnlyFinderMetadata(folder))
            return folder;

        const QString name = QFileInfo(folder).fileName();
        const int answer = runAlert(
            {QStringLiteral("\u201C%1\u201D isn't empty").arg(name),
             QStringLiteral("Deleting the server moves its data folder to the Trash, with everything in it. Keep the data "
                            "in a new folder inside \u201C%1\u201D, or use this folder if it already holds this server's data.")
                 .arg(name),
             {QStringLiteral("Use a New Folder Inside"), QStringLiteral("Use This Folder"), QStringLiteral("Choose Another\u2026")}});
        if (answer == DialogPresenter::secondButton)
            return folder;
        if (answer == DialogPresenter::firstButton) {
            QString candidate = folder + QLatin1Char('/') + engineName + QStringLiteral(" Data");
            // exists() follows links and is false for a broken one, so links are tested
            // separately. If "MySQL Data" is taken, "MySQL Data 2" is tried next.
            for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
                candidate = folder + QLatin1Char('/') + engineName + QStringLiteral(" Data ") + QString::number(n);
            return candidate;
        }
        // "Choose Another…": ask again.
    }
}

void Global::runInBackground(std::function<void()> work)
{
    dispatch::global(dispatch::QoS::background, std::move(work));
}

// Fractions are kept down to whole milliseconds: 0.25 becomes 250 ms.
void Global::runOnMainAfter(double seconds, std::function<void()> work)
{
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
    dispatch::after(delay, std::move(work));
}

// Blocks until unzip ends and reports problems by throwing: UserError if the program could not
// start, UnzipError if it ran and failed.
void Global::unzip(const QString& archivePath, const QString& destinationPath)
{
    ProcessRunner::Options options;
    options.discardStandardOutput = true;
    // "-o" overwrites existing files without a prompt that nobody could answer. The "-x" pattern
    // leaves out macOS metadata and must follow the archive name.
    const auto outcome = ProcessRunner::run(
        Paths::unzip(), {QStringLiteral("-q"), QStringLiteral("-o"), archivePath, QStringLiteral("-x"), QStringLiteral("__MACOSX/*"),
                         QStringLiteral("-d"), destinationPath},
        options);
    if (!outcome.started)
        throw UserError(QStringLiteral("The program %1 could not be run").arg(Paths::unzip()));
    const auto failure = Unzip::toolFailure(Paths::unzip(), QStringLiteral("unzip"), outcome);
    if (!failure)
        return;
    // Follows the shell convention for a program ended by a signal: signal 9 becomes 137.
    const int status = outcome.terminatingSignal ? 128 + outcome.terminatingSignal : outcome.exitStatus;
    throw UnzipError(status, *failure);
}
