#pragma once
// The pane of one recording: header (title, facts, folder, tags), status
// line, the summary / transcript / memo / slides tabs and the player bar.
// The work it starts (transcription, summaries, tagging, automation) lives in
// the recording's job, which outlives the pane.
#include "Vintrel/recording/recording.h"

#include <QWidget>

namespace vintrel {

class Library;
class RecordingJobs;

class DetailView : public QWidget {
    Q_OBJECT
public:
    // The pane for one recording. `library` and `jobs` (the window's registry
    // of per-recording work, Vintrel/detail/core/recordingjobs.h) outlive it.
    DetailView(Library &library, RecordingJobs &jobs, const Recording &recording, QWidget *parent = nullptr);
    ~DetailView() override;

    QString recordingId() const;
    // The record as the pane last got it (not the title being edited).
    Recording recording() const;
    // A reloaded copy of the same recording: edits in progress are kept. A
    // record with another id is ignored (the window makes a new pane for it).
    void setRecording(const Recording &recording);

    // Called by the window before it drops the pane: stops playback and stores
    // a title that was edited but not committed. Safe to call more than once.
    void leave();

    // The pane's toolbar controls (ask, share, more) in one row; the window
    // places it in its toolbar. Owned by the pane and deleted with it.
    QWidget *toolbarControls() const;

signals:
    // The ask button: the window opens the ask sheet.
    void askRequested();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Parts;
    Parts *d;
};

} // namespace vintrel
