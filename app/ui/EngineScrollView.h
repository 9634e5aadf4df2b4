#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

class EngineOutline;

// The view that hosts the server list and the label shown when there are no servers. The main window and the
// menu-bar helper's popover both embed it; it loads the list once it is made.
class EngineScrollView : public QWidget {
    Q_OBJECT

public:
    explicit EngineScrollView(QWidget* parent = nullptr);

    QPointer<EngineOutline> engineOutline;
    QLabel* noServiceLabel() const { return m_noServiceLabel; }

private:
    QLabel* m_noServiceLabel;
};
