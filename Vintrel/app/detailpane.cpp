#include "detailpane.h"

#include "Vintrel/app/core/recordinglist.h"
#include "Vintrel/detail/Components/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace vintrel {

DetailPane::DetailPane(Library &library, const Recording &recording, QWidget *parent)
    : QWidget(parent), m_rec(recording), m_title(new QLabel), m_caption(new QLabel)
{
    Q_UNUSED(library);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    QFont font = m_title->font();
    font.setPixelSize(22);
    font.setBold(true);
    m_title->setFont(font);
    m_caption->setTextFormat(Qt::PlainText);
    m_caption->setWordWrap(true);
    column->addWidget(m_title);
    column->addWidget(m_caption);
    column->addStretch(1);
    setRecording(recording);
}

DetailPane::~DetailPane() = default;

QString DetailPane::recordingId() const
{
    return m_rec.id;
}

void DetailPane::setRecording(const Recording &recording)
{
    if (recording.id != m_rec.id)
        return;
    m_rec = recording;
    m_title->setText(rowTitle(recording));
    m_caption->setText(rowCaption(recording, QDateTime::currentDateTime()));
}

void DetailPane::leave()
{
    m_left = true;
}

QWidget *DetailPane::toolbarControls() const
{
    return nullptr;
}

} // namespace vintrel
