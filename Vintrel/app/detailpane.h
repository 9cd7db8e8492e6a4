#pragma once
// The detail column's page for one recording: the detail pane as the main
// window hosts it (one per shown recording, left before it is dropped).
#include "Vintrel/recording/recording.h"

#include <QWidget>

namespace vintrel {

class DetailView;
class Library;
class RecordingJobs;

class DetailPane : public QWidget {
    Q_OBJECT
public:
    DetailPane(Library &library, RecordingJobs &jobs, const Recording &recording, QWidget *parent = nullptr);
    ~DetailPane() override;

    QString recordingId() const;
    // A reloaded copy of the same recording.
    void setRecording(const Recording &recording);
    // Run before the window drops the pane: playback stops, edits are kept.
    void leave();
    bool left() const { return m_left; }
    // The pane's toolbar controls, or null.
    QWidget *toolbarControls() const;
    DetailView *view() const { return m_view; }

signals:
    void askRequested();

private:
    DetailView *m_view;
    bool m_left = false;
};

} // namespace vintrel
