#pragma once

#include <QAbstractButton>

// An on/off switch of the small control size: a checkable button without text. It acts on clicked only, so
// setting its state from code never runs its action.
class SettingsSwitch : public QAbstractButton {
    Q_OBJECT

public:
    explicit SettingsSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
