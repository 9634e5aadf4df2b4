/*
 * Lays out one server row and turns input on it into calls on the list, which does the actual
 * work. The two buttons call the list directly, while a press on the row reports its record and
 * may grow into a drag once the pointer has moved far enough. configure() fills the texts, and the
 * status image and opacity are set on their own. The mouse handlers pass on the public engine
 * field, which configure() does not set, so it has to be assigned separately.
 */
#include "app/ui/EngineOutlineCell.h"

#include "app/HomebrewService.h"
#include "app/ui/EngineImages.h"
#include "app/ui/EngineOutline.h"
#include "records/EngineModel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

EngineOutlineCell::EngineOutlineCell(EngineOutline* outline, QWidget* parent)
    : QWidget(parent)
    , m_outline(outline)
    , m_imageView(new QLabel(this))
    , m_textField(new QLabel(this))
    , m_detailField(new QLabel(this))
    , m_startStopButton(new QPushButton(this))
    , m_linkButton(new QToolButton(this))
{
    setObjectName(QStringLiteral("EngineOutlineCell"));
    setAutoFillBackground(false);
    m_imageView->setObjectName(QStringLiteral("imageView"));
    m_textField->setObjectName(QStringLiteral("textField"));
    m_detailField->setObjectName(QStringLiteral("detailField"));
    m_startStopButton->setObjectName(QStringLiteral("startStopButton"));
    m_linkButton->setObjectName(QStringLiteral("linkButton"));

    m_imageView->setFixedSize(28, 28);
    m_imageView->setScaledContents(true);
    QFont nameFont = m_textField->font();
    nameFont.setPointSize(13);
    m_textField->setFont(nameFont);
    QFont detailFont = m_detailField->font();
    detailFont.setPointSize(11);
    detailFont.setWeight(QFont::Normal);
    m_detailField->setFont(detailFont);
    m_textField->setTextFormat(Qt::PlainText);
    m_detailField->setTextFormat(Qt::PlainText);

    m_startStopButton->setFixedWidth(96);
    m_startStopButton->setFocusPolicy(Qt::NoFocus);
    m_linkButton->setText(QStringLiteral("\u2026"));
    m_linkButton->setToolTip(QStringLiteral("Open"));
    m_linkButton->setAutoRaise(true);
    m_linkButton->setFocusPolicy(Qt::NoFocus);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    texts->addWidget(m_textField);
    texts->addWidget(m_detailField);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 6, 2);
    row->setSpacing(8);
    row->addWidget(m_imageView);
    // The stretch gives all spare width to the texts, which keeps the buttons at the right edge.
    row->addLayout(texts, 1);
    row->addWidget(m_startStopButton);
    row->addWidget(m_linkButton);

    // The list pointer is used unchecked here and in the event handlers, so it must not be null
    // and must outlive the row's input.
    connect(m_startStopButton, &QPushButton::clicked, this, [this] { m_outline->startStopEngine(m_startStopButton); });
    connect(m_linkButton, &QToolButton::clicked, this, [this] { m_outline->openEngine(m_linkButton); });
}

void EngineOutlineCell::configure(const EngineModel& record)
{
    m_textField->setText(record.name);
    // A record of this type shows its type alone, without version, port or login note.
    if (record.type == QLatin1String(HomebrewService::typeName)) {
        setDetail(record.type, palette().color(QPalette::PlaceholderText));
        return;
    }
    // Type "PostgreSQL", version "16" and port "5432" give "PostgreSQL 16 : 5432", followed by " -
    // Start on Login" and drawn in green when autoStartup is set.
    QString detail = record.type + QLatin1Char(' ') + record.version + QStringLiteral(" : ") + record.port;
    if (record.autoStartup)
        detail += QStringLiteral(" - Start on Login");
    setDetail(detail, record.autoStartup ? EngineImages::systemGreen() : palette().color(QPalette::PlaceholderText));
}

void EngineOutlineCell::setDetail(const QString& text, const QColor& colour)
{
    // A style sheet rather than the palette: the item view's style repaints index widgets with its own text
    // colour under some platform themes.
    if (m_detailField->property("detailColor").value<QColor>() != colour) {
        // The last colour is kept as a property, so the style sheet is set again only when the
        // colour changes. Before the first call the property reads as an invalid colour, which
        // differs from any valid one.
        m_detailField->setProperty("detailColor", colour);
        // HexArgb keeps the alpha of a translucent colour: black at alpha 128 becomes #80000000.
        m_detailField->setStyleSheet(QStringLiteral("color: %1").arg(colour.name(QColor::HexArgb)));
    }
    m_detailField->setText(text);
}

void EngineOutlineCell::setDetailText(const QString& text)
{
    // The colour stays as the last setDetail() left it.
    m_detailField->setText(text);
}

void EngineOutlineCell::setStatusImage(const QString& name)
{
    if (m_startStopButton->property("statusImage").toString() == name)
        return;
    m_startStopButton->setProperty("statusImage", name);
    m_startStopButton->setIcon(EngineImages::status(name));
}

QString EngineOutlineCell::statusImage() const
{
    return m_startStopButton->property("statusImage").toString();
}

void EngineOutlineCell::setRowOpacity(double opacity)
{
    m_opacity = opacity;
    if (opacity >= 1.0) {
        // No effect at full opacity: an effect makes every paint of the row go through an offscreen pixmap.
        if (m_opacityEffect) {
            // The widget owns its effect and deletes it here, so the pointer must be cleared or
            // the next fade would use a freed object. Going from 1.0 to 0.4 creates an effect, 0.7
            // reuses it, and 1.0 removes it.
            setGraphicsEffect(nullptr);
            m_opacityEffect = nullptr;
        }
        return;
    }
    if (!m_opacityEffect) {
        m_opacityEffect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(m_opacityEffect);
    }
    m_opacityEffect->setOpacity(opacity);
}

void EngineOutlineCell::mousePressEvent(QMouseEvent* event)
{
    // Set for every button, whereas selection and dragging start from the left one only.
    m_outline->setClickedRecord(engine);
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        m_pressPosition = event->position().toPoint();
        if (const QModelIndex index = m_outline->indexOf(engine.get()); index.isValid())
            m_outline->setCurrentIndex(index);
    }
    event->accept();
}

void EngineOutlineCell::mouseMoveEvent(QMouseEvent* event)
{
    // The distance is the sum of both axes: with a start distance of 10, moving 6 across and 4
    // down is enough.
    if (m_pressed
        && (event->position().toPoint() - m_pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
        // Cleared before the call, so that further move events cannot start a second drag from the
        // same press.
        m_pressed = false;
        m_outline->startDrag(this);
    }
    event->accept();
}

void EngineOutlineCell::mouseReleaseEvent(QMouseEvent* event)
{
    m_pressed = false;
    event->accept();
}

void EngineOutlineCell::mouseDoubleClickEvent(QMouseEvent* event)
{
    // doubleClickCell() takes no row, so the clicked record has to be set first.
    m_outline->setClickedRecord(engine);
    m_outline->doubleClickCell();
    event->accept();
}

void EngineOutlineCell::contextMenuEvent(QContextMenuEvent* event)
{
    // The list decides from the row under the pointer.
    QContextMenuEvent forwarded(
        event->reason(), m_outline->viewport()->mapFromGlobal(event->globalPos()), event->globalPos());
    // sendEvent() returns only after the event is handled, so an event on the stack will do.
    QApplication::sendEvent(m_outline->viewport(), &forwarded);
    event->accept();
}
