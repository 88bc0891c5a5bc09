#pragma once

// Layout checks of a window's controls: which widgets count as controls, what part of each
// shows, and scrolling a control into view.

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QWidget>

inline bool isControl(const QWidget* w) {
    if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_")) ||
        qobject_cast<const QScrollArea*>(w)) {
        return false;
    }
    if (qobject_cast<const QLineEdit*>(w)) {
        return !qobject_cast<const QComboBox*>(w->parentWidget()); // a drop-down's own field
    }
    return qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QTableView*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) ||
           (qobject_cast<const QFrame*>(w) && w->objectName().startsWith(QLatin1String("Bevel")));
}

inline QList<QWidget*> controls(QWidget* window) {
    QList<QWidget*> found;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (isControl(w) && w->isVisibleTo(window)) {
            found << w;
        }
    }
    return found;
}

// The part of w that shows in the window: clipped by every widget around it (scroll areas'
// viewports included) and by the window itself.
inline QRect shownRect(const QWidget* w, const QWidget* window) {
    QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        r &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
    }
    return r & window->rect();
}

// Scrolls every scroll area around w so that w shows, innermost first.
inline void scrollTo(QWidget* w) {
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(p)) {
            area->ensureWidgetVisible(w, 0, 0);
        }
    }
}

// The size of the viewport of the scroll area nearest around w (the window's size if none).
inline QSize innermostViewport(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (auto* area = qobject_cast<const QScrollArea*>(p)) {
            return area->viewport()->size();
        }
    }
    return w->window()->size();
}

inline void scrollHome(QWidget* window) {
    for (QScrollArea* area : window->findChildren<QScrollArea*>()) {
        area->horizontalScrollBar()->setValue(0);
        area->verticalScrollBar()->setValue(0);
    }
}

inline bool related(const QWidget* a, const QWidget* b) {
    return a->isAncestorOf(b) || b->isAncestorOf(a);
}

// The first pair of unrelated controls that overlap on screen, as "A overlaps B", or empty.
inline QString firstOverlap(QWidget* window) {
    const QList<QWidget*> all = controls(window);
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QRect a = shownRect(all[i], window);
        for (qsizetype j = i + 1; j < all.size(); ++j) {
            if (!related(all[i], all[j]) && !(a & shownRect(all[j], window)).isEmpty()) {
                return all[i]->objectName() + " overlaps " + all[j]->objectName();
            }
        }
    }
    return {};
}
