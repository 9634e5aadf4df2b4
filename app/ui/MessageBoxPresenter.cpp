#include "app/ui/MessageBoxPresenter.h"

#include "app/ui/UiGlobal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

int MessageBoxPresenter::runAlert(const Alert& alert)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("alert"));
    box.setIcon(QMessageBox::Warning);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QList<QAbstractButton*> buttons;
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    for (qsizetype i = 0; i < titles.size(); ++i)
        buttons.append(box.addButton(
            titles[i], alert.destructiveButton == i ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole));
    const int returnIndex = alert.returnButton.value_or(0);
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.value(returnIndex, buttons.first())));
    bool timedOut = false;
    if (alert.timeout) {
        // Parented to this box: the timer goes with it, so it can only ever close this alert.
        auto* timer = new QTimer(&box);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, &box, [&box, &timedOut] {
            timedOut = true;
            box.done(QMessageBox::Cancel);
        });
        timer->start(*alert.timeout);
    }
    box.exec();
    if (timedOut)
        return aborted;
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

void MessageBoxPresenter::activateApplication()
{
    if (QWidget* main = UiGlobal::mainWindow()) {
        main->show();
        main->raise();
        main->activateWindow();
    }
}
