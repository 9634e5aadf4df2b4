#pragma once

#include "platform/desktop/DialogPresenter.h"

// The real dialogs: QMessageBox for alerts, QFileDialog for the folder and file panels.
class MessageBoxPresenter final : public DialogPresenter {
public:
    int runAlert(const Alert& alert) override;
    std::optional<QString> chooseFolder(const FolderPanel& panel) override;
    std::optional<QString> chooseFile(const FilePanel& panel) override;
    void activateApplication() override;
};
