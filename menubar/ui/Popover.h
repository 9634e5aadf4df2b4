#pragma once

#include <QFrame>
#include <QPointer>

// A transient panel attached to the status item: a frameless pop-up that closes when the user clicks elsewhere.
class Popover : public QFrame {
    Q_OBJECT

public:
    explicit Popover(QWidget* parent = nullptr);

    void setContentViewController(QWidget* content);
    QWidget* contentViewController() const { return m_content; }
    // Shows the panel next to the anchor (global coordinates): below it, or above it when the anchor sits in the
    // lower half of its screen, kept on the screen.
    void show(const QRect& anchor);
    void performClose() { close(); }

private:
    QPointer<QWidget> m_content;
};
