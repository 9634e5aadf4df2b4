#pragma once

#include <QTimer>
#include <QWidget>

// A small spinning progress indicator, hidden whenever it is stopped.
class SettingsSpinner : public QWidget {
    Q_OBJECT

public:
    explicit SettingsSpinner(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer.isActive(); }
    QSize sizeHint() const override { return { 16, 16 }; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer m_timer;
    int m_step = 0;
};
