/*
 * Builds the dialog as one centred column: a mark painted in code, the name, the version read from
 * the main bundle, a tagline and a row of link buttons. The button row must exist before the first
 * link is added, since addLink puts its button there. A panel made by showNew has no parent and
 * deletes itself when it is closed.
 */
#include "app/ui/AboutPanel.h"

#include "app/ui/UiGlobal.h"
#include "platform/bundle/BundleInfo.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The product's mark: a stack of three discs, the usual picture of a database.
QPixmap productMark(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor body(0x3a, 0x6e, 0xd8);
    const QColor top(0x6f, 0x9c, 0xf0);
    // Every measure scales with the size: at 96 a disc is 67.2 wide, starts at x 14.4 and has
    // ellipses 19.2 high.
    const qreal w = size * 0.7, x = (size - w) / 2, h = size * 0.2;
    // Painted from the lowest disc up, so that each higher one covers part of the one beneath it.
    // At 96 the discs begin at y 59.52, 38.4 and 17.28.
    for (int i = 2; i >= 0; --i) {
        const qreal y = size * 0.18 + i * size * 0.22;
        p.setPen(Qt::NoPen);
        p.setBrush(body);
        // The side wall runs from the middle of the top ellipse to the middle of the bottom one,
        // so the two ellipses round off its ends.
        p.drawRect(QRectF(x, y + h / 2, w, size * 0.18));
        p.drawEllipse(QRectF(x, y + size * 0.18, w, h));
        p.setBrush(top);
        p.setPen(QPen(body.darker(115), size / 64.0));
        p.drawEllipse(QRectF(x, y, w, h));
    }
    return pixmap;
}

} // namespace

AboutPanel::AboutPanel(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("AboutPanel"));
    setWindowTitle(QStringLiteral("About Orvane"));
    setFocusPolicy(Qt::StrongFocus);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 24, 32, 20);
    column->setSpacing(8);

    auto* mark = new QLabel(this);
    mark->setPixmap(productMark(96));
    mark->setAlignment(Qt::AlignCenter);
    column->addWidget(mark);

    auto* title = new QLabel(QStringLiteral("Orvane"), this);
    title->setObjectName(QStringLiteral("titleLabel"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    auto* version = new QLabel(versionText(), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setAlignment(Qt::AlignCenter);
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(version);

    auto* tagline = new QLabel(QStringLiteral("Local database servers, without hand configuration."), this);
    tagline->setAlignment(Qt::AlignCenter);
    tagline->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(tagline);
    column->addSpacing(10);

    // The row has no parent until it joins the column below, which is why addLink gives its
    // buttons the panel as parent.
    m_links = new QHBoxLayout;
    m_links->setSpacing(6);
    addLink(QStringLiteral("aboutMakerButton"), QStringLiteral("About Us"), Paths::WebPage::makerAbout);
    addLink(QStringLiteral("makerSiteButton"), QStringLiteral("Website"), Paths::WebPage::makerSite);
    addLink(QStringLiteral("xButton"), QStringLiteral("X"), Paths::WebPage::xAccount);
    addLink(QStringLiteral("facebookButton"), QStringLiteral("Facebook"), Paths::WebPage::facebook);
    addLink(QStringLiteral("issuesButton"), QStringLiteral("Report an Issue"), Paths::WebPage::issues);
    column->addLayout(m_links);
}

void AboutPanel::addLink(const QString& objectName, const QString& title, Paths::WebPage page)
{
    auto* button = new QPushButton(title, this);
    button->setObjectName(objectName);
    // Push buttons in a dialog are auto-default otherwise, and Return would then open a link.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [page] { UiGlobal::openURL(Paths::webAddress(page)); });
    m_links->addWidget(button);
}

QString AboutPanel::versionText()
{
    const QString bundle = Paths::mainBundle();
    // Without a main bundle the map is empty and both numbers come out as empty text.
    const auto info = bundle.isEmpty() ? QMap<QString, QString>() : BundleInfo::read(bundle);
    return QStringLiteral("Version %1 (%2)")
        .arg(info.value(QStringLiteral("CFBundleShortVersionString")), info.value(QStringLiteral("CFBundleVersion")));
}

AboutPanel* AboutPanel::showNew()
{
    auto* panel = new AboutPanel;
    // The returned pointer is valid only until the panel is closed.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
    panel->raise();
    panel->activateWindow();
    return panel;
}
