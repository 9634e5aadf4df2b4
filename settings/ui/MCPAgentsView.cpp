/*
 * Shows which coding agents have the app's MCP entry and lets the user add, update or remove it.
 * build() creates the widgets once, and update() then fills them from the setup model. A click
 * goes through applyTag to the model, whose onChange callback leads back to update(), so no widget
 * state is kept apart from the model. The popover shares the same model and is refreshed at the
 * end of each update().
 */
#include "settings/ui/MCPAgentsView.h"

#include "settings/ui/MCPOtherAgentsViewController.h"
#include "settings/ui/SettingsCardView.h"
#include "settings/ui/SettingsLayout.h"
#include "settings/ui/SettingsSpinner.h"
#include "app/ui/SystemSymbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

using namespace SettingsLayout;

namespace {

constexpr int symbolSize = 14;

QLabel* symbolLabel(const QPixmap& pixmap, const QString& accessibleName)
{
    // Created without a parent; the layout that receives the label gives it one.
    auto* label = new QLabel;
    label->setPixmap(pixmap);
    label->setAccessibleName(accessibleName);
    return label;
}

QString buttonTitle(CodingAgentEntry entry, const QString& name)
{
    switch (entry) {
    case CodingAgentEntry::current:
        return QStringLiteral("Remove from %1").arg(name);
    case CodingAgentEntry::outdated:
        return QStringLiteral("Update in %1").arg(name);
    case CodingAgentEntry::missing:
        // A missing entry shares the return after the switch, which also gives the function a
        // result on each path.
        break;
    }
    return QStringLiteral("Add to %1").arg(name);
}

} // namespace

MCPAgentsView::MCPAgentsView(QWidget* parent)
    : QWidget(parent)
    , m_setup(MCPAgentSetup::create())
{
    build();
    // setup() hands out shared ownership, so the model can outlive this view. The QPointer turns
    // null when the view is destroyed, and a late callback then does nothing.
    QPointer<MCPAgentsView> self(this);
    m_setup->onChange = [self] {
        if (self)
            self->update();
    };
}

// Only outdated gets the warning triangle. A missing entry gets the checkmark too, so callers must
// hide the symbol in that case.
QPixmap MCPAgentsView::markSymbol(CodingAgentEntry entry)
{
    return entry == CodingAgentEntry::outdated
        ? *SystemSymbols::symbolImage(
            QStringLiteral("exclamationmark.triangle.fill"), systemOrangeColor(), symbolSize)
        : *SystemSymbols::symbolImage(QStringLiteral("checkmark.circle.fill"), systemGreenColor(), symbolSize);
}

// The tag is an index into CodingAgent::allCases(), not a row number. The popover calls this as
// well and may pass a null setup once the model is gone, which is ignored.
void MCPAgentsView::applyTag(const std::shared_ptr<MCPAgentSetup>& setup, int tag)
{
    const auto& agents = CodingAgent::allCases();
    if (!setup || tag < 0 || tag >= agents.size())
        return;
    const CodingAgent agent = agents[tag];
    // The flag is true only for a current entry, the one state whose button offers removal.
    // Missing and outdated entries pass false, so adding and updating take the same path.
    setup->apply(agent, setup->entry(agent) == CodingAgentEntry::current);
}

QWidget* MCPAgentsView::makeRow(const QString& title, QWidget* value, QPushButton* button)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* titleLabel = new QLabel(title);
    titleLabel->setFont(systemFont(13));
    titleLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(titleLabel, 0, Qt::AlignVCenter);
    layout->addWidget(value, 0, Qt::AlignVCenter);
    // The stretch takes up the spare width and pushes the button to the right edge; with the fixed
    // width of 200 the buttons of all rows line up.
    layout->addStretch(1);
    button->setFixedWidth(200);
    addSelfSizedControl(button);
    layout->addWidget(button, 0, Qt::AlignVCenter);
    return row;
}

void MCPAgentsView::build()
{
    const auto& agents = CodingAgent::allCases();
    QList<QWidget*> cardRows;
    for (const CodingAgent& agent : CodingAgent::setupRows()) {
        Row row;
        // The title stays empty until update() sets it from the entry. The tag is captured by
        // value, so the handler does not depend on the loop variable.
        row.button = makeButton({}, [this, tag = agents.indexOf(agent)] { applyTag(m_setup, tag); });
        row.button->setProperty("tag", agents.indexOf(agent));
        row.button->setObjectName(QStringLiteral("agentButton.") + agent.rawValue());
        row.mark = new QWidget;
        row.mark->setObjectName(QStringLiteral("agentMark.") + agent.rawValue());
        auto* markLayout = new QHBoxLayout(row.mark);
        markLayout->setContentsMargins(0, 0, 0, 0);
        markLayout->setSpacing(4);
        // The checkmark and its name are starting values, replaced by the update() call that ends
        // build().
        row.symbol = symbolLabel(markSymbol(CodingAgentEntry::current), QStringLiteral("Added"));
        row.spinner = new SettingsSpinner;
        row.markLabel = new QLabel;
        row.markLabel->setFont(systemFont(11));
        setTextColor(row.markLabel, secondaryLabelColor(palette()));
        markLayout->addWidget(row.symbol);
        markLayout->addWidget(row.spinner);
        markLayout->addWidget(row.markLabel);
        // Row holds nothing but pointers, so the copy in m_rows reaches the same widgets that go
        // into the card.
        m_rows.insert(agent, row);
        cardRows << makeRow(agent.displayName(), row.mark, row.button);
    }

    // One summary row stands for all the other agents: a checkmark with the added names, then a
    // triangle with the outdated names. update() hides either half when its list is empty.
    m_othersMark = new QWidget;
    auto* othersLayout = new QHBoxLayout(m_othersMark);
    othersLayout->setContentsMargins(0, 0, 0, 0);
    othersLayout->setSpacing(4);
    m_othersAddedSymbol = symbolLabel(markSymbol(CodingAgentEntry::current), QStringLiteral("Added"));
    m_othersOutdatedSymbol = symbolLabel(markSymbol(CodingAgentEntry::outdated), QStringLiteral("Outdated"));
    m_othersAdded = new QLabel;
    m_othersAdded->setObjectName(QStringLiteral("othersAdded"));
    m_othersOutdated = new QLabel;
    m_othersOutdated->setObjectName(QStringLiteral("othersOutdated"));
    m_othersOutdated->setToolTip(QString::fromUtf8(outdatedTooltip));
    for (QLabel* label : { m_othersAdded, m_othersOutdated }) {
        label->setFont(systemFont(11));
        setTextColor(label, secondaryLabelColor(palette()));
        label->setMinimumWidth(0);
    }
    othersLayout->addWidget(m_othersAddedSymbol);
    othersLayout->addWidget(m_othersAdded);
    othersLayout->addWidget(m_othersOutdatedSymbol);
    othersLayout->addWidget(m_othersOutdated);
    m_othersMark->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_othersButton = makeButton(QStringLiteral("Others…"), [this] { showOthers(); });
    m_othersButton->setObjectName(QStringLiteral("othersButton"));
    cardRows << makeRow(QStringLiteral("Others"), m_othersMark, m_othersButton);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    addFullWidth(column, makeCard(cardRows));

    auto* below = new QWidget;
    auto* belowLayout = new QHBoxLayout(below);
    belowLayout->setContentsMargins(12, 0, 12, 0);
    belowLayout->setSpacing(8);
    m_messageLabel = new QLabel;
    m_messageLabel->setObjectName(QStringLiteral("agentsMessage"));
    m_messageLabel->setFont(systemFont(11));
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Ignoring the width hint keeps a long message from widening the page; the label takes the
    // space the button leaves and wraps in it.
    m_messageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The button gets an empty action here and is reached from outside through
    // manualSetupButton().
    m_manualSetupButton = makeButton(QStringLiteral("Manual Setup…"), {});
    m_manualSetupButton->setObjectName(QStringLiteral("manualSetupButton"));
    m_manualSetupButton->setFixedWidth(200);
    addSelfSizedControl(m_manualSetupButton);
    belowLayout->addWidget(m_messageLabel, 1, Qt::AlignTop);
    belowLayout->addWidget(m_manualSetupButton, 0, Qt::AlignTop);
    addFullWidth(column, below);

    // The controller must exist before update() runs, because update() ends with a call on it. It
    // is given the model as a weak pointer, so the popover does not keep the model alive.
    m_othersController = new MCPOtherAgentsViewController(m_setup, this);
    update();
}

// This hides the non-virtual QWidget::update(), so a call through a QWidget pointer would schedule
// a repaint and not refresh the contents.
void MCPAgentsView::update()
{
    const auto& change = m_setup->change();
    for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
        const CodingAgentEntry entry = m_setup->entry(it.key());
        const bool busy = change && change->agent == it.key();
        Row& row = it.value();
        // While an agent is being changed, the spinner takes the symbol's place.
        row.symbol->setHidden(busy || entry == CodingAgentEntry::missing);
        row.symbol->setPixmap(markSymbol(entry));
        row.symbol->setAccessibleName(
            entry == CodingAgentEntry::outdated ? QStringLiteral("Outdated") : QStringLiteral("Added"));
        if (busy)
            row.spinner->startAnimation();
        else
            row.spinner->stopAnimation();
        // The busy test keeps the mark visible during a first add: the entry is still missing, yet
        // the spinner and "Adding…" must show.
        row.mark->setHidden(entry == CodingAgentEntry::missing && !busy);
        row.mark->setToolTip(entry == CodingAgentEntry::outdated ? QString::fromUtf8(outdatedTooltip) : QString());
        if (busy)
            row.markLabel->setText(change->removing ? QStringLiteral("Removing…") : QStringLiteral("Adding…"));
        else
            row.markLabel->setText(entry == CodingAgentEntry::current ? QStringLiteral("Added")
                    : entry == CodingAgentEntry::outdated             ? QStringLiteral("Outdated")
                                                                      : QString());
        row.button->setText(buttonTitle(entry, it.key().displayName()));
        // A pending change for one agent disables the buttons of all rows, so a second change
        // cannot be started from here meanwhile.
        row.button->setEnabled(!change);
    }
    // Stays enabled during a change so the popover can still be opened; its own update() disables
    // the buttons inside.
    m_othersButton->setEnabled(true);

    QStringList added;
    QStringList outdated;
    for (const CodingAgent& agent : CodingAgent::otherAgents()) {
        const CodingAgentEntry entry = m_setup->entry(agent);
        if (entry == CodingAgentEntry::current)
            added << agent.displayName();
        else if (entry == CodingAgentEntry::outdated)
            outdated << agent.displayName();
    }
    // Joins the names the way the default locale writes a list. With two added agents and none
    // outdated, only the checkmark and its two names remain visible.
    m_othersAdded->setText(QLocale().createSeparatedList(added));
    m_othersOutdated->setText(QLocale().createSeparatedList(outdated));
    m_othersAdded->setHidden(added.isEmpty());
    m_othersAddedSymbol->setHidden(added.isEmpty());
    m_othersOutdated->setHidden(outdated.isEmpty());
    m_othersOutdatedSymbol->setHidden(outdated.isEmpty());
    m_othersMark->setHidden(added.isEmpty() && outdated.isEmpty());

    // The outcome of a change takes the place of the general hint, in orange if it failed.
    if (const auto& outcome = m_setup->outcome()) {
        m_messageLabel->setText(outcome->message);
        setTextColor(m_messageLabel, outcome->failed ? systemOrangeColor() : secondaryLabelColor(palette()));
    } else {
        QString text
            = QStringLiteral("Adds Orvane to a coding agent installed on this Mac. Restart the agent after adding it.");
        // setServerEnabled() only stores the flag, so this sentence appears or goes at the next
        // update().
        if (!m_serverEnabled)
            text += QStringLiteral(" Enable MCP Server above, so agents can use Orvane.");
        m_messageLabel->setText(text);
        setTextColor(m_messageLabel, secondaryLabelColor(palette()));
    }
    m_othersController->update();
}

void MCPAgentsView::showOthers()
{
    // Builds the popover's widgets on the first opening and returns at once on later ones. The
    // update() after it brings an already built popover up to date before it is shown.
    m_othersController->loadView();
    m_othersController->update();
    showPopoverAbove(m_othersController, m_othersButton);
}
