/*
 * Holds one row of a card and reacts when that row is hidden or shown. An event filter on the row
 * leads to rowHiddenDidChange(), which copies the state to the container, walks the card's stack
 * from top to bottom to settle insets and separators, and then lets the card update its own
 * visibility.
 */
#include "settings/ui/SettingsRowContainer.h"

#include "settings/ui/SettingsCardView.h"
#include "settings/ui/SettingsSeparatorView.h"

#include <QEvent>

SettingsRowContainer::SettingsRowContainer(QWidget* row, bool joinsRowAbove, QWidget* parent)
    : QWidget(parent)
    , m_row(row)
    , m_joinsRowAbove(joinsRowAbove)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, inset, 0, inset);
    // Read before addWidget() gives the row a new parent, because reparenting can alter the
    // visibility flags.
    const bool rowHidden = isExplicitlyHidden(row);
    m_layout->addWidget(row);
    setMinimumHeight(minimumRowHeight);
    if (rowHidden)
        hide();
    row->installEventFilter(this);
}

bool SettingsRowContainer::isExplicitlyHidden(const QWidget* view)
{
    return view->isHidden() && view->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

void SettingsRowContainer::setJoined(bool joined)
{
    m_layout->setContentsMargins(0, joined ? 0 : inset, 0, inset);
    setMinimumHeight(joined ? joinedMinimumHeight : minimumRowHeight);
}

bool SettingsRowContainer::eventFilter(QObject* watched, QEvent* event)
{
    // The ToParent events come from explicit calls on the row, even while the window is closed;
    // plain Show and Hide would also follow the parents.
    if (watched == m_row && (event->type() == QEvent::HideToParent || event->type() == QEvent::ShowToParent))
        rowHiddenDidChange(event->type() == QEvent::HideToParent);
    return QWidget::eventFilter(watched, event);
}

void SettingsRowContainer::rowHiddenDidChange(bool hidden)
{
    setHidden(hidden);
    auto* card = qobject_cast<SettingsCardView*>(parentWidget());
    if (!card)
        return;
    QVBoxLayout* stack = card->stack();
    bool visibleRowBefore = false;
    for (int i = 0; i < stack->count(); ++i) {
        QWidget* view = stack->itemAt(i)->widget();
        if (auto* container = qobject_cast<SettingsRowContainer*>(view)) {
            // A joining row with no visible row above it is treated as an ordinary one: its top
            // inset goes from 0 to 9 and its minimum height from 31 to 40.
            container->setJoined(visibleRowBefore && container->joinsRowAbove());
            if (!container->isHidden())
                visibleRowBefore = true;
        } else if (auto* separator = qobject_cast<SettingsSeparatorView*>(view)) {
            QWidget* next = i + 1 < stack->count() ? stack->itemAt(i + 1)->widget() : nullptr;
            auto* nextContainer = qobject_cast<SettingsRowContainer*>(next);
            // A separator needs a visible row somewhere above it and a visible container right
            // after it. The first test also keeps a null nextContainer from being dereferenced.
            separator->setHidden(!(visibleRowBefore && nextContainer) || nextContainer->isHidden());
        }
    }
    card->updateHiddenFromRows();
}
