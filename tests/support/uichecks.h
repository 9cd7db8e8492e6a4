#pragma once
// Checks a person makes of a window: that Tab moves through the controls in
// the order they are shown, that a screen reader finds a name for each, that
// text is drawn with enough contrast, and pictures of it in light and dark.
#include "viewshots.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QWidget>
#include <cmath>
#include <functional>

namespace vintrel::test {

// The controls Tab visits from `first` on, as Qt's own Tab handling picks
// them, until the chain comes round again.
inline QWidgetList tabChain(QWidget *window)
{
    QWidgetList visited;
    QWidget *start = window;
    QWidget *w = start->nextInFocusChain();
    for (int guard = 0; w && w != start && guard < 5000; ++guard, w = w->nextInFocusChain()) {
        if (w->window() != window || !(w->focusPolicy() & Qt::TabFocus) || !w->isVisible() || !w->isEnabled())
            continue;
        if (w->focusProxy())
            continue;
        if (visited.contains(w))
            break;
        visited << w;
    }
    return visited;
}

inline QString describe(const QWidget *w)
{
    QString text = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty())
        text += u'#' + w->objectName();
    if (QAccessibleInterface *a = QAccessible::queryAccessibleInterface(const_cast<QWidget *>(w)))
        text += QStringLiteral(" 「") + a->text(QAccessible::Name) + QStringLiteral("」");
    return text;
}

// Where `w` lies in window coordinates.
inline QRect placeOf(const QWidget *w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// Whether `b` comes after `a` on screen: seen from the nearest parent that
// holds both, the part holding b lies below the part holding a, or beside it
// on its right.
inline bool comesAfter(QWidget *a, QWidget *b)
{
    QWidgetList chainA;
    for (QWidget *p = a; p; p = p->parentWidget())
        chainA.prepend(p);
    QWidgetList chainB;
    for (QWidget *p = b; p; p = p->parentWidget())
        chainB.prepend(p);
    int i = 0;
    while (i < chainA.size() && i < chainB.size() && chainA.at(i) == chainB.at(i))
        ++i;
    if (i >= chainA.size() || i >= chainB.size())
        return true; // one holds the other: a scroll area and what it shows
    const QRect ra = placeOf(chainA.at(i));
    const QRect rb = placeOf(chainB.at(i));
    const int slack = 3;
    if (rb.top() >= ra.bottom() - slack)
        return true; // a row further down
    const int overlap = std::min(ra.bottom(), rb.bottom()) - std::max(ra.top(), rb.top());
    if (overlap > 0 && rb.left() >= ra.right() - slack)
        return true; // the same row, further right
    return false;
}

// "" when Tab follows the screen, else the first step that goes back.
inline QString tabOrderFault(QWidget *window)
{
    const QWidgetList chain = tabChain(window);
    if (chain.size() < 2)
        return QStringLiteral("no chain: ") + QString::number(chain.size());
    for (int i = 1; i < chain.size(); ++i) {
        if (!comesAfter(chain.at(i - 1), chain.at(i)))
            return QStringLiteral("%1 → %2").arg(describe(chain.at(i - 1)), describe(chain.at(i)));
    }
    return QString();
}

// The focusable controls a screen reader finds without a name.
inline QStringList namelessControls(QWidget *window)
{
    QStringList nameless;
    std::function<void(QAccessibleInterface *, int)> walk = [&](QAccessibleInterface *node, int depth) {
        if (!node || depth > 60)
            return;
        const QAccessible::State state = node->state();
        if (state.focusable && !state.invisible && node->text(QAccessible::Name).trimmed().isEmpty()) {
            QObject *object = node->object();
            auto *w = qobject_cast<QWidget *>(object);
            nameless << (w ? describe(w) : QStringLiteral("role %1").arg(int(node->role())));
        }
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return nameless;
}

// WCAG's relative luminance and contrast ratio.
inline double luminance(QColor c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of text drawn in `area` of a picture: the most common colour
// there is taken as the background, the pixel furthest from it as the ink
// (the core of a glyph, not its softened edge).
inline double drawnContrast(const QImage &picture, QRect area)
{
    area &= picture.rect();
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[picture.pixel(x, y) | 0xff000000];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrast(QColor(background), QColor(it.key())));
    return best;
}

// The picture of a shown widget, as the screen has it (device pixels).
inline QImage shownPicture(QWidget *widget)
{
    QCoreApplication::processEvents();
    return widget->grab().toImage();
}

// The area of `part` inside the picture of `whole` (device pixels).
inline QRect areaIn(QWidget *whole, QWidget *part, const QImage &picture, QRect inPart = QRect())
{
    const QRect r = inPart.isNull() ? part->rect() : inPart;
    const QRect logical(part->mapTo(whole, r.topLeft()), r.size());
    const qreal ratio = picture.devicePixelRatio();
    return QRect(int(logical.x() * ratio), int(logical.y() * ratio), int(logical.width() * ratio),
                 int(logical.height() * ratio));
}

// Runs `check` once with a light palette and once with `dark`, saving a
// picture of the shown window for each, named <name>-light / <name>-dark
// (with "-x2" added when the screen is scaled).
inline void inLightAndDark(QWidget *window, const QString &name, const QPalette &dark,
                           const std::function<void(bool dark)> &check)
{
    const QPalette light = QApplication::palette();
    const QString scale = qApp->devicePixelRatio() > 1.0 ? QStringLiteral("-x2") : QString();
    for (bool isDark : {false, true}) {
        QApplication::setPalette(isDark ? dark : light);
        QCoreApplication::processEvents();
        saveScreenshot(window, name + (isDark ? QStringLiteral("-dark") : QStringLiteral("-light")) + scale);
        check(isDark);
    }
    QApplication::setPalette(light);
    QCoreApplication::processEvents();
}

// Whether `control`, given the keyboard focus, draws a ring in the palette's
// highlight colour that it does not draw without it.
inline bool showsFocus(QWidget *control)
{
    QWidget *window = control->window();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        return false;
    const QColor ring = control->palette().color(QPalette::Active, QPalette::Highlight);
    auto ringPixels = [&] {
        const QImage picture = control->grab().toImage();
        int count = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                count += std::abs(c.red() - ring.red()) + std::abs(c.green() - ring.green())
                             + std::abs(c.blue() - ring.blue()) < 60;
            }
        return count;
    };
    control->clearFocus();
    QCoreApplication::processEvents();
    const int without = ringPixels();
    control->setFocus(Qt::TabFocusReason);
    if (!QTest::qWaitFor([&] { return control->hasFocus(); }))
        return false;
    return ringPixels() > without + 4;
}

} // namespace vintrel::test
