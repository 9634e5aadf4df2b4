#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The user-facing questions the lower layers ask (alerts, the folder panel, bringing the application forward).
// Each program plugs in the real dialogs at start-up; tests plug in a scripted presenter. Called on the main
// thread only.
class DialogPresenter {
public:
    struct Alert {
        QString messageText;
        QString informativeText;
        QStringList buttons;  // in order; the answer is 1000 for the first, 1001 for the second, ...
        // Index of the button that Return presses; the first when not given.
        std::optional<int> returnButton {};
        // Index of a button shown as destructive, which then takes no key of its own.
        std::optional<int> destructiveButton {};
        // After this long the alert closes by itself, answering `aborted`; a later alert is never touched.
        std::optional<std::chrono::milliseconds> timeout {};
    };
    struct FolderPanel {
        QString title;
        QString message;
        bool canCreateFolders = true;
        bool showsHiddenFiles = false;
    };
    // A panel that chooses one existing file.
    struct FilePanel {
        QString title;
        QString message;
        bool showsHiddenFiles = true;
    };
    // The form that adds an orphaned data folder back to the service list: an alert with a name field, a
    // version pop-up and a port field, and the buttons "Recover" and "Cancel".
    struct RecoverForm {
        QString messageText;
        QString informativeText;
        QString name;
        QStringList versions;
        QString selectedVersion;  // preselected when among the versions
        QString port;
    };
    struct RecoverAnswer {
        QString name;
        QString version;
        QString port;
    };

    virtual ~DialogPresenter() = default;
    virtual int runAlert(const Alert& alert) = 0;
    // The chosen folder, or nothing when the panel was cancelled.
    virtual std::optional<QString> chooseFolder(const FolderPanel& panel) = 0;
    virtual void activateApplication() = 0;
    // The chosen file, or nothing when the panel was cancelled. Presenters without file panels choose nothing.
    virtual std::optional<QString> chooseFile(const FilePanel& panel);
    // The entered values after "Recover", nothing after "Cancel". Presenters without the form answer "Cancel".
    virtual std::optional<RecoverAnswer> recoverForm(const RecoverForm& form);

    static DialogPresenter* current();
    // The caller keeps ownership; nullptr removes it (questions are then answered with the first button).
    static void install(DialogPresenter* presenter);

    static constexpr int firstButton = 1000;
    static constexpr int secondButton = 1001;
    static constexpr int thirdButton = 1002;
    static constexpr int aborted = -1001;
};
