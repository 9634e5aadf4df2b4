/*
 * Lists the agents that have no row on the main page, in a popup with one button per agent. The
 * constructor only styles the window; loadView() builds the rows once, and update() fills them
 * from the setup model. Clicks go through MCPAgentsView::applyTag, and the mark symbols and the
 * outdated tooltip come from that class too, so both places behave alike. Before loadView() has
 * run, update() does nothing.
 */
#include "settings/ui/MCPOtherAgentsViewController.h"

#include "settings/ui/MCPAgentsView.h"
#include "settings/ui/SettingsLayout.h"
#include "settings/ui/SettingsSeparatorView.h"
#include "settings/ui/SettingsSpinner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

using namespace SettingsLayout;

namespace {
constexpr int popoverWidth = 380;
constexpr int inset = 16;
// 380 less 16 on either side leaves 348 for rows, separators and texts.
constexpr int rowWidth = popoverWidth - 2 * inset;
}

// Qt::Popup makes this a window of its own despite the parent, which still owns and deletes it.
MCPOtherAgentsViewController::MCPOtherAgentsViewController(std::weak_ptr<MCPAgentSetup> setup, QWidget* parent)
    : QWidget(parent, Qt::Popup)
    , m_setup(std::move(setup))
{
    setObjectName(QStringLiteral("otherAgentsPopup"));
    setWindowTitle(QStringLiteral("Other Coding Agents"));
    stylePopover(this);
}

void MCPOtherAgentsViewController::loadView()
{
    if (m_loaded)
        return;
    // Must be set before the update() at the end, which returns early while the flag is false and
    // would leave the rows unfilled.
    m_loaded = true;
    setFixedWidth(popoverWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(inset, inset, inset, inset);
    stack->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Other Coding Agents"));
    title->setFont(systemFont(13, QFont::Bold));
    stack->addWidget(title);
    stack->addSpacing(10);

    // All buttons get the width of the widest of the three titles, so the column lines up and does
    // not shift when "Add" turns into "Remove".
    int buttonWidth = 0;
    for (const QString& text : { QStringLiteral("Add"), QStringLiteral("Update"), QStringLiteral("Remove") })
        buttonWidth = qMax(buttonWidth, QPushButton(text).sizeHint().width());
    // A fallback for a style that reports no width for the buttons.
    if (buttonWidth == 0)
        buttonWidth = 80;

    const auto& agents = CodingAgent::allCases();
    const auto& others = CodingAgent::otherAgents();
    for (int i = 0; i < others.size(); ++i) {
        const CodingAgent agent = others[i];
        Row row;
        auto* rowView = new QWidget;
        rowView->setFixedSize(rowWidth, 32);
        auto* layout = new QHBoxLayout(rowView);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        row.symbol = new QLabel;
        row.symbol->setFixedWidth(16);
        // Names line up whether or not a row shows its mark.
        QSizePolicy keepsPlace = row.symbol->sizePolicy();
        keepsPlace.setRetainSizeWhenHidden(true);
        row.symbol->setSizePolicy(keepsPlace);
        row.spinner = new SettingsSpinner;
        // applyTag expects the position in allCases(); the loop index i counts only the other
        // agents and would pick a wrong one.
        const int tag = agents.indexOf(agent);
        // The weak pointer is locked at click time. If the model is gone, applyTag receives null
        // and ignores the click.
        row.button = makeButton(QStringLiteral("Add"), [this, tag] { MCPAgentsView::applyTag(m_setup.lock(), tag); });
        row.button->setProperty("tag", tag);
        row.button->setObjectName(QStringLiteral("otherAgentButton.") + agent.rawValue());
        row.button->setFixedWidth(buttonWidth);
        auto* name = new QLabel(agent.displayName());
        name->setFont(systemFont(13));
        layout->addWidget(row.symbol);
        layout->addWidget(name);
        layout->addStretch(1);
        layout->addWidget(row.spinner);
        layout->addWidget(row.button);
        stack->addWidget(rowView);
        // Separators go between rows and not after the last: ten rows get nine.
        if (i + 1 < others.size()) {
            auto* separator = new SettingsSeparatorView;
            separator->setFixedWidth(rowWidth);
            stack->addWidget(separator);
        }
        m_rows.insert(agent, row);
    }
    stack->addSpacing(10);
    m_messageLabel = new QLabel;
    m_messageLabel->setFont(systemFont(11));
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setFixedWidth(rowWidth);
    m_messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(m_messageLabel);
    stack->addSpacing(8);
    QLabel* note = makeSecondaryLabel(
        QStringLiteral("Orvane adds itself to the agent's MCP settings file. Restart the agent after a change."));
    note->setFixedWidth(rowWidth);
    stack->addWidget(note);
    update();
}

void MCPOtherAgentsViewController::update()
{
    // The local shared pointer keeps the model alive until the end of the function, which the
    // references to change and outcome below rely on.
    const auto setup = m_setup.lock();
    if (!m_loaded || !setup)
        return;
    const auto& change = setup->change();
    for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
        const CodingAgentEntry entry = setup->entry(it.key());
        const bool busy = change && change->agent == it.key();
        Row& row = it.value();
        // Unlike on the main page, the symbol stays during a change, since the spinner has a place
        // of its own beside the button. Missing entries are given a checkmark as well, but it is
        // hidden.
        row.symbol->setHidden(entry == CodingAgentEntry::missing);
        row.symbol->setPixmap(MCPAgentsView::markSymbol(entry));
        const bool outdated = entry == CodingAgentEntry::outdated;
        row.symbol->setToolTip(outdated ? QString::fromUtf8(MCPAgentsView::outdatedTooltip) : QStringLiteral("Added"));
        row.symbol->setAccessibleName(outdated ? QStringLiteral("Outdated") : QStringLiteral("Added"));
        if (busy)
            row.spinner->startAnimation();
        else
            row.spinner->stopAnimation();
        row.button->setText(entry == CodingAgentEntry::current ? QStringLiteral("Remove")
                : outdated                                     ? QStringLiteral("Update")
                                                               : QStringLiteral("Add"));
        // Disabled for all agents while one change is pending, as on the main page.
        row.button->setEnabled(!change);
    }
    if (const auto& outcome = setup->outcome()) {
        m_messageLabel->setText(outcome->message);
        setTextColor(m_messageLabel, outcome->failed ? systemOrangeColor() : secondaryLabelColor(palette()));
        m_messageLabel->show();
    } else {
        // Without an outcome the label is hidden so that it leaves no blank line above the note.
        m_messageLabel->hide();
    }
}
