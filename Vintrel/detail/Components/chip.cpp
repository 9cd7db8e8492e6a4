#include "chip.h"

#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>
#include <QToolButton>

namespace vintrel {

Chip::Chip(const QString &text, const QString &systemImage, std::function<void()> onRemove, QWidget *parent)
    : QWidget(parent), m_text(text)
{
    setFont(textStyleFont(TextStyle::Caption));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 3, 8, 3);
    row->setSpacing(4);
    if (!systemImage.isEmpty()) {
        m_icon = new QLabel(this);
        m_icon->setPixmap(systemIcon(systemImage).pixmap(10, 10));
        row->addWidget(m_icon, 0, Qt::AlignVCenter);
    }
    auto *label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    // Japanese text comes from a fallback font with a taller line: every chip
    // takes that height, so a Latin tag stands level with Japanese ones.
    QTextLayout probe(QStringLiteral("あg"), font());
    probe.beginLayout();
    const QTextLine line = probe.createLine();
    probe.endLayout();
    label->setMinimumHeight(qCeil(line.height()));
    label->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    row->addWidget(label, 0, Qt::AlignVCenter);
    if (onRemove) {
        m_remove = new QToolButton(this);
        m_remove->setAutoRaise(true);
        m_remove->setIcon(systemIcon(QStringLiteral("xmark")));
        m_remove->setIconSize(QSize(8, 8));
        // Read out alone, "外す" would not say which tag goes.
        m_remove->setToolTip(QStringLiteral("外す"));
        m_remove->setAccessibleName(QStringLiteral("「%1」を外す").arg(text));
        m_remove->setCursor(Qt::ArrowCursor);
        m_remove->setFocusPolicy(Qt::StrongFocus);
        m_remove->setStyleSheet(QStringLiteral("QToolButton { border: 2px solid transparent; border-radius: 4px;"
                                               " padding: 0; }"
                                               "QToolButton:focus { border-color: palette(highlight); }"));
        connect(m_remove, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
        row->addWidget(m_remove, 0, Qt::AlignVCenter);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(subtleFill(palette()));
    const QRectF r = QRectF(rect());
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

} // namespace vintrel
