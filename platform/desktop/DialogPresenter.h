#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The user-facing questions the lower layers ask (alerts, the folder and file panels, bringing the application forward).
// Each program plugs in the real dialogs at start-up; tests plug in a scripted presenter. Called on the main
// thread only.
class DialogPresenter {
public:
    struct Alert {
        QString messageText;
        QString informativeText;
        QStringList buttons;  // in order; the answer is 1000 for the first, 1001 for the second, ...
    };
    struct FolderPanel {
        QString title;
        QString message;
        bool canCreateFolders = true;
        bool showsHiddenFiles = false;
    };
    // A panel that chooses one existing file (never a folder, never several).
    struct FilePanel {
        QString title;
        QString message;
        bool showsHiddenFiles = true;
    };

    virtual ~DialogPresenter() = default;
    virtual int runAlert(const Alert& alert) = 0;
    // The chosen folder, or nothing when the panel was cancelled.
    virtual std::optional<QString> chooseFolder(const FolderPanel& panel) = 0;
    // The chosen file's path, or nothing when the panel was cancelled.
    virtual std::optional<QString> chooseFile(const FilePanel& panel) = 0;
    virtual void activateApplication() = 0;

    static DialogPresenter* current();
    // The caller keeps ownership; nullptr removes it (questions are then answered with the first button).
    static void install(DialogPresenter* presenter);

    static constexpr int firstButton = 1000;
    static constexpr int secondButton = 1001;
    static constexpr int thirdButton = 1002;
};
