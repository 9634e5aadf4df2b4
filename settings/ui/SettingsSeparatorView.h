#pragma once

#include <QWidget>

// The 1-point line between two visible rows of a card.
class SettingsSeparatorView : public QWidget {
    Q_OBJECT

public:
    explicit SettingsSeparatorView(QWidget* parent = nullptr);
    QColor color() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
};
