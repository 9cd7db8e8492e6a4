#pragma once
// The detail column while a recording runs: the pulsing "録音中" header, the
// elapsed time, the microphone level, what is being kept, the stop button and
// the memo, which lives in the recorder.
#include <QPointer>
#include <QWidget>

class QAction;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVariantAnimation;

namespace vintrel {

class LevelMeter;
class MeetingRecorder;

class RecordingPanel : public QWidget {
    Q_OBJECT
public:
    // The stop button triggers `stopAction`, the one start/stop action of the
    // menus, so the button, the menus and Ctrl+Shift+R are one toggle.
    RecordingPanel(MeetingRecorder *meeting, QAction *stopAction, QWidget *parent = nullptr);

    QLabel *elapsedLabel() const { return m_elapsed; }
    QLabel *slidesLabel() const { return m_slides; }
    QPushButton *stopButton() const { return m_stop; }
    QPlainTextEdit *memoEditor() const { return m_memo; }
    LevelMeter *levelMeter() const { return m_level; }
    // The dot's opacity now (1 … 0.25).
    qreal dotOpacity() const;

    // "会議の画面の資料も残しています（n枚）" while the screen sampler runs.
    static QString slidesText(int count);

private:
    void refresh();
    void takeMemo();

    QPointer<MeetingRecorder> m_meeting;
    QPointer<QAction> m_stopAction;
    QWidget *m_dot;
    QVariantAnimation *m_blink;
    QLabel *m_elapsed;
    LevelMeter *m_level;
    QLabel *m_slides;
    QPushButton *m_stop;
    QPlainTextEdit *m_memo;
};

} // namespace vintrel
