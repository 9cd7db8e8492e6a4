#include "recordingrow.h"

#include "Vintrel/app/core/recordinglist.h"
#include "Vintrel/detail/Components/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace vintrel {

namespace {
// One line, cut with "…" where the row ends.
class OneLineLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.setFont(font());
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
};
} // namespace

RecordingRow::RecordingRow(const Recording &rec, const QDateTime &now, QWidget *parent)
    : QWidget(parent), m_rec(rec), m_icon(new QLabel), m_title(new OneLineLabel), m_caption(new OneLineLabel)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 3, 4, 3);
    row->setSpacing(10);

    const QIcon icon = systemIcon(iconName());
    m_icon->setFixedWidth(18);
    m_icon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_icon->setContentsMargins(0, 2, 0, 0);
    if (!icon.isNull())
        m_icon->setPixmap(icon.pixmap(14, 14));
    row->addWidget(m_icon, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setText(rowTitle(rec));
    QFont titleFont = textStyleFont(TextStyle::Body);
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::Medium);
    m_title->setFont(titleFont);
    m_caption->setTextFormat(Qt::PlainText);
    m_caption->setText(rowCaption(rec, now));
    m_caption->setFont(textStyleFont(TextStyle::Caption));
    QPalette secondary = m_caption->palette();
    secondary.setColor(QPalette::WindowText, secondaryText(palette()));
    m_caption->setPalette(secondary);
    // One line each: a long title is cut by the row's width, not wrapped.
    for (QLabel *label : {m_title, m_caption}) {
        label->setWordWrap(false);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        label->setToolTip(label->text().toHtmlEscaped());
    }
    texts->addWidget(m_title);
    texts->addWidget(m_caption);
    row->addLayout(texts, 1);
}

QString RecordingRow::iconName() const
{
    return m_rec.tracks ? QStringLiteral("person.2.wave.2") : QStringLiteral("waveform");
}

} // namespace vintrel
