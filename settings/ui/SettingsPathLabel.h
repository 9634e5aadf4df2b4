#pragma once

#include <QLabel>

// A one-line, selectable path that shortens itself in the middle to fit, keeping the whole text for copying.
class SettingsPathLabel : public QLabel {
    Q_OBJECT

public:
    explicit SettingsPathLabel(const QString& path, QWidget* parent = nullptr);
    const QString& fullText() const { return m_fullText; }
    QSize minimumSizeHint() const override;

    // The path with the home folder shown as "~".
    static QString abbreviatingHome(const QString& path);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString m_fullText;
};
