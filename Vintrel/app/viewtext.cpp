/*
 * Makes the shared plain-text labels and paints labels with lines of even length. BalancedLabel
 * does its own line breaking with QTextLayout: shownText() looks for a good break at a punctuation
 * mark, balancedWidth() otherwise narrows the wrapping width, and paintEvent() puts the two
 * together.
 */
#include "viewtext.h"

#include <QPainter>
#include <QTextLayout>

namespace vintrel {

QLabel *plainLabel(const QString &text, TextStyle style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(textStyleFont(style));
    return label;
}

QLabel *secondaryLabel(const QString &text, TextStyle style, QWidget *parent)
{
    QLabel *label = plainLabel(text, style, parent);
    setTextColor(label, secondaryText(label->palette()));
    return label;
}

QLabel *titleLabel(const QString &text, int pixelSize, QWidget *parent)
{
    QLabel *label = plainLabel(text, TextStyle::Body, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(true);
    label->setFont(font);
    return label;
}

void setTextColor(QLabel *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

namespace {

// Lays `text` out in lines no wider than `width`; returns the number of lines.
int layOut(QTextLayout &layout, qreal width)
{
    QTextOption option;
    // A word wider than the line is broken inside, so no line runs over the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the next createLine(), which goes on where this line
        // ended.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    return lines;
}

} // namespace

BalancedLabel::BalancedLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
}

// Only text that takes exactly two lines is changed. Of the breaks where both halves fit, the one
// with the smallest difference wins: at width 200, halves of 120 and 100 (gap 20) beat 60 and 160
// (gap 100).
QString BalancedLabel::shownText(int width) const
{
    QTextLayout whole(text(), font());
    if (layOut(whole, width) != 2)
        return text();
    const QString marks = QStringLiteral("、。，．」』）・");
    auto lineWidth = [this](const QString &part) {
        QTextLayout layout(part, font());
        layOut(layout, 1e6);
        return layout.lineAt(0).naturalTextWidth();
    };
    int best = -1;
    qreal bestGap = 0;
    for (int i = 1; i < text().size() - 1; ++i) {
        // A break comes after the last of several marks: in "か」、次へ" position 2 is passed over
        // because "、" follows, and position 3 is taken.
        if (!marks.contains(text().at(i - 1)) || marks.contains(text().at(i)))
            continue;
        const qreal first = lineWidth(text().left(i));
        const qreal second = lineWidth(text().mid(i));
        if (first > width || second > width)
            continue;
        const qreal gap = qAbs(first - second);
        if (best < 0 || gap < bestGap) {
            best = i;
            bestGap = gap;
        }
    }
    if (best < 0)
        return text();
    return text().left(best) + QChar(QChar::LineSeparator) + text().mid(best);
}

int BalancedLabel::balancedWidth(int width) const
{
    // A break was put in, so the lines are already even and narrowing could wrap them again.
    if (shownText(width) != text())
        return width;
    QTextLayout layout(text(), font());
    const int lines = layOut(layout, width);
    if (lines <= 1)
        return width;
    // The narrowest width that still needs no more lines.
    int low = 1, high = width;
    // `high` always fits in the line count. If 130 is the least that fits within 200, the trials
    // 100, 150, 125, 138, 132, 129, 131, 130 end at 130.
    while (low < high) {
        const int mid = (low + high) / 2;
        QTextLayout trial(text(), font());
        if (layOut(trial, mid) <= lines)
            high = mid;
        else
            low = mid + 1;
    }
    return high;
}

void BalancedLabel::paintEvent(QPaintEvent *)
{
    const QRect area = contentsRect();
    const int width = balancedWidth(area.width());
    QTextLayout layout(shownText(area.width()), font());
    layOut(layout, width);
    qreal height = 0;
    for (int i = 0; i < layout.lineCount(); ++i)
        height += layout.lineAt(i).height();
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const Qt::Alignment h = alignment() & Qt::AlignHorizontal_Mask;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        qreal x = area.left();
        if (h & Qt::AlignHCenter)
            x += (area.width() - line.naturalTextWidth()) / 2;
        else if (h & Qt::AlignRight)
            x += area.width() - line.naturalTextWidth();
        // The same y serves every line, as draw() adds the line's own position from layOut().
        const qreal y = area.top() + (area.height() - height) / 2;
        line.draw(&painter, QPointF(x, y));
    }
}

} // namespace vintrel
