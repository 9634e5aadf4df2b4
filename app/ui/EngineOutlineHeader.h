#pragma once

#include <QLabel>
#include <QWidget>

// A group row of the server list: the group's name.
class EngineOutlineHeader : public QWidget {
    Q_OBJECT

public:
    explicit EngineOutlineHeader(QWidget* parent = nullptr);
    QLabel* textField() const { return m_textField; }

private:
    QLabel* m_textField;
};
