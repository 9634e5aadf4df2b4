#include "app/ui/MessageBoxPresenter.h"

#include "app/ui/UiGlobal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

int MessageBoxPresenter::runAlert(const Alert& alert)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("alert"));
    box.setIcon(QMessageBox::Warning);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QList<QAbstractButton*> buttons;
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    for (const QString& title : titles)
        buttons.append(box.addButton(title, QMessageBox::AcceptRole));
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
    box.exec();
    const int index = static_cast<int>(buttons.indexOf(box.clickedButton()));
    return firstButton + (index < 0 ? 0 : index);
}

std::optional<QString> MessageBoxPresenter::chooseFolder(const FolderPanel& panel)
{
    QFileDialog dialog(nullptr, panel.title);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog.setFilter(panel.showsHiddenFiles ? (QDir::AllDirs | QDir::Hidden | QDir::NoDotAndDotDot) : (QDir::AllDirs | QDir::NoDotAndDotDot));
    dialog.setOption(QFileDialog::ReadOnly, !panel.canCreateFolders);
    dialog.setToolTip(panel.message);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

std::optional<QString> MessageBoxPresenter::chooseFile(const FilePanel& panel)
{
    QFileDialog dialog(nullptr, panel.title);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::ReadOnly, true);  // no new folders from this panel
    QDir::Filters filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::AllDirs;
    if (panel.showsHiddenFiles)
        filter |= QDir::Hidden;
    dialog.setFilter(filter);
    dialog.setSizeGripEnabled(true);
    dialog.setToolTip(panel.message);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

void MessageBoxPresenter::activateApplication()
{
    if (QWidget* main = UiGlobal::mainWindow()) {
        main->show();
        main->raise();
        main->activateWindow();
    }
}
