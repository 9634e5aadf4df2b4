/*
 * Builds a group row from a single bold label in the placeholder colour.
 */
#include "app/ui/EngineOutlineHeader.h"

#include <QHBoxLayout>

EngineOutlineHeader::EngineOutlineHeader(QWidget* parent)
    : QWidget(parent)
    , m_textField(new QLabel(this))
{
    setObjectName(QStringLiteral("EngineOutlineHeader"));
    m_textField->setObjectName(QStringLiteral("textField"));
    QFont font = m_textField->font();
    font.setBold(true);
    m_textField->setFont(font);
    QPalette palette = m_textField->palette();
    // A label draws its text with the WindowText role, so the muted colour is copied into that
    // role; the label's own palette is changed, not the application's.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    m_textField->setPalette(palette);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->addWidget(m_textField);
    // Clicks and drags fall through to the list, which expands, collapses and selects.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}
