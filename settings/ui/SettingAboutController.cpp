/*
 * Builds the About page: icon and version, the update check, a way to the MCP settings, and the
 * web links. Version texts are read from the app bundle, and link buttons are made from the
 * productLinks table. The update check is a process-wide function that setUpdateCheck() stores and
 * the button runs. Those two share it under a mutex, so it can be set before or after the page is
 * built.
 */
#include "settings/ui/SettingAboutController.h"

#include "app/ui/UiGlobal.h"
#include "control/SystemService.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/paths/Paths.h"
#include "settings/SettingsPane.h"
#include "settings/ui/SettingsWindow.h"
#include "settings/ui/SettingsCardView.h"
#include "settings/ui/SettingsLayout.h"
#include "app/ui/SystemSymbols.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSysInfo>
#include <QUrl>

#include <mutex>

using namespace SettingsLayout;

namespace {

// Guards g_updateCheck; hold it for any read or write of the function.
std::mutex g_updateMutex;
std::function<void()> g_updateCheck;

// The product's web presence; the addresses are build settings.
const QList<SettingAboutController::Link> productLinks {
    { "link.website", nullptr, Paths::WebPage::makerSite },
    { "link.madeBy", "Quillmark", Paths::WebPage::makerAbout },
    { "link.reportIssue", "GitHub", Paths::WebPage::issues },
    { "link.x", "X", Paths::WebPage::xAccount },
    { "link.facebook", "Facebook", Paths::WebPage::facebook },
};

// Prefers the icon set on the application. Without one it draws a stand-alone picture: a gradient
// square with rounded corners, 6 pixels in from each edge and so 84 wide.
QPixmap applicationIcon()
{
    constexpr int side = 96;
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull())
        return icon.pixmap(side, side);
    QPixmap pixmap(side, side);
    // A new pixmap has undefined contents, so it is cleared first; otherwise the corners outside
    // the rounded shape could show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, side);
    gradient.setColorAt(0, QColor(0x6f, 0x6c, 0xf2));
    gradient.setColorAt(1, QColor(0x3b, 0x38, 0xc4));
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(6, 6, side - 12, side - 12), 20, 20);
    painter.fillPath(rounded, gradient);
    // Centred at (96 - 48) / 2 = 24 from the left and top. If the symbol is not available, the
    // plain gradient remains.
    if (const auto symbol = SystemSymbols::symbolImage(QStringLiteral("cylinder.split.1x2"), Qt::white, 48))
        painter.drawPixmap(QPointF((side - 48) / 2.0, (side - 48) / 2.0), *symbol);
    return pixmap;
}

// Reads the bundle information again for each key; nothing is cached here.
QString bundleValue(const char* key)
{
    return BundleInfo::read(Paths::mainBundle()).value(QString::fromLatin1(key));
}

} // namespace

SettingAboutController::SettingAboutController(QWidget* parent)
    : SettingsPageController(parent)
{
}

QString SettingAboutController::shortVersion()
{
    return bundleValue("CFBundleShortVersionString");
}
QString SettingAboutController::buildNumber()
{
    return bundleValue("CFBundleVersion");
}

// Gives three lines: version with build number, system name, processor architecture. All four
// values go into one arg() call, so a percent sign inside a value is not taken for a placeholder.
QString SettingAboutController::versionInfoText()
{
    // The system line names the running system as its release file does, rather than a system it is not.
    return QStringLiteral("Orvane Version %1 (%2)\n%3\n%4")
        .arg(shortVersion(), buildNumber(), QSysInfo::prettyProductName(), SystemService::cpuArchitecture());
}

const QList<SettingAboutController::Link>& SettingAboutController::links()
{
    return productLinks;
}

// Replaces the earlier function. Passing an empty one leaves the button in place but makes a click
// do nothing.
void SettingAboutController::setUpdateCheck(std::function<void()> check)
{
    std::lock_guard lock(g_updateMutex);
    g_updateCheck = std::move(check);
}

QWidget* SettingAboutController::makeLink(const Link& link)
{
    const QString address = Paths::webAddress(link.page);
    // A link without a title, such as the website entry, shows the host part of its address, so
    // the text follows the configured address.
    const QString title = link.title ? QString::fromLatin1(link.title) : QUrl(address).host();
    auto* button = new QPushButton(title);
    button->setObjectName(QString::fromLatin1(link.objectName));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(systemFont(13));
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); text-align: left; }"));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setToolTip(address);
    button->setProperty("representedObject", address);
    // The button is both sender and context, so the captured pointer is valid whenever the handler
    // runs. The address is read from the property at click time, and a value that is not a string
    // opens nothing.
    connect(button, &QPushButton::clicked, button, [button] {
        const QVariant target = button->property("representedObject");
        if (target.typeId() == QMetaType::QString)
            UiGlobal::openURL(target.toString());
    });
    return button;
}

void SettingAboutController::buildPage(QVBoxLayout* page)
{
    auto* header = new QWidget;
    auto* headerStack = new QVBoxLayout(header);
    headerStack->setContentsMargins(0, 8, 0, 8);
    headerStack->setSpacing(8);
    auto* icon = new QLabel;
    icon->setPixmap(applicationIcon());
    icon->setFixedSize(96, 96);
    // QIcon may return a pixmap smaller than requested; scaling makes it fill the fixed 96 by 96
    // label.
    icon->setScaledContents(true);
    auto* name = new QLabel(QStringLiteral("Orvane"));
    name->setFont(systemFont(20, QFont::Bold));
    auto* version = new QLabel(QStringLiteral("Version %1 (%2)").arg(shortVersion(), buildNumber()));
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setFont(systemFont(13));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(version, secondaryLabelColor(version->palette()));
    // The text is put together when the button is clicked, not when the page is built.
    QPushButton* copy = makeButton(
        QStringLiteral("Copy Version Info"), [] { QApplication::clipboard()->setText(versionInfoText()); });
    copy->setObjectName(QStringLiteral("copyVersionInfoButton"));
    // The icon is an extra: without the symbol the button keeps its title alone.
    if (const auto symbol = SystemSymbols::symbolImage(
            QStringLiteral("square.on.square"), copy->palette().color(QPalette::ButtonText), 13))
        copy->setIcon(QIcon(*symbol));
    headerStack->addWidget(icon, 0, Qt::AlignHCenter);
    headerStack->addWidget(name, 0, Qt::AlignHCenter);
    headerStack->addSpacing(-4);
    headerStack->addWidget(version, 0, Qt::AlignHCenter);
    headerStack->addSpacing(4);
    headerStack->addWidget(copy, 0, Qt::AlignHCenter);
    addFullWidth(page, makeCard({ header }));

    // The function is copied under the lock and called after the lock is released. Calling it
    // while locked would block setUpdateCheck() for as long as the check runs, and would deadlock
    // if the check itself called setUpdateCheck(), because std::mutex is not recursive.
    QPushButton* check = makeButton(QStringLiteral("Check for Updates…"), [] {
        std::function<void()> updateCheck;
        {
            std::lock_guard lock(g_updateMutex);
            updateCheck = g_updateCheck;
        }
        if (updateCheck)
            updateCheck();
    });
    check->setObjectName(QStringLiteral("checkForUpdatesButton"));
    QPushButton* mcp
        = makeButton(QStringLiteral("MCP Settings…"), [] { SettingsWindow::showShared(SettingsPane::mcp); });
    mcp->setObjectName(QStringLiteral("mcpSettingsButton"));
    for (QPushButton* button : { check, mcp }) {
        button->setFixedWidth(200);
        addSelfSizedControl(button);
    }
    // Only the host is shown to the user, taken from the feed address so the sentence matches
    // where updates come from.
    const QString updateHost = QUrl(Paths::appcastURL()).host();
    addFullWidth(page,
        makeSection(QStringLiteral("Software Update"),
            { makeSettingRow(makeWrappingLabel(QStringLiteral("Orvane checks for updates every day")),
                makeSecondaryLabel(
                    QStringLiteral("Updates come from %1 and install only when you choose to.").arg(updateHost)),
                check) }));
    addFullWidth(page,
        makeSection(QStringLiteral("AI Agents"),
            { makeSettingRow(makeWrappingLabel(QStringLiteral("MCP Server")), nullptr, mcp) }));

    auto* follow = new QWidget;
    auto* followLayout = new QHBoxLayout(follow);
    followLayout->setContentsMargins(0, 0, 0, 0);
    followLayout->setSpacing(16);
    // Links are picked by position: 3 and 4 share the "Follow us" row, while 0, 1 and 2 get rows
    // of their own below. Inserting or reordering entries in productLinks means changing these
    // indexes too, or a row shows the wrong link.
    followLayout->addWidget(makeLink(productLinks[3]));
    followLayout->addWidget(makeLink(productLinks[4]));
    // Keeps the pair as wide as its two links, so the row does not stretch them apart.
    follow->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    addFullWidth(page,
        makeSection(QStringLiteral("Orvane"),
            { makeSettingRow(makeWrappingLabel(QStringLiteral("Website")), nullptr, makeLink(productLinks[0])),
                makeSettingRow(makeWrappingLabel(QStringLiteral("Made by")), nullptr, makeLink(productLinks[1])),
                makeSettingRow(
                    makeWrappingLabel(QStringLiteral("Report an issue")), nullptr, makeLink(productLinks[2])),
                makeSettingRow(makeWrappingLabel(QStringLiteral("Follow us")), nullptr, follow) }));
}
