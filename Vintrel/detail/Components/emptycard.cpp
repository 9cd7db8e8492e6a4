#include "emptycard.h"

#include "theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace vintrel {

EmptyCard::EmptyCard(const QString &systemImage, const QString &title, const QString &message, QWidget *actions,
                     QWidget *parent)
    : QWidget(parent), m_actions(actions)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 40, 24, 40);
    column->setSpacing(12);

    auto *icon = new QLabel(this);
    icon->setPixmap(systemIcon(systemImage).pixmap(30, 30, QIcon::Disabled));
    column->addWidget(icon, 0, Qt::AlignHCenter);

    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setText(title);
    m_title->setFont(textStyleFont(TextStyle::Headline));
    column->addWidget(m_title, 0, Qt::AlignHCenter);

    m_message = new QLabel(this);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setText(message);
    m_message->setFont(textStyleFont(TextStyle::Callout));
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignHCenter);
    QPalette secondary = m_message->palette();
    secondary.setColor(QPalette::WindowText, secondaryText(palette()));
    m_message->setPalette(secondary);
    column->addWidget(m_message);

    if (actions) {
        auto *holder = new QWidget(this);
        auto *inset = new QVBoxLayout(holder);
        inset->setContentsMargins(0, 4, 0, 0);
        inset->addWidget(actions, 0, Qt::AlignHCenter);
        column->addWidget(holder);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void EmptyCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(subtleFill(palette()));
    painter.drawRoundedRect(QRectF(rect()), 14, 14);
}

} // namespace vintrel
