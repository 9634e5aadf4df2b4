#pragma once

#include "platform/desktop/DialogPresenter.h"

// The real dialogs: QMessageBox for alerts and the recovery form, QFileDialog for the folder and file panels.
class MessageBoxPresenter final : public DialogPresenter {
public:
    int runAlert(const Alert& alert) override;
    std::optional<QString> chooseFolder(const FolderPanel& panel) override;
    void activateApplication() override;
    std::optional<QString> chooseFile(const FilePanel& panel) override;
    std::optional<RecoverAnswer> recoverForm(const RecoverForm& form) override;
};
