#pragma once
// The detail column's page for one recording, as the main window hosts it.
#include "Vintrel/recording/recording.h"

#include <QWidget>

class QLabel;

namespace vintrel {

class Library;

class DetailPane : public QWidget {
    Q_OBJECT
public:
    DetailPane(Library &library, const Recording &recording, QWidget *parent = nullptr);
    ~DetailPane() override;

    QString recordingId() const;
    // A reloaded copy of the same recording.
    void setRecording(const Recording &recording);
    // Run before the window drops the pane: playback stops, edits are kept.
    void leave();
    bool left() const { return m_left; }
    // The pane's toolbar controls, or null.
    QWidget *toolbarControls() const;

signals:
    void askRequested();

private:
    Recording m_rec;
    QLabel *m_title;
    QLabel *m_caption;
    bool m_left = false;
};

} // namespace vintrel
