/*
 * Turns the program's dialog requests into modal Qt dialogs and their results back into plain
 * values. The asking methods build the dialog on the stack, block in exec() until it ends and then
 * read the answer, so nothing is kept from one call to the next. An alert comes back as a button
 * code, while the panels and the recovery form come back as an empty optional when the user backs
 * out.
 */
#include "app/ui/MessageBoxPresenter.h"

#include "app/ui/UiGlobal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

// The result is firstButton plus the index of the pressed title: with the titles Cancel and Save,
// pressing Save gives firstButton + 1. A timeout gives aborted instead.
int MessageBoxPresenter::runAlert(const Alert& alert)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("alert"));
    box.setIcon(QMessageBox::Warning);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QList<QAbstractButton*> buttons;
    // An empty title list still gets one button, which also keeps buttons.first() below valid.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    for (qsizetype i = 0; i < titles.size(); ++i)
        buttons.append(box.addButton(
            titles[i], alert.destructiveButton == i ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole));
    const int returnIndex = alert.returnButton.value_or(0);
    // An index outside the titles falls back to the first button.
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.value(returnIndex, buttons.first())));
    bool timedOut = false;
    if (alert.timeout) {
        // Parented to this box: the timer goes with it, so it can only ever close this alert.
        auto* timer = new QTimer(&box);
        timer->setSingleShot(true);
        // done() ends exec() without a pressed button, so the flag is what tells a timeout from an
        // answer.
        QObject::connect(timer, &QTimer::timeout, &box, [&box, &timedOut] {
            timedOut = true;
            box.done(QMessageBox::Cancel);
        });
        timer->start(*alert.timeout);
    }
    box.exec();
    if (timedOut)
        return aborted;
    // With no clicked button indexOf gives -1, which is reported as the first button.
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
    // ReadOnly is what takes away the creation of folders, so it is set when the panel does not
    // allow it.
    dialog.setOption(QFileDialog::ReadOnly, !panel.canCreateFolders);
    dialog.setToolTip(panel.message);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

void MessageBoxPresenter::activateApplication()
{
    // Without a main window nothing happens. A hidden window is shown first, since it cannot take
    // the focus before that.
    if (QWidget* main = UiGlobal::mainWindow()) {
        main->show();
        main->raise();
        main->activateWindow();
    }
}

std::optional<QString> MessageBoxPresenter::chooseFile(const FilePanel& panel)
{
    QFileDialog dialog(nullptr, panel.title);
    // Set ahead of the other properties, as Qt asks for this option. A native panel may ignore the
    // filter and size grip set below.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::ReadOnly, true);
    dialog.setSizeGripEnabled(true);
    if (panel.showsHiddenFiles)
        dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    dialog.setToolTip(panel.message);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

std::optional<DialogPresenter::RecoverAnswer> MessageBoxPresenter::recoverForm(const RecoverForm& form)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("recoverDialog"));
    box.setWindowTitle(form.messageText);
    box.setText(form.messageText);
    box.setInformativeText(form.informativeText);
    auto* recover = box.addButton(QStringLiteral("Recover"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(recover);

    // The box owns the accessory and through it the fields, so their texts must be read before
    // this method returns.
    auto* accessory = new QWidget(&box);
    accessory->setFixedSize(300, 90);
    auto* grid = new QGridLayout(accessory);
    grid->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLineEdit(form.name, accessory);
    name->setObjectName(QStringLiteral("recoverName"));
    name->setFixedWidth(220);
    auto* version = new QComboBox(accessory);
    version->setObjectName(QStringLiteral("recoverVersion"));
    version->addItems(form.versions);
    // A selected version that is not in the list leaves the first entry chosen.
    if (form.versions.contains(form.selectedVersion))
        version->setCurrentText(form.selectedVersion);
    auto* port = new QLineEdit(form.port, accessory);
    port->setObjectName(QStringLiteral("recoverPort"));
    const QStringList labels{QStringLiteral("Name:"), QStringLiteral("Version:"), QStringLiteral("Port:")};
    const QList<QWidget*> fields{name, version, port};
    for (int row = 0; row < 3; ++row) {
        grid->addWidget(new QLabel(labels[row], accessory), row, 0, Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(fields[row], row, 1);
    }
    // QMessageBox keeps its own grid; the accessory goes below the texts, as an alert's accessory view does.
    if (auto* layout = qobject_cast<QGridLayout*>(box.layout()))
        layout->addWidget(accessory, layout->rowCount(), 0, 1, layout->columnCount());
    box.exec();
    // An empty version list leaves no current text, so even Recover then counts as no answer.
    if (box.clickedButton() != recover || version->currentText().isEmpty())
        return std::nullopt;
    return RecoverAnswer{name->text(), version->currentText(), port->text()};
}
