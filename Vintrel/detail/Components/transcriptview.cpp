#include "transcriptview.h"

#include "formatting.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace vintrel {

namespace {
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}
} // namespace

TranscriptView::TranscriptView(QWidget *parent) : QWidget(parent)
{
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(14);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QToolButton *TranscriptView::timeButton(double seconds)
{
    auto *button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setText(timecode(seconds));
    button->setFont(monospacedDigitsFont(TextStyle::Caption));
    button->setToolTip(QStringLiteral("ここから聞く"));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    setTextColor(button, secondaryText(palette()));
    connect(button, &QToolButton::clicked, this, [this, seconds] { emit seekRequested(seconds); });
    m_timeButtons.append(button);
    return button;
}

QLabel *TranscriptView::textLabel(const QString &text)
{
    auto *label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = label->font();
    font.setPixelSize(14);
    label->setFont(font);
    // Keeps the height-for-width of a wrapping label, so long lines get their rows.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    m_texts.append(label);
    return label;
}

void TranscriptView::setText(const QString &text)
{
    if (m_built && text == m_text)
        return;
    m_built = true;
    m_text = text;
    m_turns = transcriptTurns(text);
    while (QLayoutItem *item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_timeButtons.clear();
    m_names.clear();
    m_texts.clear();

    for (const TranscriptTurn &turn : std::as_const(m_turns)) {
        auto *row = new QWidget(this);
        if (turn.sec && turn.who) {
            auto *stack = new QVBoxLayout(row);
            stack->setContentsMargins(0, 0, 0, 0);
            stack->setSpacing(3);
            auto *header = new QHBoxLayout;
            header->setSpacing(8);
            auto *name = new QLabel(row);
            name->setTextFormat(Qt::PlainText);
            name->setText(*turn.who);
            QFont font = name->font();
            font.setPixelSize(12);
            font.setWeight(QFont::DemiBold);
            name->setFont(font);
            if (*turn.who != QStringLiteral("自分"))
                setTextColor(name, recordingRed());
            m_names.append(name);
            header->addWidget(name);
            header->addWidget(timeButton(*turn.sec));
            header->addStretch(1);
            stack->addLayout(header);
            stack->addWidget(textLabel(turn.text));
        } else if (turn.sec) {
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(12);
            QToolButton *button = timeButton(*turn.sec);
            button->setFixedWidth(qMax(40, button->sizeHint().width()));
            line->addWidget(button, 0, Qt::AlignTop | Qt::AlignLeft);
            line->addWidget(textLabel(turn.text), 1);
        } else {
            auto *line = new QVBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->addWidget(textLabel(turn.text));
        }
        m_column->addWidget(row);
    }
    m_column->addStretch(1);
}

} // namespace vintrel
