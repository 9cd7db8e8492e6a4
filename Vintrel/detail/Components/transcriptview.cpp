#include "transcriptview.h"

#include "formatting.h"
#include "theme.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace vintrel {

namespace {
// Rows made at a time: a screenful and some, cheap enough not to stall scrolling.
constexpr int kBatch = 30;

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

// A turn's wrapping text, whose height is remembered for the last few widths:
// each layout pass asks for more than one width, and laying the text out anew
// every time made a long transcript slower with every row. The text is set
// once, before the label is first laid out.
class TurnText : public QLabel {
public:
    using QLabel::QLabel;

    int heightForWidth(int width) const override
    {
        for (const QSize &known : std::as_const(m_heights))
            if (known.width() == width)
                return known.height();
        const int height = QLabel::heightForWidth(width);
        if (m_heights.size() == 4)
            m_heights.removeFirst();
        m_heights.append(QSize(width, height));
        return height;
    }

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange
            || event->type() == QEvent::ContentsRectChange)
            m_heights.clear();
        QLabel::changeEvent(event);
    }

private:
    mutable QList<QSize> m_heights;
};
} // namespace

TranscriptView::TranscriptView(QWidget *parent) : QWidget(parent)
{
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(14);
    m_column->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QToolButton *TranscriptView::timeButton(double seconds, QWidget *row)
{
    auto *button = new QToolButton(row);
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

QLabel *TranscriptView::textLabel(const QString &text, QWidget *row)
{
    auto *label = new TurnText(row);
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
    m_builtTurns = 0;
    while (QLayoutItem *item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_timeButtons.clear();
    m_names.clear();
    m_texts.clear();
    m_column->addStretch(1);
    buildRows(kBatch);
    scheduleFill();
}

void TranscriptView::buildRows(int count)
{
    const int end = qMin(m_builtTurns + count, int(m_turns.size()));
    if (m_builtTurns >= end)
        return;
    // The batch's rows are shown together: a widget shown on its own lays out
    // every row above it again.
    auto *batch = new QWidget(this);
    auto *rows = new QVBoxLayout(batch);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(14);
    for (; m_builtTurns < end; ++m_builtTurns) {
        const TranscriptTurn &turn = m_turns.at(m_builtTurns);
        auto *row = new QWidget(batch);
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
            header->addWidget(timeButton(*turn.sec, row));
            header->addStretch(1);
            stack->addLayout(header);
            stack->addWidget(textLabel(turn.text, row));
        } else if (turn.sec) {
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(12);
            QToolButton *button = timeButton(*turn.sec, row);
            button->setFixedWidth(qMax(40, button->sizeHint().width()));
            line->addWidget(button, 0, Qt::AlignTop | Qt::AlignLeft);
            line->addWidget(textLabel(turn.text, row), 1);
        } else {
            auto *line = new QVBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->addWidget(textLabel(turn.text, row));
        }
        rows->addWidget(row);
    }
    // Above the closing stretch.
    m_column->insertWidget(m_column->count() - 1, batch);
    if (isVisible())
        batch->show();
}

void TranscriptView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    watchScrollArea();
    scheduleFill();
}

void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    scheduleFill();
}

// The view may be moved into a scroll area after it was made, so the nearest
// one is looked up each time it is shown.
void TranscriptView::watchScrollArea()
{
    QAbstractScrollArea *found = nullptr;
    for (QWidget *w = parentWidget(); w && !found; w = w->parentWidget())
        if (auto *area = qobject_cast<QAbstractScrollArea *>(w->parentWidget()); area && area->viewport() == w)
            found = area;
    if (found == m_scrollArea)
        return;
    if (m_scrollArea)
        disconnect(m_scrollArea->verticalScrollBar(), nullptr, this, nullptr);
    m_scrollArea = found;
    if (found) {
        connect(found->verticalScrollBar(), &QScrollBar::valueChanged, this, &TranscriptView::scheduleFill);
        connect(found->verticalScrollBar(), &QScrollBar::rangeChanged, this, &TranscriptView::scheduleFill);
    }
}

// Runs once the layouts that new rows set off have settled.
void TranscriptView::scheduleFill()
{
    if (m_fillPending || m_builtTurns >= m_turns.size())
        return;
    m_fillPending = true;
    QTimer::singleShot(0, this, [this] {
        m_fillPending = false;
        fill();
    });
}

void TranscriptView::fill()
{
    if (!isVisible() || m_builtTurns >= m_turns.size())
        return;
    if (!m_scrollArea) {
        buildRows(int(m_turns.size()));
        return;
    }
    // Rows are made while the view's end is less than a screen below the
    // visible part.
    QWidget *viewport = m_scrollArea->viewport();
    if (mapTo(viewport, QPoint(0, height())).y() > 2 * viewport->height())
        return;
    buildRows(kBatch);
    scheduleFill();
}

} // namespace vintrel
