#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class EngineModel;

// Application-wide state and helpers that both applications build in and that sit below the widgets:
// the cached service list, alerts from any thread, the data-folder chooser, and small queue and archive helpers.
// The window registry and the main window are in the widgets layer (UiGlobal).
class Global {
public:
    using EngineList = std::vector<std::shared_ptr<EngineModel>>;

    // The process's copy of the service list. Replaced by the list writer on any thread and read on the main
    // thread, so it is guarded and handed out as a snapshot (the records themselves are shared).
    static EngineList engines();
    static void setEngines(EngineList engines);

    // A modal alert with two buttons; answers 1000 for the first, 1001 for the second. Off the main thread the
    // caller waits while the main queue shows it, so never call it from a thread the main queue waits for.
    static int showAlert(const QString& messageText, const QString& informativeText, const QString& firstButton,
                         const QString& secondButton);
    // A modal alert with the single OK button, from any thread (waits as showAlert does).
    static void alert(const QString& messageText, const QString& informativeText);
    // The folder for a new server's data, or nothing when the user cancels.
    static std::optional<QString> chooseDataFolder(const QString& engineName);

    static void runInBackground(std::function<void()> work);
    static void runOnMainAfter(double seconds, std::function<void()> work);

    // Unpacks a zip archive with the system's unzip; throws UnzipError.
    static void unzip(const QString& archivePath, const QString& destinationPath);
};

// The failure of Global::unzip: unzip's exit status and its own message.
class UnzipError : public std::runtime_error {
public:
    UnzipError(int status, const QString& description)
        : std::runtime_error(description.toStdString()), m_status(status), m_description(description)
    {
    }
    static constexpr const char* domain = "UnzipError";
    int code() const { return m_status; }
    const QString& description() const { return m_description; }

private:
    int m_status;
    QString m_description;
};
