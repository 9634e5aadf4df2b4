#pragma once

#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <memory>

class EngineModel;
class EngineOutline;
class QGraphicsOpacityEffect;

// A server row of the server list: logo, name, detail line, the start/stop button carrying the status image and
// the action button. The row is drawn by the list; clicks, double clicks and drags on the row are handed to it.
class EngineOutlineCell : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double rowOpacity READ rowOpacity WRITE setRowOpacity)

public:
    explicit EngineOutlineCell(EngineOutline* outline, QWidget* parent = nullptr);

    // Name, detail line and its colour from the record.
    virtual void configure(const EngineModel& record);

    // The row's record: the very object its group holds.
    std::shared_ptr<EngineModel> engine;

    QLabel* textField() const { return m_textField; }
    QLabel* imageView() const { return m_imageView; }
    QLabel* detailField() const { return m_detailField; }
    QPushButton* startStopButton() const { return m_startStopButton; }
    QToolButton* linkButton() const { return m_linkButton; }

    void setStatusImage(const QString& name);
    QString statusImage() const;
    double rowOpacity() const { return m_opacity; }
    void setRowOpacity(double opacity);
    void setDetail(const QString& text, const QColor& colour);
    void setDetailText(const QString& text);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    EngineOutline* m_outline;
    QLabel* m_imageView;
    QLabel* m_textField;
    QLabel* m_detailField;
    QPushButton* m_startStopButton;
    QToolButton* m_linkButton;
    QGraphicsOpacityEffect* m_opacityEffect = nullptr;
    double m_opacity = 1.0;
    QPoint m_pressPosition;
    bool m_pressed = false;
};
