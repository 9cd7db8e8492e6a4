#include "tabstrip.h"

#include "theme.h"

#include <QHBoxLayout>
#include <QPainter>

namespace vintrel {

namespace {
constexpr int kTitleToBar = 7;
constexpr int kBarHeight = 2;
constexpr int kFocusRoom = 4;
} // namespace

TabStripButton::TabStripButton(int number, const QString &title, QWidget *parent)
    : QAbstractButton(parent), m_number(number)
{
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
}

void TabStripButton::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    updateGeometry();
    update();
}

QFont TabStripButton::titleFont() const
{
    QFont font = textStyleFont(TextStyle::Body);
    font.setWeight(m_selected ? QFont::DemiBold : QFont::Normal);
    return font;
}

QSize TabStripButton::sizeHint() const
{
    // Wide enough for the semibold title, so selecting never shifts the row;
    // a little room at the sides for the focus ring.
    QFont bold = titleFont();
    bold.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(bold);
    return QSize(metrics.horizontalAdvance(text()) + 2 * kFocusRoom, metrics.height() + kTitleToBar + kBarHeight);
}

void TabStripButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor primary = palette().color(QPalette::WindowText);
    painter.setFont(titleFont());
    painter.setPen(m_selected ? primary : secondaryText(palette()));
    const QFontMetrics metrics(painter.font());
    painter.drawText(QRect(0, 0, width(), metrics.height()), Qt::AlignHCenter | Qt::AlignVCenter, text());
    if (m_selected)
        painter.fillRect(QRect(kFocusRoom, height() - kBarHeight, width() - 2 * kFocusRoom, kBarHeight), primary);
    if (hasFocus())
        drawFocusRing(painter, QRectF(rect()), 4, palette());
}

TabStrip::TabStrip(const Items &items, QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(24 - 2 * kFocusRoom);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setItems(items);
}

void TabStrip::setItems(const Items &items)
{
    auto *row = static_cast<QHBoxLayout *>(layout());
    while (QLayoutItem *item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_buttons.clear();
    for (const auto &[number, title] : items) {
        auto *button = new TabStripButton(number, title, this);
        connect(button, &QAbstractButton::clicked, this, [this, number = number] { setTab(number); });
        row->addWidget(button, 0, Qt::AlignVCenter);
        m_buttons << button;
    }
    row->addStretch(1);
    refresh();
}

void TabStrip::setTab(int tab)
{
    if (m_tab == tab)
        return;
    m_tab = tab;
    refresh();
    emit tabChanged(tab);
}

void TabStrip::refresh()
{
    for (TabStripButton *button : m_buttons)
        button->setSelected(button->number() == m_tab);
}

void TabStrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor divider = palette().color(QPalette::WindowText);
    divider.setAlphaF(0.15f);
    painter.fillRect(QRect(0, height() - 1, width(), 1), divider);
}

} // namespace vintrel
