/*
 * Stacks the empty-list label and the server list in one layout, and hands the list the label
 * before loading it.
 */
#include "app/ui/EngineScrollView.h"

#include "app/ui/EngineOutline.h"

#include <QVBoxLayout>

EngineScrollView::EngineScrollView(QWidget* parent)
    : QWidget(parent)
    , m_noServiceLabel(new QLabel(QStringLiteral("No servers yet. Add one to get started."), this))
{
    setObjectName(QStringLiteral("EngineScrollView"));
    m_noServiceLabel->setObjectName(QStringLiteral("noServiceLabel"));
    m_noServiceLabel->setAlignment(Qt::AlignCenter);
    m_noServiceLabel->hide();
    QPalette p = m_noServiceLabel->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    m_noServiceLabel->setPalette(p);

    auto* outline = new EngineOutline(this);
    outline->noServiceLabel = m_noServiceLabel;
    engineOutline = outline;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_noServiceLabel, 1);
    // Both have the same stretch, but a hidden widget takes no room, so whichever is visible alone
    // fills the view.
    layout->addWidget(outline, 1);
    // Comes last, so that the list already has its label when it loads.
    outline->loadData();
}
