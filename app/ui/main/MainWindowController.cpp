/*
 * Builds the main window once, in its constructor, and keeps it alive by turning each close into a
 * hide. The toolbar's buttons lead to the add-server menu, a reload of the list, the update check,
 * the issue page and Settings. The update button follows UpdateService: its state is read while
 * the window is built and again at each availability notification. The frame is restored as the
 * last step of building, and a flag set after it lets later moves and resizes be saved.
 */
#include "app/ui/main/MainWindowController.h"

#include "app/ui/AddServerMenu.h"
#include "app/ui/CircleToolbarButton.h"
#include "app/ui/DrawnIcon.h"
#include "app/ui/EngineOutline.h"
#include "app/ui/EngineScrollView.h"
#include "app/ui/UiGlobal.h"
#include "app/ui/UpdateService.h"
#include "app/ui/main/SettingsWindowSeam.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"
#include "records/Global.h"
#include "records/NotificationService.h"

#include <QCloseEvent>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The toolbar's plus sign.
QIcon plusIcon(const QColor& colour)
{
    // Measures scale with the drawn size: at 16 the pen is 2 wide and the strokes run from 3.2 to
    // 12.8, which leaves room for the round caps.
    return DrawnIcon::make({ 16, 32 }, [&](QPainter& p, int size) {
        p.setPen(QPen(colour, size / 8.0, Qt::SolidLine, Qt::RoundCap));
        const qreal m = size * 0.2;
        p.drawLine(QPointF(size / 2.0, m), QPointF(size / 2.0, size - m));
        p.drawLine(QPointF(m, size / 2.0), QPointF(size - m, size / 2.0));
    });
}

// A gear for the Settings command.
QIcon gearIcon(const QColor& colour)
{
    return DrawnIcon::make({ 16, 32 }, [&](QPainter& p, int size) {
        p.translate(size / 2.0, size / 2.0);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        const qreal outer = size * 0.47, inner = size * 0.34, tooth = size * 0.13;
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.rotate(i * 45.0);
            // Each tooth reaches one unit into the disc, so no gap shows at the rim. At size 32
            // the outer radius is 15.04 and the inner 10.88, so the tooth is 5.16 high and ends at
            // 9.88 from the centre.
            p.drawRect(QRectF(-tooth / 2, -outer, tooth, outer - inner + 1));
            p.restore();
        }
        p.drawEllipse(QPointF(0, 0), inner, inner);
        // Clear mode erases the pixels under the ellipse to make the hub hole. It has to come
        // after the disc, which would otherwise fill the hole again.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(QPointF(0, 0), size * 0.15, size * 0.15);
    });
}

template <typename Button = ToolbarButton>
Button* toolbarButton(QWidget* parent, const QString& name, const QIcon& icon, const QString& tip)
{
    auto* button = new Button(parent);
    button->setObjectName(name);
    button->setIcon(icon);
    button->setToolTip(tip);
    button->setAutoRaise(true);
    return button;
}

} // namespace

// Answers a reference to one shared value, so a caller can assign to it. The value is read while a
// window is being built, and a later change does not affect that window.
double& MainWindowController::secondLoadDelay()
{
    static double seconds = 2.0;
    return seconds;
}

MainWindowController::MainWindowController(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , addMenu(new QMenu(this))
{
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Orvane"));
    addMenu->setObjectName(QStringLiteral("addMenu"));
    windowDidLoad();
}

MainWindowController::~MainWindowController()
{
    // The observer's callback holds a plain pointer to this window, so it must be gone before the
    // window is.
    NotificationCenter::defaultCenter().removeObserver(m_availabilityToken);
}

void MainWindowController::windowDidLoad()
{
    auto* toolbar = new QToolBar(QStringLiteral("Toolbar"), this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setIconSize(QSize(16, 16));
    addToolBar(Qt::TopToolBarArea, toolbar);
    const QColor ink = palette().color(QPalette::ButtonText);

    auto* add = toolbarButton(toolbar, QStringLiteral("addButton"), plusIcon(ink), QStringLiteral("New server"));
    connect(add, &QToolButton::clicked, this, [this, add] { onButtonPressed(add); });
    toolbar->addWidget(add);
    auto* refresh = toolbarButton(toolbar, QStringLiteral("refreshButton"),
        style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Reload the server list"));
    connect(refresh, &QToolButton::clicked, this, &MainWindowController::refreshEngines);
    toolbar->addWidget(refresh);

    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    updateButton = toolbarButton<CircleToolbarButton>(toolbar, QStringLiteral("updateButton"), QIcon(), QString());
    connect(updateButton, &QToolButton::clicked, this, [this] {
        // The hook is looked up at the click and not now, because the application delegate sets it
        // only after the constructor has returned.
        if (checkForUpdate)
            checkForUpdate();
    });
    // The toolbar wraps the widget in an action, and that action is what refreshUpdateItem later
    // hides, so it has to be kept.
    updateToolbarItem = toolbar->addWidget(updateButton);
    auto* issues = toolbarButton(toolbar, QStringLiteral("issuesButton"),
        style()->standardIcon(QStyle::SP_MessageBoxQuestion), QStringLiteral("Report an issue"));
    connect(issues, &QToolButton::clicked, this, &MainWindowController::onClickGithub);
    toolbar->addWidget(issues);
    auto* settings
        = toolbarButton(toolbar, QStringLiteral("settingsButton"), gearIcon(ink), QStringLiteral("Settings"));
    connect(settings, &QToolButton::clicked, this, &MainWindowController::openSettings);
    toolbar->addWidget(settings);

    buildAddMenu();
    UpdateService::shared().styleUpdateButton(updateButton);
    // Observing comes before the first refresh. The notification tells of changes only, so the
    // refresh is needed to show a release that was already known when the window was made.
    m_availabilityToken
        = NotificationCenter::defaultCenter().addObserver(QString(NotificationService::updateAvailabilityChanged),
            [this](const Notification&) { updateAvailabilityChanged(); });
    refreshUpdateItem();

    mainView = new QWidget(this);
    mainView->setObjectName(QStringLiteral("mainView"));
    auto* layout = new QVBoxLayout(mainView);
    layout->setContentsMargins(0, 0, 0, 0);
    engineScrollViewController = new EngineScrollView(mainView);
    noServiceLabel = engineScrollViewController->noServiceLabel();
    layout->addWidget(engineScrollViewController);
    setCentralWidget(mainView);

    // The timer may fire after the window is destroyed; the guarded pointer is null then and the
    // reload is skipped.
    QPointer<MainWindowController> self(this);
    Global::runOnMainAfter(secondLoadDelay(), [self] {
        if (self)
            self->refreshEngines();
    });

    // The default size comes first and stands when no usable frame is stored.
    resize(480, 560);
    const QVariant frame
        = UserDefaults::standard().value(QStringLiteral("NSWindow Frame ") + QLatin1String(autosaveName));
    // A missing value becomes an empty string, which splits into a single part and fails the test
    // for four. "100 80 480 560" puts the window's content at 100, 80 with a size of 480 by 560.
    const QStringList parts = frame.toString().split(QLatin1Char(' '));
    if (frame.typeId() == QMetaType::QString && parts.size() == 4)
        setGeometry(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
    // Setting the flag last keeps the default size and the restored geometry from being saved as
    // if the user had chosen them.
    m_restored = true;
}

void MainWindowController::buildAddMenu()
{
    AddServerMenu::fill(addMenu, [this](QAction* item) { handleMenuItemSelected(item); });
}

void MainWindowController::refreshUpdateItem()
{
    // The button's look and the item's visibility come from the same service, so both are brought
    // up to date together.
    UpdateService::shared().configureUpdateButton(updateButton);
    // A toolbar keeps the place of a hidden widget; the item itself goes too, as on current systems.
    updateToolbarItem->setVisible(UpdateService::shared().availableVersion().has_value());
}

void MainWindowController::onButtonPressed(QWidget* sender)
{
    if (!sender)
        return;
    // The point is in the button's own coordinates before it is mapped to the screen: with a
    // height of 24 the menu opens at its left edge, 5 pixels below it, at y 29.
    addMenu->popup(sender->mapToGlobal(QPoint(0, sender->height() + 5)));
}

void MainWindowController::handleMenuItemSelected(QAction* item)
{
    // An action without numeric data gives tag 0, which opens no window.
    if (item)
        openEngineWindow(item->data().toInt());
}

QWidget* MainWindowController::openEngineWindow(int tag)
{
    return AddServerMenu::openEngineWindow(tag);
}

void MainWindowController::refreshEngines()
{
    // The outline is looked up at each call, and a reload asked for while there is none does
    // nothing.
    if (engineScrollViewController && engineScrollViewController->engineOutline)
        engineScrollViewController->engineOutline->loadData();
}

void MainWindowController::onClickGithub()
{
    UiGlobal::openURL(Paths::webAddress(Paths::WebPage::issues));
}

void MainWindowController::openSettings()
{
    SettingsWindowSeam::show(std::nullopt);
}

void MainWindowController::updateAvailabilityChanged()
{
    refreshUpdateItem();
}

// Ignoring the event makes Qt keep the window, so the pointers to it held elsewhere stay valid and
// it can be shown again with its list intact. Engine windows rely on this when the last of them
// closes and brings it back.
void MainWindowController::closeEvent(QCloseEvent* event)
{
    saveFrame();
    event->ignore();
    hide();
}

void MainWindowController::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    // Events that arrive while the window is hidden are left out, so only the geometry of a window
    // on screen is stored here.
    if (m_restored && isVisible())
        saveFrame();
}

void MainWindowController::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (m_restored && isVisible())
        saveFrame();
}

// Writes the format that windowDidLoad reads. geometry() leaves out the title bar and borders just
// as setGeometry() does, so a saved frame does not drift with each restart.
void MainWindowController::saveFrame()
{
    const QRect g = geometry();
    UserDefaults::standard().setValue(QStringLiteral("NSWindow Frame ") + QLatin1String(autosaveName),
        QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
}
