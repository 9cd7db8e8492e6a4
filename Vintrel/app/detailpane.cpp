/*
 * Wraps one DetailView in a column without margins and passes calls straight through to it, adding
 * just the m_left flag.
 */
#include "detailpane.h"

#include "Vintrel/detail/detailview.h"

#include <QVBoxLayout>

namespace vintrel {

DetailPane::DetailPane(Library &library, RecordingJobs &jobs, const Recording &recording, QWidget *parent)
    : QWidget(parent), m_view(new DetailView(library, jobs, recording))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_view);
    connect(m_view, &DetailView::askRequested, this, &DetailPane::askRequested);
}

DetailPane::~DetailPane()
{
    // Child widgets are deleted after this body, so the view still exists here. When the owner has
    // already called leave(), the view gets the call a second time.
    leave();
}

QString DetailPane::recordingId() const
{
    return m_view->recordingId();
}

void DetailPane::setRecording(const Recording &recording)
{
    m_view->setRecording(recording);
}

void DetailPane::leave()
{
    m_left = true;
    m_view->leave();
}

QWidget *DetailPane::toolbarControls() const
{
    return m_view->toolbarControls();
}

} // namespace vintrel
