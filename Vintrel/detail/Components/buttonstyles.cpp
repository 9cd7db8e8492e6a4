#include "buttonstyles.h"

#include "theme.h"

#include <QPainter>
#include <algorithm>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace vintrel {

namespace {
constexpr int kArrow = 8;
constexpr int kArrowGap = 4;
} // namespace

QSize MenuToolButton::sizeHint() const
{
    QSize size = QToolButton::sizeHint();
    size.rwidth() += kArrowGap + kArrow + 2;
    return size;
}

void MenuToolButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.features &= ~QStyleOptionToolButton::HasMenu;
    // The frame (hover, press, focus) over the whole button, without a label.
    QStyleOptionToolButton frame = option;
    frame.text.clear();
    frame.icon = QIcon();
    painter.drawComplexControl(QStyle::CC_ToolButton, frame);
    // The label in the room left of the arrow, the arrow just after it.
    QStyleOptionToolButton label = option;
    label.rect = rect().adjusted(0, 0, -(kArrowGap + kArrow + 2), 0);
    painter.drawControl(QStyle::CE_ToolButtonLabel, label);
    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.rect = QRect(label.rect.right() + 1 + kArrowGap - 3, (height() - kArrow) / 2, kArrow, kArrow);
    painter.drawPrimitive(QStyle::PE_IndicatorArrowDown, arrow);
}

CapsuleColors capsuleColors(ButtonStyle style, bool dark, bool pressed, bool enabled)
{
    switch (style) {
    case ButtonStyle::Platform:
        return {};
    case ButtonStyle::Record:
    case ButtonStyle::RecordLarge: {
        QColor fill = recordingRed();
        fill.setAlphaF(pressed ? 0.8f : 1.0f);
        return {Qt::white, fill};
    }
    case ButtonStyle::Ink: {
        QColor fill = dark ? QColor(Qt::white) : QColor::fromRgbF(0.1f, 0.1f, 0.1f);
        fill.setAlphaF(pressed ? 0.75f : enabled ? 1.0f : 0.4f);
        return {dark ? QColor(Qt::black) : QColor(Qt::white), fill};
    }
    }
    return {};
}

QMargins capsuleInsets(ButtonStyle style)
{
    switch (style) {
    case ButtonStyle::Platform:
        return {};
    case ButtonStyle::Ink:
        return {16, 7, 16, 7};
    case ButtonStyle::Record:
        return {14, 6, 14, 6};
    case ButtonStyle::RecordLarge:
        return {22, 9, 22, 9};
    }
    return {};
}

StyledButton::StyledButton(const QString &text, ButtonStyle style, QWidget *parent)
    : QPushButton(text, parent), m_style(style)
{
    setButtonStyle(style);
}

void StyledButton::setButtonStyle(ButtonStyle style)
{
    m_style = style;
    // The platform look keeps the platform's own font.
    setFont(style == ButtonStyle::Platform ? QFont() : labelFont());
    setCursor(style == ButtonStyle::Platform ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover, style != ButtonStyle::Platform);
    // A capsule keeps its ideal size; the platform button behaves as usual.
    if (style == ButtonStyle::Platform)
        setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    else
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
    update();
}

QFont StyledButton::labelFont() const
{
    QFont font = textStyleFont(TextStyle::Body);
    if (m_style == ButtonStyle::Ink)
        font.setWeight(QFont::DemiBold);
    return font;
}

QSize StyledButton::sizeHint() const
{
    if (m_style == ButtonStyle::Platform)
        return QPushButton::sizeHint();
    const QFontMetrics metrics(font());
    QSize label(labelWidth(metrics), metrics.height());
    if (!icon().isNull())
        label = QSize(label.width() + iconSize().width() + 4, std::max(label.height(), iconSize().height()));
    const QMargins m = capsuleInsets(m_style);
    return QSize(label.width() + m.left() + m.right(), label.height() + m.top() + m.bottom());
}

QSize StyledButton::minimumSizeHint() const
{
    return m_style == ButtonStyle::Platform ? QPushButton::minimumSizeHint() : sizeHint();
}

bool StyledButton::hitButton(const QPoint &pos) const
{
    if (m_style == ButtonStyle::Platform)
        return QPushButton::hitButton(pos);
    QPainterPath capsule;
    const QRectF r = QRectF(rect());
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    return capsule.contains(QPointF(pos));
}

void StyledButton::paintEvent(QPaintEvent *event)
{
    if (m_style == ButtonStyle::Platform) {
        QPushButton::paintEvent(event);
        return;
    }
    const CapsuleColors colors = capsuleColors(m_style, isDarkPalette(palette()), isDown(), isEnabled());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.fill);
    const QRectF r = QRectF(rect());
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    if (hasFocus())
        drawFocusRing(painter, r, r.height() / 2, palette());
    const QRect inner = rect().marginsRemoved(capsuleInsets(m_style));
    painter.setPen(colors.text);
    painter.setFont(font());
    const QFontMetrics metrics(font());
    if (icon().isNull()) {
        const int width = labelWidth(metrics);
        drawLabel(painter, QRect(inner.left() + (inner.width() - width) / 2, inner.top(), width, inner.height()));
        return;
    }
    const int total = iconSize().width() + 4 + labelWidth(metrics);
    const int left = inner.left() + (inner.width() - total) / 2;
    // The symbol takes the label's colour: white on the red capsule.
    const qreal ratio = devicePixelRatioF();
    QPixmap symbol = icon().pixmap(iconSize(), ratio);
    {
        QPainter ink(&symbol);
        ink.setCompositionMode(QPainter::CompositionMode_SourceIn);
        ink.fillRect(symbol.rect(), colors.text);
    }
    painter.drawPixmap(QRect(left, inner.top() + (inner.height() - iconSize().height()) / 2, iconSize().width(),
                             iconSize().height()),
                       symbol);
    drawLabel(painter, QRect(left + iconSize().width() + 4, inner.top(), inner.width(), inner.height()));
}

void StyledButton::setMonospacedDigits(bool on)
{
    m_monospacedDigits = on;
    updateGeometry();
    update();
}

namespace {

int widestDigit(const QFontMetrics &metrics)
{
    int widest = 0;
    for (char16_t digit = u'0'; digit <= u'9'; ++digit)
        widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    return widest;
}

} // namespace

int StyledButton::labelWidth(const QFontMetrics &metrics) const
{
    if (!m_monospacedDigits)
        return metrics.horizontalAdvance(text());
    const int cell = widestDigit(metrics);
    int width = 0;
    QString run;
    for (const QChar c : text()) {
        if (c.isDigit() && c.unicode() < 0x80) {
            width += metrics.horizontalAdvance(run) + cell;
            run.clear();
        } else {
            run += c;
        }
    }
    return width + metrics.horizontalAdvance(run);
}

void StyledButton::drawLabel(QPainter &painter, const QRect &rect) const
{
    if (!m_monospacedDigits) {
        painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, text());
        return;
    }
    // Each digit centred in a cell as wide as the widest digit.
    const QFontMetrics metrics(painter.font());
    const int cell = widestDigit(metrics);
    int x = rect.left();
    QString run;
    auto flush = [&] {
        if (run.isEmpty())
            return;
        const int w = metrics.horizontalAdvance(run);
        painter.drawText(QRect(x, rect.top(), w, rect.height()), Qt::AlignLeft | Qt::AlignVCenter, run);
        x += w;
        run.clear();
    };
    for (const QChar c : text()) {
        if (c.isDigit() && c.unicode() < 0x80) {
            flush();
            painter.drawText(QRect(x, rect.top(), cell, rect.height()), Qt::AlignHCenter | Qt::AlignVCenter, QString(c));
            x += cell;
        } else {
            run += c;
        }
    }
    flush();
}

} // namespace vintrel
