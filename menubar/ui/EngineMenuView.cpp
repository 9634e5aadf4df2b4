/*
 * Builds the helper's panel and keeps two parts of it current: the label for an empty server list
 * and the update button. The constructor runs viewDidLoad once, which creates the widgets, turns
 * clicks into signals and hands the label to the outline before it installs the event filter and
 * the notification observer. After that, control returns by two paths: eventFilter queues
 * updateNoServiceLabel when the label was shown or hidden, and the observer calls
 * updateAvailabilityChanged.
 */
#include "menubar/ui/EngineMenuView.h"

#include "app/EngineGroup.h"
#include "app/ui/DrawnIcon.h"
#include "app/ui/EngineOutline.h"
#include "app/ui/EngineScrollView.h"
#include "app/ui/UpdateService.h"
#include "platform/notify/NotificationCenter.h"
#include "records/NotificationService.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Small line icons in the text colour, so that they read on light and dark panels alike.
template <typename Draw> QIcon lineIcon(const QColor& colour, Draw&& draw)
{
    // The pen is a tenth of the icon size, so 1.6 wide at 16 pixels and 3.2 at 32. The draw
    // callbacks must place their points as fractions of the size they get, or the two renderings
    // would differ.
    return DrawnIcon::make({16, 32}, [&](QPainter& p, int size) {
        p.setPen(QPen(colour, size / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        draw(p, qreal(size));
    });
}

QToolButton* barButton(QWidget* parent, const QString& name, const QIcon& icon, const QString& tip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(icon);
    button->setToolTip(tip);
    button->setAutoRaise(true);
    button->setFixedSize(28, 24);
    return button;
}

} // namespace

EngineMenuView::EngineMenuView(QWidget* parent) : QWidget(parent), engineScrollViewController(new EngineScrollView)
{
    setObjectName(QStringLiteral("EngineMenuView"));
    viewDidLoad();
}

EngineMenuView::~EngineMenuView()
{
    // The observer's closure holds a plain pointer to this view, so it has to be removed before
    // the view is gone.
    NotificationCenter::defaultCenter().removeObserver(m_availabilityToken);
}

// Null when there is no scroll view or it has no outline; callers check before use.
EngineOutline* EngineMenuView::engineOutline() const
{
    return engineScrollViewController ? engineScrollViewController->engineOutline.data() : nullptr;
}

void EngineMenuView::viewDidLoad()
{
    const QColor ink = palette().color(QPalette::WindowText);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);

    auto* bar = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Orvane"), this);
    title->setObjectName(QStringLiteral("titleLabel"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    bar->addWidget(title);
    bar->addStretch(1);

    updateButton = new QToolButton(this);
    updateButton->setObjectName(QStringLiteral("updateButton"));
    connect(updateButton, &QToolButton::clicked, this, &EngineMenuView::updatePressed);
    bar->addWidget(updateButton);

    auto* add = barButton(this, QStringLiteral("addButton"), lineIcon(ink, [](QPainter& p, qreal s) {
        p.drawLine(QPointF(s / 2, s * 0.2), QPointF(s / 2, s * 0.8));
        p.drawLine(QPointF(s * 0.2, s / 2), QPointF(s * 0.8, s / 2));
    }), QStringLiteral("New Server"));
    // The button is captured so that the signal can name it as the sender; the clicked signal
    // alone does not carry it.
    connect(add, &QToolButton::clicked, this, [this, add] { emit addPressed(add); });
    bar->addWidget(add);

    auto* refresh = barButton(this, QStringLiteral("refreshButton"), lineIcon(ink, [](QPainter& p, qreal s) {
        // Angles count in sixteenths of a degree, counter-clockwise from three o'clock: the arc
        // starts at the top (90) and sweeps 270 degrees, which leaves the upper right quarter
        // open. The two short lines start at that top point and form the arrow head.
        p.drawArc(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), 90 * 16, 270 * 16);
        p.drawLine(QPointF(s / 2, s * 0.2), QPointF(s * 0.62, s * 0.1));
        p.drawLine(QPointF(s / 2, s * 0.2), QPointF(s * 0.62, s * 0.3));
    }), QStringLiteral("Refresh"));
    connect(refresh, &QToolButton::clicked, this, &EngineMenuView::refreshPressed);
    bar->addWidget(refresh);

    auto* settings = barButton(this, QStringLiteral("settingsButton"), lineIcon(ink, [](QPainter& p, qreal s) {
        for (const qreal y : {0.3, 0.5, 0.7})
            p.drawLine(QPointF(s * 0.2, s * y), QPointF(s * 0.8, s * y));
    }), QStringLiteral("More"));
    // The button's own menu, popped up by the helper where the pointer is.
    m_settingsMenu = new QMenu(settings);
    m_settingsMenu->setObjectName(QStringLiteral("settingsMenu"));
    connect(settings, &QToolButton::clicked, this, [this, settings] { emit settingsPressed(settings); });
    bar->addWidget(settings);
    layout->addLayout(bar);

    placeholderView = new QWidget(this);
    placeholderView->setObjectName(QStringLiteral("placeholderView"));
    auto* placeholderLayout = new QVBoxLayout(placeholderView);
    placeholderLayout->setContentsMargins(0, 0, 0, 0);
    noServiceLabel = new QLabel(QStringLiteral("No servers yet. Click + to add one."), placeholderView);
    noServiceLabel->setObjectName(QStringLiteral("noServiceLabel"));
    noServiceLabel->setAlignment(Qt::AlignCenter);
    // Hidden explicitly, so that showing the panel does not reveal the label before the engine
    // lists have been looked at.
    noServiceLabel->hide();
    placeholderLayout->addWidget(noServiceLabel);
    // The scroll view was created without a parent; adding it here makes placeholderView its
    // parent and owner. The stretch of 1 gives it the height the label does not need.
    placeholderLayout->addWidget(engineScrollViewController, 1);
    layout->addWidget(placeholderView, 1);

    auto* open = new QPushButton(QStringLiteral("Open Orvane"), this);
    open->setObjectName(QStringLiteral("openButton"));
    connect(open, &QPushButton::clicked, this, &EngineMenuView::openOrvane);
    layout->addWidget(open);

    if (EngineOutline* outline = engineOutline()) {
        // Item views paint their background with the Base colour, so a transparent one lets the
        // panel show through. The palette is changed on a copy and set back, which keeps the
        // outline's other colours.
        QPalette clear = outline->palette();
        clear.setColor(QPalette::Base, Qt::transparent);
        outline->setPalette(clear);
        outline->noServiceLabel = noServiceLabel;
    }
    // The list shows and hides the label itself as it loads, counting Homebrew services too: put it right
    // again afterwards.
    noServiceLabel->installEventFilter(this);
    updateNoServiceLabel();

    UpdateService::shared().styleUpdateButton(updateButton);
    // Posted on the main queue; the observer goes with the view.
    m_availabilityToken = NotificationCenter::defaultCenter().addObserver(
        QString(NotificationService::updateAvailabilityChanged), [this](const Notification&) { updateAvailabilityChanged(); });
    // The observer reports later changes only, so the button's first state is fetched here.
    updateAvailabilityChanged();
    setMinimumSize(420, 460);
}

void EngineMenuView::updateNoServiceLabel()
{
    EngineOutline* outline = engineOutline();
    if (!outline || !noServiceLabel)
        return;
    const bool none = outline->localEngine().engines.empty() && outline->unmanagedEngine().engines.empty();
    // Asks whether the label would show if this view did. isVisible() is false for the whole time
    // the panel is closed, so a label that should go away would look hidden already and stay.
    // Skipping equal states also ends the cycle with eventFilter: a correction queues one more
    // check, which finds nothing to change.
    if (noServiceLabel->isVisibleTo(this) != none)
        noServiceLabel->setVisible(none);
}

void EngineMenuView::updateAvailabilityChanged()
{
    UpdateService::shared().configureUpdateButton(updateButton);
}

bool EngineMenuView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == noServiceLabel && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)
        && !m_labelQueued) {
        // One queued check covers a burst of changes: if the list shows and hides the label three
        // times in one go, a single call follows.
        m_labelQueued = true;
        // Queued rather than direct, so that the check runs after the code that is changing the
        // label has returned and its result stands. The flag is cleared first, so a change made by
        // the check itself can queue again.
        QMetaObject::invokeMethod(this, [this] {
            m_labelQueued = false;
            updateNoServiceLabel();
        }, Qt::QueuedConnection);
    }
    // The event is only watched, so it goes on to the label through the base class.
    return QWidget::eventFilter(watched, event);
}
