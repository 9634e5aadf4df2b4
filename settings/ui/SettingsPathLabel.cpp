/*
 * Fits a path to the label's width by cutting out its middle, starting again from m_fullText on
 * every resize, so a widened label gets its lost characters back.
 */
#include "settings/ui/SettingsPathLabel.h"

#include "platform/paths/Paths.h"

SettingsPathLabel::SettingsPathLabel(const QString& path, QWidget* parent)
    : QLabel(parent)
    , m_fullText(path)
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The ignored width, with the zero minimum width below, lets a layout make the label narrower
    // than its path.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    elide();
}

QString SettingsPathLabel::abbreviatingHome(const QString& path)
{
    const QString home = Paths::home();
    if (path == home)
        return QStringLiteral("~");
    // The added slash keeps siblings out: with home /home/al, /home/al/x becomes ~/x while
    // /home/alan stays whole.
    if (!home.isEmpty() && home != QLatin1String("/") && path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

QSize SettingsPathLabel::minimumSizeHint() const
{
    return { 0, QLabel::minimumSizeHint().height() };
}

void SettingsPathLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void SettingsPathLabel::elide()
{
    const int available = width() > 0 ? width() : fontMetrics().horizontalAdvance(m_fullText);
    setText(fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, available));
}
