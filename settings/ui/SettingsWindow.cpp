/*
 * Shows one settings page at a time beside a list of panes and remembers the window's frame and
 * divider. Page changes go through select(): code calls it directly, the sidebar reaches it
 * through currentRowChanged, and m_currentPane keeps the nested calls from switching twice. The
 * constructor builds the widgets, restores the saved sizes and then selects the general pane.
 * Later moves and resizes are saved through a timer, while closing the window saves at once.
 */
#include "settings/ui/SettingsWindow.h"

#include "platform/prefs/UserDefaults.h"
#include "settings/ui/SettingAboutController.h"
#include "settings/ui/SettingGeneralController.h"
#include "settings/ui/SettingMCPController.h"
#include "settings/ui/SettingsLayout.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QListWidget>
#include <QScreen>
#include <QSplitter>

using namespace SettingsLayout;

namespace {

constexpr QSize contentSize(820, 600);
constexpr QSize minimumWindowSize(720, 460);
constexpr int sidebarMinimum = 160;
constexpr int sidebarMaximum = 280;
// The two pane minimums add up to the minimum window width, 160 + 560 = 720, so these three values
// have to change together.
constexpr int detailMinimum = 560;
constexpr int initialDivider = 190;

QColor tint(SettingsPane pane)
{
    switch (pane) {
    case SettingsPane::general:
        return QColor(0x8e, 0x8e, 0x93);
    case SettingsPane::mcp:
        return QColor(0x58, 0x56, 0xd6);
    case SettingsPane::about:
        break;
    }
    // Reached by the about pane, and by a value outside the enum.
    return QColor(0x00, 0x7a, 0xff);
}

} // namespace

namespace {
SettingsWindow* g_shared = nullptr;
}

SettingsWindow& SettingsWindow::shared()
{
    if (!g_shared)
        g_shared = new SettingsWindow;
    return *g_shared;
}

SettingsWindow* SettingsWindow::sharedIfMade()
{
    return g_shared;
}

void SettingsWindow::showShared(std::optional<SettingsPane> pane)
{
    SettingsWindow& window = shared();
    // Selecting comes before showing, so the window doesn't first appear with the previously
    // selected page.
    if (pane)
        window.select(*pane);
    window.showInFront();
}

SettingsWindow::SettingsWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_generalController(new SettingGeneralController)
    , m_mcpController(new SettingMCPController)
    , m_aboutController(new SettingAboutController)
    , m_sidebar(new QListWidget)
    , m_detail(new QWidget)
    , m_detailLayout(new QVBoxLayout(m_detail))
    , m_splitter(new QSplitter(Qt::Horizontal, this))
{
    setWindowTitle(QStringLiteral("Settings"));
    setMinimumSize(minimumWindowSize);
    for (SettingsPageController* page : { static_cast<SettingsPageController*>(m_generalController),
             static_cast<SettingsPageController*>(m_mcpController),
             static_cast<SettingsPageController*>(m_aboutController) }) {
        page->setParent(m_detail);
        // An explicit hide keeps the page from appearing together with m_detail, where it has no
        // place in the layout until select() adds it.
        page->hide();
    }

    m_sidebar->setObjectName(QStringLiteral("settingsSidebar"));
    m_sidebar->setAccessibleName(QStringLiteral("Settings"));
    m_sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sidebar->setIconSize(QSize(22, 22));
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setFont(systemFont(13));
    m_sidebar->setSpacing(0);
    QPalette sidebarPalette = m_sidebar->palette();
    // QColor::darker() lightens for factors under 100: 80 multiplies the brightness by 1.25 on a
    // dark palette, while 104 takes off about 4 percent on a light one.
    sidebarPalette.setColor(
        QPalette::Base, sidebarPalette.color(QPalette::Window).darker(isDarkAppearance(sidebarPalette) ? 80 : 104));
    m_sidebar->setPalette(sidebarPalette);
    m_sidebar->setStyleSheet(QStringLiteral(
        "QListWidget { padding: 4px 8px; outline: 0; }"
        "QListWidget::item { padding-left: 4px; border-radius: 6px; color: palette(text); }"
        "QListWidget::item:selected { background: palette(highlight); color: palette(highlighted-text); }"));
    // Rows are added in allCases() order, and a row number is read as the pane's raw value both
    // here and in select(), so that order has to match the enum values.
    for (SettingsPane pane : SettingsPanes::allCases()) {
        auto* item = new QListWidgetItem(
            QIcon(makeSidebarIcon(SettingsPanes::symbolName(pane), tint(pane), devicePixelRatioF())),
            SettingsPanes::title(pane), m_sidebar);
        item->setSizeHint(QSize(0, 32));
    }
    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        if (const auto pane = SettingsPanes::fromRawValue(row))
            select(*pane);
    });

    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    m_sidebar->setMinimumWidth(sidebarMinimum);
    m_sidebar->setMaximumWidth(sidebarMaximum);
    m_detail->setMinimumWidth(detailMinimum);
    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_detail);
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_splitter);
    // splitterMoved comes from moving the handle, not from setSizes() or restoreState(), so the
    // default divider isn't written as if the user had chosen it.
    connect(m_splitter, &QSplitter::splitterMoved, this,
        [this] { UserDefaults::standard().setValue(QString::fromLatin1(splitAutosaveName), m_splitter->saveState()); });

    m_saveFrameTimer.setSingleShot(true);
    // Each move or resize restarts the countdown, so a whole drag leads to one write, 300 ms after
    // its last step.
    m_saveFrameTimer.setInterval(300);
    connect(&m_saveFrameTimer, &QTimer::timeout, this, &SettingsWindow::saveFrame);

    // Runs after the splitter has both children and the layout is in place, since a saved splitter
    // state is applied to existing children.
    restoreState();
    m_sidebar->setFocus();
    select(SettingsPane::general);
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::restoreState()
{
    UserDefaults& defaults = UserDefaults::standard();
    resize(contentSize);
    // The splitter takes sizes in pixels only once it has its own width.
    layout()->activate();
    const QVariant split = defaults.value(QString::fromLatin1(splitAutosaveName));
    // A value of another type, or bytes the splitter rejects, leads to the default split of 190
    // for the sidebar and 820 - 190 = 630 for the page.
    if (split.typeId() != QMetaType::QByteArray || !m_splitter->restoreState(split.toByteArray()))
        m_splitter->setSizes({ initialDivider, contentSize.width() - initialDivider });
    const QVariant frame = defaults.value(QString::fromLatin1(frameAutosaveName));
    const bool restored = frame.typeId() == QMetaType::QByteArray && restoreGeometry(frame.toByteArray());
    // One short side is enough to drop the stored size: 700 by 500 becomes 820 by 600, because 700
    // is under 720.
    if (width() < minimumWindowSize.width() || height() < minimumWindowSize.height())
        resize(contentSize);
    // Without a usable saved frame the window is centred in the part of the primary screen that
    // panels and docks leave free.
    if (!restored) {
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    // From here on moveEvent() and resizeEvent() may start the save timer; the geometry changes
    // made above are not the user's.
    m_restoring = false;
}

void SettingsWindow::saveFrame()
{
    UserDefaults::standard().setValue(QString::fromLatin1(frameAutosaveName), saveGeometry());
}

void SettingsWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (!m_restoring && isVisible())
        m_saveFrameTimer.start();
}

void SettingsWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_restoring && isVisible())
        m_saveFrameTimer.start();
}

void SettingsWindow::hideEvent(QHideEvent* event)
{
    // Stopped first, so that no delayed write follows the hide. A hide requested by the program,
    // closing included, then saves directly; one from the window system doesn't.
    m_saveFrameTimer.stop();
    if (!event->spontaneous())
        saveFrame();
    QWidget::hideEvent(event);
}

SettingsPageController* SettingsWindow::page(SettingsPane pane) const
{
    switch (pane) {
    case SettingsPane::general:
        return m_generalController;
    case SettingsPane::mcp:
        return m_mcpController;
    case SettingsPane::about:
        break;
    }
    return m_aboutController;
}

void SettingsWindow::select(SettingsPane pane)
{
    const int row = static_cast<int>(pane);
    if (m_sidebar->currentRow() != row) {
        // The sidebar reports the new row, which selects the pane through the inner call.
        m_sidebar->setCurrentRow(row);
    }
    // When the row changes above, the inner call has already switched the page, so the outer call
    // ends here. With general shown, select(mcp) sets row 1 if that is its raw value, the inner
    // call does the work, and the outer one finds mcp current.
    if (m_currentPane == pane)
        return;
    // Ending the edit in the page being left commits a field's typed value.
    if (QWidget* focus = QApplication::focusWidget(); focus && focus != m_sidebar && isAncestorOf(focus))
        focus->clearFocus();
    // Empty only during the first selection, when there is no page to take out. The old page is
    // hidden but keeps its parent, so its contents survive until it is selected again.
    if (m_currentPane) {
        SettingsPageController* old = page(*m_currentPane);
        m_detailLayout->removeWidget(old);
        old->hide();
    }
    m_currentPane = pane;
    SettingsPageController* current = page(pane);
    // Built before it is shown, so the page has its content even while the window itself is still
    // hidden; the loadView() in its showEvent() then does nothing.
    current->loadView();
    m_detailLayout->addWidget(current);
    current->show();
    setWindowTitle(SettingsPanes::title(pane));
}

void SettingsWindow::showInFront()
{
    QWidget::show();
    // show() alone leaves a minimised window minimised, so that flag is cleared here before the
    // window is raised and activated.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}
