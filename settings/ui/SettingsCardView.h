#pragma once

#include <QFrame>
#include <QVBoxLayout>

// The rounded card that holds a section's rows, drawn in the appearance's card colours.
class SettingsCardView : public QFrame {
    Q_OBJECT

public:
    explicit SettingsCardView(QWidget* parent = nullptr);
    // The column of row containers and separators.
    QVBoxLayout* stack() const { return m_stack; }
    QColor fillColor() const;
    QColor borderColor() const;
    // Hidden exactly when every row container and separator in it is hidden.
    void updateHiddenFromRows();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QVBoxLayout* m_stack;
};
