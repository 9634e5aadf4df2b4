/*
 * Keeps the announced version and turns the updater's answers into changes of it. Every change
 * goes through setAvailableVersion(), which moves to the main queue, stores the value and posts a
 * notification. The buttons are not tracked here: configureUpdateButton() applies the current
 * state to whichever button it is given, so it has to be called again after a change.
 */
#include "app/ui/UpdateService.h"

#include "app/ui/DrawnIcon.h"
#include "app/ui/EngineImages.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notify/NotificationCenter.h"
#include "records/NotificationService.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>

namespace {

// A filled green circle with a white arrow pointing down.
QIcon downArrowCircle()
{
    return DrawnIcon::make({ 16, 32, 48 }, [](QPainter& p, int size) {
        p.setPen(Qt::NoPen);
        p.setBrush(EngineImages::systemGreen());
        p.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
        // The arrow is laid out on a 16-unit grid: at size 32 a unit is 2 pixels and the shaft
        // runs from y 8 to 23.
        const qreal u = size / 16.0;
        p.setPen(QPen(Qt::white, 1.8 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(8 * u, 4 * u), QPointF(8 * u, 11.5 * u));
        QPainterPath head;
        head.moveTo(4.8 * u, 8.5 * u);
        head.lineTo(8 * u, 11.7 * u);
        head.lineTo(11.2 * u, 8.5 * u);
        p.drawPath(head);
    });
}

} // namespace

UpdateService& UpdateService::shared()
{
    static UpdateService instance;
    return instance;
}

void UpdateService::setAvailableVersion(const std::optional<QString>& version)
{
    // The version is captured by copy, since the caller's reference may be gone when the block
    // runs.
    dispatch::main([this, version] { storeAvailableVersion(version); });
}

void UpdateService::storeAvailableVersion(const std::optional<QString>& version)
{
    // Stored before posting, so an observer that reads availableVersion() in response sees the new
    // value.
    m_availableVersion = version;
    NotificationCenter::defaultCenter().post(QString(NotificationService::updateAvailabilityChanged));
}

void UpdateService::configureUpdateButton(QAbstractButton* button) const
{
    if (!button)
        return;
    button->setVisible(m_availableVersion.has_value());
    button->setToolTip(m_availableVersion
            ? QStringLiteral("Orvane %1 is available, click to update").arg(*m_availableVersion)
            : QString());
}

void UpdateService::styleUpdateButton(QToolButton* button) const
{
    if (!button)
        return;
    button->setIcon(downArrowCircle());
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setAutoRaise(true); // the border shows only under the mouse
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, EngineImages::systemGreen());
    button->setPalette(palette);
}

void UpdateService::updaterDidNotFindUpdate()
{
    setAvailableVersion(std::nullopt);
}

void UpdateService::userDidMakeChoice(Choice choice, const UpdateItem&)
{
    // Only skipping withdraws the offer; after install or dismiss the button stays as a reminder.
    if (choice == Choice::skip)
        setAvailableVersion(std::nullopt);
}

bool UpdateService::standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem&, bool)
{
    // The menu-bar helper announces a scheduled update only through its popover's button.
    return BundleInfo::identifier() != QLatin1String(BundleInfo::helperIdentifier);
}

void UpdateService::standardUserDriverWillHandleShowingUpdate(bool, const UpdateItem& item)
{
    // Runs whether or not a dialog follows, so the button can appear even when the dialog is held
    // back.
    setAvailableVersion(item.displayVersion);
}
