#pragma once

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

// Wraps one row of a card: the insets above and below it, its minimum height, and whether it continues the row
// above. It follows the row's own hidden flag and keeps the card's separators and the card itself in step.
class SettingsRowContainer : public QWidget {
    Q_OBJECT

public:
    static constexpr int inset = 9;
    static constexpr int minimumRowHeight = 40;
    static constexpr int joinedMinimumHeight = 31;

    SettingsRowContainer(QWidget* row, bool joinsRowAbove, QWidget* parent = nullptr);
    // Hidden by a call of its own, as opposed to a window not yet shown.
    static bool isExplicitlyHidden(const QWidget* view);

    QWidget* row() const { return m_row; }
    bool joinsRowAbove() const { return m_joinsRowAbove; }
    int topInset() const { return m_layout->contentsMargins().top(); }
    // Joined after a visible row: no top inset and the smaller minimum height.
    void setJoined(bool joined);
    void rowHiddenDidChange(bool hidden);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_row;
    bool m_joinsRowAbove;
    QVBoxLayout* m_layout;
};
