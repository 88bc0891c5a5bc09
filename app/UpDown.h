#pragma once

// Up-down buttons attached to a separate text field: they hold a position within a range and
// the field shows it.

#include <QWidget>

class QLineEdit;
class QToolButton;

class UpDown : public QWidget {
    Q_OBJECT
public:
    explicit UpDown(QWidget* parent = nullptr);

    void setRange(int minimum, int maximum);
    int minimum() const { return m_min; }
    int maximum() const { return m_max; }
    int position() const { return m_position; }
    // Clamped into the range.
    void setPosition(int position);
    // The field that shows the position.
    void setBuddy(QLineEdit* edit);

    QToolButton* upButton() const { return m_up; }
    QToolButton* downButton() const { return m_down; }

signals:
    void positionChanged(int position);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showPosition();

    int m_min = 0;
    int m_max = 100;
    int m_position = 0;
    QLineEdit* m_buddy = nullptr;
    QToolButton* m_up;
    QToolButton* m_down;
};
