#pragma once

#include "app/ui/ToolbarButton.h"

// The round toolbar button (the update button): a little wider than the others.
class CircleToolbarButton final : public ToolbarButton {
    Q_OBJECT

public:
    explicit CircleToolbarButton(QWidget* parent = nullptr)
        : ToolbarButton(parent)
    {
    }
    int buttonWidth() const override { return 36; }
};
