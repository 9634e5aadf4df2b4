/*
 * Offers the database client for download when it is missing. installAsClientMissingPresenter
 * hands ClientLauncher a callback, and when that runs it makes a new window, lists it among the
 * open windows and brings it to the front. The button leads to goQuillmark, which opens the
 * download page and closes the window. The icon is painted in code, so no image file is needed for
 * it.
 */
#include "app/ui/QuillmarkWindow.h"

#include "app/ClientLauncher.h"
#include "app/ui/EngineImages.h"
#include "app/ui/UiGlobal.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/paths/Paths.h"

#include <QPainter>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// A white arrow on a green disc. The disc is inset by 2 so that its smoothed edge stays inside the
// 64 by 64 pixmap, and the head's tip at (32, 45) sits just under the shaft's end at (32, 44).
QIcon downloadIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(EngineImages::systemGreen());
    painter.drawEllipse(QRectF(2, 2, 60, 60));
    painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(QPointF(32, 16), QPointF(32, 44));
    painter.drawPolyline(QPolygonF({ QPointF(20, 33), QPointF(32, 45), QPointF(44, 33) }));
    return QIcon(pixmap);
}

} // namespace

QuillmarkWindow::QuillmarkWindow()
    : m_titleLabel(new QLabel(QStringLiteral("Quillmark is not installed"), this))
    , m_downloadLabel(
          new QLabel(QStringLiteral("Quillmark opens your servers with their connection settings filled in. "
                                    "Download it to browse and edit your data."),
              this))
    , m_downloadButton(new QPushButton(QStringLiteral("Download Quillmark"), this))
{
    setWindowTitle(QStringLiteral("Quillmark"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_downloadLabel->setObjectName(QStringLiteral("downloadLabel"));
    m_downloadButton->setObjectName(QStringLiteral("downloadButton"));
    for (QLabel* label : { m_titleLabel, m_downloadLabel }) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, Qt::black);
        label->setPalette(p);
    }
    QFont titleFont = m_titleLabel->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    m_titleLabel->setFont(titleFont);
    m_downloadLabel->setWordWrap(true);
    m_downloadButton->setIcon(downloadIcon());
    m_downloadButton->setIconSize(QSize(32, 32));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(m_titleLabel);
    layout->addWidget(m_downloadLabel);
    layout->addSpacing(8);
    layout->addWidget(m_downloadButton, 0, Qt::AlignHCenter);
    // The fixed width gives the wrapped label a set line length, so longer text makes the window
    // taller and not wider.
    setFixedWidth(380);
    connect(m_downloadButton, &QPushButton::clicked, this, &QuillmarkWindow::goQuillmark);
}

// The query is read from the configured address and extended, so parameters already there survive:
// "a=1" becomes "a=1&utm_source=orvane".
QString QuillmarkWindow::downloadAddress()
{
    QUrl url(Paths::clientDownloadURL());
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("utm_source"), QStringLiteral("orvane"));
    url.setQuery(query);
    return url.toString();
}

void QuillmarkWindow::goQuillmark()
{
    UiGlobal::openURL(downloadAddress());
    closeWindow();
}

void QuillmarkWindow::installAsClientMissingPresenter()
{
    ClientLauncher::setClientMissingPresenter([] {
        // Done before the new window is made, so that this one, raised last, ends up in front of
        // the main window.
        if (DialogPresenter* presenter = DialogPresenter::current())
            presenter->activateApplication();
        auto* window = WindowController::instantiate<QuillmarkWindow>();
        // Registered again by hand, as the launcher's own window: removed first so it is listed once.
        window->removeFromOpenWindows();
        UiGlobal::windows().emplace_back(window);
        window->show();
        window->raise();
        window->activateWindow();
    });
}
