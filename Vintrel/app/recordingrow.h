#pragma once
// One line of the sidebar: the kind of recording, its title, and a caption
// with date, length and folder.
#include "Vintrel/recording/recording.h"

#include <QDateTime>
#include <QWidget>

class QLabel;

namespace vintrel {

class RecordingRow : public QWidget {
    Q_OBJECT
public:
    explicit RecordingRow(const Recording &rec, const QDateTime &now = QDateTime::currentDateTime(),
                          QWidget *parent = nullptr);

    const Recording &recording() const { return m_rec; }
    // "waveform" for a single file, "person.2.wave.2" for a two-track meeting.
    QString iconName() const;
    QLabel *titleLabel() const { return m_title; }
    QLabel *captionLabel() const { return m_caption; }

private:
    Recording m_rec;
    QLabel *m_icon;
    QLabel *m_title;
    QLabel *m_caption;
};

} // namespace vintrel
