#include "UpDown.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

UpDown::UpDown(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    m_up = new QToolButton(this);
    m_up->setArrowType(Qt::UpArrow);
    m_up->setAccessibleName(QStringLiteral("Up"));
    m_up->setAutoRepeat(true);
    m_up->setFocusPolicy(Qt::NoFocus);
    m_down = new QToolButton(this);
    m_down->setArrowType(Qt::DownArrow);
    m_down->setAccessibleName(QStringLiteral("Down"));
    m_down->setAutoRepeat(true);
    m_down->setFocusPolicy(Qt::NoFocus);
    for (QToolButton* b : {m_up, m_down}) {
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        b->setFixedWidth(18);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_up);
    layout->addWidget(m_down);
    connect(m_up, &QToolButton::clicked, this, [this] { setPosition(m_position + 1); });
    connect(m_down, &QToolButton::clicked, this, [this] { setPosition(m_position - 1); });
}

void UpDown::setRange(int minimum, int maximum) {
    m_min = minimum;
    m_max = std::max(minimum, maximum);
    setPosition(m_position);
}

void UpDown::setPosition(int position) {
    const int clamped = std::clamp(position, m_min, m_max);
    const bool changed = clamped != m_position;
    m_position = clamped;
    showPosition();
    if (changed) {
        emit positionChanged(m_position);
    }
}

void UpDown::setBuddy(QLineEdit* edit) {
    m_buddy = edit;
    showPosition();
}

void UpDown::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Up) {
        setPosition(m_position + 1);
    } else if (event->key() == Qt::Key_Down) {
        setPosition(m_position - 1);
    } else {
        QWidget::keyPressEvent(event);
    }
}

void UpDown::showPosition() {
    if (m_buddy) {
        m_buddy->setText(QString::number(m_position));
    }
}
