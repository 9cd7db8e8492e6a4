#include "focusorder.h"

#include <QLayout>
#include <QMainWindow>
#include <QScrollArea>
#include <QSet>
#include <QSplitter>
#include <QToolBar>

namespace vintrel {

namespace {

bool takesTab(const QWidget *widget)
{
    return (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() && !widget->isWindow();
}

void collect(QWidget *widget, QWidgetList &out);

void collectLayout(QLayout *layout, QWidgetList &out, QSet<QWidget *> &seen)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (!item)
            continue;
        if (QWidget *child = item->widget()) {
            seen.insert(child);
            collect(child, out);
        } else if (QLayout *inner = item->layout()) {
            collectLayout(inner, out, seen);
        }
    }
}

// The children of a container in the order they are shown.
void collectChildren(QWidget *widget, QWidgetList &out)
{
    QSet<QWidget *> seen;
    if (auto *window = qobject_cast<QMainWindow *>(widget)) {
        // The tool bar runs along the top, above everything else.
        for (QToolBar *bar : window->findChildren<QToolBar *>(QString(), Qt::FindDirectChildrenOnly)) {
            seen.insert(bar);
            collect(bar, out);
        }
        if (QWidget *central = window->centralWidget()) {
            seen.insert(central);
            collect(central, out);
        }
        return;
    }
    if (auto *split = qobject_cast<QSplitter *>(widget)) {
        for (int i = 0; i < split->count(); ++i) {
            seen.insert(split->widget(i));
            collect(split->widget(i), out);
        }
        return;
    }
    if (auto *area = qobject_cast<QScrollArea *>(widget)) {
        if (area->widget())
            collect(area->widget(), out);
        return;
    }
    if (QLayout *layout = widget->layout())
        collectLayout(layout, out, seen);
    // Children placed by hand (overlays) come after the laid-out ones.
    for (QWidget *child : widget->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!seen.contains(child) && !child->isWindow())
            collect(child, out);
    }
}

void collect(QWidget *widget, QWidgetList &out)
{
    if (takesTab(widget)) {
        out << widget;
        // A scroll area is reached first, then what it holds.
        if (!qobject_cast<QScrollArea *>(widget))
            return;
    }
    collectChildren(widget, out);
}

} // namespace

QWidgetList screenOrder(QWidget *root)
{
    QWidgetList out;
    if (!root)
        return out;
    if (root->isWindow()) {
        collectChildren(root, out);
    } else {
        collect(root, out);
    }
    return out;
}

void followScreenOrder(QWidget *root)
{
    const QWidgetList order = screenOrder(root);
    for (int i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order.at(i - 1), order.at(i));
}

} // namespace vintrel
