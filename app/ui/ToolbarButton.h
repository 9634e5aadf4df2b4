#pragma once

#include <QEvent>
#include <QToolButton>

// A toolbar button of fixed size: 24 high and buttonWidth() wide, applied when the button is first polished (as a
// layout's constraints are, once the button is set up).
class ToolbarButton : public QToolButton {
    Q_OBJECT

public:
    explicit ToolbarButton(QWidget* parent = nullptr)
        : QToolButton(parent)
    {
    }
    virtual int buttonWidth() const { return 34; }
    static constexpr int buttonHeight = 24;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::Polish)
            setFixedSize(buttonWidth(), buttonHeight);
        return QToolButton::event(event);
    }
};
